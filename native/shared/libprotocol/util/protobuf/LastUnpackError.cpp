#include <util/protobuf/LastUnpackError.h>

#include <basics/format/Printf.h>

#include <cstdarg>
#include <cstring>

namespace util::protobuf {

namespace {

thread_local LastUnpackError t_lastUnpackError;

} // namespace

void clearLastUnpackError() noexcept
{
    t_lastUnpackError = LastUnpackError{};
}

void setLastUnpackError(std::int32_t code, const char* text) noexcept
{
    LastUnpackError& record = t_lastUnpackError;
    record.code = code;
    const std::size_t length = text == nullptr ? 0 : strnlen(text, LastUnpackError::TEXT_SIZE - 1);
    if (length > 0) {
        std::memcpy(record.text, text, length);
    }
    record.text[length] = '\0';
}

void setLastUnpackErrorf(std::int32_t code, const char* format, ...) noexcept
{
    char text[LastUnpackError::TEXT_SIZE];
    va_list args;
    va_start(args, format);
    const int length = basics::format::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length < 0) {
        text[0] = '\0';
    }
    setLastUnpackError(code, text);
}

LastUnpackError takeLastUnpackError() noexcept
{
    LastUnpackError record = t_lastUnpackError;
    clearLastUnpackError();
    return record;
}

} // namespace util::protobuf
