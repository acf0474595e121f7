#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace rapidjsonutil {

/// A JSON text that could not be parsed or a value that could not be read as asked. The
/// message names what was expected, the JSON type found and the value's path, ready for a log
/// line; the code is a parse-error code of the RapidJSON category.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, std::error_code code);
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ~Error() override;

    const std::error_code& code() const noexcept { return m_code; }

private:
    std::error_code m_code;
};

} // namespace rapidjsonutil
