/*
 * Keeps text in a counted buffer that copies share, with a null pointer standing for the empty
 * string. Copying only raises the count; writers go through reserve, which replaces a shared or
 * too small buffer before the first byte changes. Since reserve leaves the old text, or its first
 * n bytes, in place, the writer must then set the new length and see that the text is terminated.
 * release drops one share, and the holder that takes the count from 1 to 0 frees both allocations.
 */
#include <util/String.h>

#include <util/IllegalArgumentException.h>
#include <util/OutOfRangeException.h>
#include <util/Preconditions.h>
#include <util/ThrowWithLocation.h>

#include <apr_strings.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <locale>
#include <stdexcept>

namespace util {

namespace {

constexpr std::size_t kMinimumCapacity = 32;
// The capacity is a 32-bit power of two, so 2^31 is the largest one there is.
constexpr std::size_t kMaximumCapacity = std::size_t{1} << 31;
// capacityFor turns 513 into bit_ceil(514) = 1,024 bytes, which is 1,023 characters plus the
// terminator.
constexpr std::size_t kFormatReserve = 513;

// Adds one byte for the terminator before rounding up: 31 bytes of text fit in 32, 32 bytes need
// 64, and 2^31 - 1 bytes take the full 2^31. Longer texts throw, which also keeps lengths within
// 32 bits.
std::size_t capacityFor(std::size_t textBytes)
{
    if (textBytes >= kMaximumCapacity) {
        throw std::length_error("util::String: text too long");
    }
    return std::max(kMinimumCapacity, std::bit_ceil(textBytes + 1));
}

} // namespace

String::Rep* String::allocate(std::size_t textBytes)
{
    const std::size_t capacity = capacityFor(textBytes);
    // Zeroed, so that bytes uncovered by a longer setLength are never uninitialised memory.
    char* buffer = new char[capacity]();
    // Nothing else holds the buffer yet, so it must be freed here if creating the Rep fails.
    try {
        return new Rep{buffer, static_cast<std::uint32_t>(capacity), 0, 1};
    } catch (...) {
        delete[] buffer;
        throw;
    }
}

String::String(const char* text)
{
    if (text != nullptr && *text != '\0') {
        assign(text, std::strlen(text));
    }
}

String::String(const std::string& text)
{
    if (!text.empty()) {
        assign(text.data(), text.size());
    }
}

String::String(const char* text, int length, int capacity)
{
    if (text == nullptr || length <= 0) {
        return;
    }
    // A capacity below the length would make the copy overrun the buffer.
    UTIL_REQUIRE_ARGUMENT(capacity >= length);
    // allocate adds the terminator's byte itself, so a capacity equal to the length is enough.
    m_rep = allocate(static_cast<std::size_t>(capacity));
    std::memcpy(m_rep->buffer, text, static_cast<std::size_t>(length));
    m_rep->length = static_cast<std::uint32_t>(length);
    m_rep->buffer[length] = '\0';
}

String::String(const String& other) noexcept : m_rep(other.m_rep)
{
    if (m_rep != nullptr) {
        // Relaxed is enough: `other` already holds a share, so the count cannot reach zero
        // meanwhile.
        m_rep->references.fetch_add(1, std::memory_order_relaxed);
    }
}

String::~String()
{
    release();
}

String& String::operator=(const String& other) noexcept
{
    // Equal pointers include self-assignment, where releasing first could free the very buffer to
    // be shared.
    if (m_rep != other.m_rep) {
        release();
        m_rep = other.m_rep;
        if (m_rep != nullptr) {
            m_rep->references.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return *this;
}

String& String::operator=(const char* text)
{
    if (text == nullptr) {
        release();
        return *this;
    }
    const std::size_t length = std::strlen(text);
    if (m_rep != nullptr && text >= m_rep->buffer && text < m_rep->buffer + m_rep->capacity) {
        // A text inside the own buffer: keep that buffer alive until it has been copied.
        const String keep(*this);
        // `keep` raises the count to at least 2, so reserve allocates a fresh buffer while `text`
        // still points into the old one.
        assign(text, length);
    } else {
        assign(text, length);
    }
    return *this;
}

void String::assign(const char* text, std::size_t length)
{
    reserve(length);
    std::memmove(m_rep->buffer, text, length);
    m_rep->length = static_cast<std::uint32_t>(length);
    m_rep->buffer[length] = '\0';
}

void String::release() noexcept
{
    Rep* rep = m_rep;
    m_rep = nullptr;
    // acq_rel makes the other holders' earlier use of the buffer visible to the one that deletes
    // it.
    if (rep != nullptr && rep->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete[] rep->buffer;
        delete rep;
    }
}

void String::reserve(std::size_t n)
{
    if (m_rep == nullptr || m_rep->references.load(std::memory_order_acquire) > 1) {
        // Allocated before the old share is dropped, so a failed allocation leaves the string as
        // it was. With n = 3 and a shared "abcdef" the new buffer holds "abc".
        Rep* fresh = allocate(n);
        if (m_rep != nullptr) {
            const std::size_t kept = std::min<std::size_t>(n, m_rep->length);
            std::memcpy(fresh->buffer, m_rep->buffer, kept);
            fresh->length = static_cast<std::uint32_t>(kept);
            fresh->buffer[kept] = '\0';
        }
        release();
        m_rep = fresh;
    } else if (m_rep->capacity <= n) {
        const std::size_t capacity = capacityFor(n);
        char* buffer = new char[capacity]();
        std::memcpy(buffer, m_rep->buffer, m_rep->length + std::size_t{1});
        delete[] m_rep->buffer;
        m_rep->buffer = buffer;
        m_rep->capacity = static_cast<std::uint32_t>(capacity);
    }
}

void String::setLength(int length)
{
    if (length < 0) {
        UTIL_THROW(OutOfRangeException("Out of range"));
    }
    reserve(static_cast<std::size_t>(length));
    m_rep->length = static_cast<std::uint32_t>(length);
    m_rep->buffer[length] = '\0';
}

void String::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        vformat(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void String::vformat(const char* format, va_list args)
{
    reserve(kFormatReserve);
    // APR cuts at the buffer's end, always terminates and returns the characters written.
    const int written = apr_vsnprintf(m_rep->buffer, m_rep->capacity, format, args);
    m_rep->length = static_cast<std::uint32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(written), m_rep->capacity - 1));
}

bool String::equals(const char* text) const noexcept
{
    if (text == nullptr) {
        return false;
    }
    // An unallocated string equals "". One with a zero byte inside its length equals no C text,
    // since strlen stops at the first zero.
    const std::size_t length = std::strlen(text);
    return length == this->length() && std::memcmp(c_str(), text, length) == 0;
}

bool String::equalsIgnoreCase(const String& other) const
{
    const std::size_t n = length();
    if (n != other.length()) {
        // The mapping is byte for byte, so texts of different lengths cannot match.
        return false;
    }
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    const char* left = c_str();
    const char* right = other.c_str();
    for (std::size_t i = 0; i < n; ++i) {
        if (ctype.toupper(left[i]) != ctype.toupper(right[i])) {
            return false;
        }
    }
    return true;
}

} // namespace util
