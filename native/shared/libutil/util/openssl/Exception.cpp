#include <util/openssl/Exception.h>

#include <util/StringFunctions.h>

#include <fmt/format.h>

#include <openssl/err.h>

#include <cstring>
#include <vector>

namespace util::openssl {

namespace {

const char* baseName(const char* file)
{
    const char* name = file != nullptr ? file : "";
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') {
            name = at + 1;
        }
    }
    return name;
}

int collectErrorLine(const char* text, std::size_t length, void* lines)
{
    const std::string_view line = trim(std::string_view(text, length), " \t\n\r\f\v");
    static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
    return 1;
}

std::string buildText(const char* file, int line, const std::string& message)
{
    std::vector<std::string> errors;
    // Also empties the queue, so that nothing of this failure stays behind on the thread.
    ERR_print_errors_cb(collectErrorLine, &errors);
    if (errors.empty()) {
        return fmt::format("util::openssl::Exception in {}:{}: {} (no openssl errors)",
                           baseName(file), line, message);
    }
    return fmt::format("util::openssl::Exception in {}:{}: {}\n    {}", baseName(file), line,
                       message, fmt::join(errors, "\n    "));
}

} // namespace

Exception::Exception(const char* file, int line, const std::string& message)
    : std::runtime_error(buildText(file, line, message))
{
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return std::runtime_error::what();
}

} // namespace util::openssl
