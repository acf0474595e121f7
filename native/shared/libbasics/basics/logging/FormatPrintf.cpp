#include <basics/logging/FormatPrintf.h>

#include <basics/format/Printf.h>

namespace basics::logging {

std::string formatPrintf(const char* format, va_list args)
{
    // Most messages fit at once; a longer one is formatted again with twice the room.
    std::string text(512, '\0');
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int length = format::vsnprintf(text.data(), text.size(), format, attempt);
        va_end(attempt);
        // A result of size - 1 may be a cut text, so only a shorter one is known complete.
        if (static_cast<size_t>(static_cast<unsigned>(length)) < text.size() - 1) {
            text.resize(static_cast<size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

} // namespace basics::logging
