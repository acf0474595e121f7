#include <agent/config/CommandLineText.h>

#include <util/Masking.h>
#include <zq/proc.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace agent::config {

namespace {

/// The length at which the command-line reader may have cut the line.
constexpr std::size_t MAY_BE_CUT_LENGTH = 4096;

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
    const std::string_view text(line != nullptr ? line : "", length);
    std::vector<std::string> arguments;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find('\0', from), text.size());
        arguments.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    // Arguments carry passwords, tokens, headers, cookies and URLs with credentials as often as
    // not, and an option may name the secret its successor holds: the one rule for command
    // lines hides them with each argument's predecessor in view, on the arguments as they are.
    util::maskCommandLine(arguments);
    std::string joined;
    joined.reserve(text.size() + 16);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        std::replace_if(
            argument.begin(), argument.end(),
            [](char c) { return c == ' ' || c == '\n' || c == '\r'; }, '_');
        joined.append(argument);
        // Every argument the reader saw whole ends with a blank; a cut one does not.
        if (i + 1 < arguments.size() || text.back() == '\0') {
            joined.push_back(' ');
        }
    }
    return joined;
}

} // namespace agent::config
