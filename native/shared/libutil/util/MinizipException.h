#pragma once

#include <util/BaseException.h>

#include <cstdint>
#include <string>

namespace util {

/// A failed minizip operation on a ZIP archive, with minizip's result code (UNZ_... / ZIP_...).
class MinizipException : public BaseException {
public:
    MinizipException(const std::string& message, std::int32_t code, std::string text = {});

    const char* getName() const noexcept override;

    std::int32_t getCode() const noexcept { return m_code; }
    const std::string& getText() const noexcept { return m_text; }

private:
    std::int32_t m_code;
    std::string m_text;
};

} // namespace util
