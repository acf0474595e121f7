#pragma once

#include <stdexcept>
#include <string>

namespace basics::encoding::conversion {

/// Thrown by the conversions for unsupported CCSID pairs and, under the throwing replacement
/// policy, for malformed input. Deliberately outside the util:: exception family: this layer
/// sits below it.
class UtfConversionException : public std::runtime_error {
public:
    explicit UtfConversionException(const std::string& message) : std::runtime_error(message) {}
    explicit UtfConversionException(const char* message) : std::runtime_error(message) {}
    ~UtfConversionException() override;
};

} // namespace basics::encoding::conversion
