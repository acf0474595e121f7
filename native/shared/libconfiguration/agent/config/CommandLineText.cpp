#include <agent/config/CommandLineText.h>

#include <util/Masking.h>
#include <zq/proc.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace agent::config {

namespace {

/// The length at which the command-line reader may have cut the line.
constexpr std::size_t MAY_BE_CUT_LENGTH = 4096;

/// Hides the user information of every URL ("scheme://user:secret@host…") in the text, which
/// holds one argument to a line.
std::string maskUrlsInArguments(const std::string& text)
{
    constexpr std::string_view SEPARATOR = "://";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = text.find(SEPARATOR, from);
        if (found == std::string::npos) {
            break;
        }
        const std::size_t authority = found + SEPARATOR.size();
        const std::size_t end = std::min(text.find_first_of("\n/?#", authority), text.size());
        out.append(text, from, authority - from);
        out.append(util::maskUrlCredentials(
            std::string_view(text).substr(authority, end - authority), false));
        from = end;
    }
    out.append(text, from);
    return out;
}

} // namespace

std::string getCommandLineText(bool* mayBeTruncated)
{
    std::size_t length = 0;
    const char* line = zq_proc_getSelfCmdLine(&length);
    if (line == nullptr) {
        length = 0;
    }
    if (mayBeTruncated != nullptr) {
        *mayBeTruncated = length == MAY_BE_CUT_LENGTH;
    }
    std::string text(line != nullptr ? line : "", length);
    // One argument to a line while secrets are hidden: a value without quotes runs to the end
    // of its line, which is then the end of its argument.
    for (char& c : text) {
        if (c == ' ' || c == '\n' || c == '\r') {
            c = '_';
        } else if (c == '\0') {
            c = '\n';
        }
    }
    // Arguments carry passwords, tokens, headers, cookies and URLs with credentials as often as
    // not: the one rule for command lines hides them.
    std::string masked = util::maskPasswordValues(maskUrlsInArguments(text));
    std::replace(masked.begin(), masked.end(), '\n', ' ');
    return masked;
}

} // namespace agent::config
