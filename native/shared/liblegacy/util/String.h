#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace util {

/// The older string class: one pointer to a reference-counted, copy-on-write buffer (null for
/// the empty string). Copies share the buffer; every write first makes it unshared, so a
/// writer never changes another copy. Copies may live in different threads; one object may
/// not be written from two threads at once.
class String {
public:
    String() noexcept = default;
    /// Empty for null or ""; else a copy.
    String(const char* text);
    String(const std::string& text);
    /// A copy of `length` bytes in a buffer sized for `capacity` (which must not be below the
    /// length); empty for a null text or a length of 0 or less.
    String(const char* text, int length, int capacity);
    String(const String& other) noexcept;
    ~String();

    String& operator=(const String& other) noexcept;
    /// Null makes the string empty; otherwise the text is copied in (so "" leaves an empty
    /// but allocated buffer).
    String& operator=(const char* text);

    /// Gives up this object's share of the buffer; the last holder frees it.
    void release() noexcept;

    std::size_t length() const noexcept { return m_rep == nullptr ? 0 : m_rep->length; }
    /// Bytes allocated for the buffer, 0 for the empty string.
    std::size_t capacity() const noexcept { return m_rep == nullptr ? 0 : m_rep->capacity; }
    const char* c_str() const noexcept { return m_rep == nullptr ? "" : m_rep->buffer; }

    /// Makes the buffer unshared and able to hold `n` bytes of text. A shared buffer is
    /// replaced by one holding the first min(n, length) bytes.
    void reserve(std::size_t n);
    /// Sets the length and terminates the text there; bytes between an old, shorter length
    /// and the new one are what the buffer held. A negative length throws
    /// OutOfRangeException.
    void setLength(int length);

    /// printf-style with APR's conversions, at most capacity - 1 characters (1,023 for a
    /// fresh string); longer output is cut.
    void format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vformat(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    /// False for null; true when lengths and bytes are equal.
    bool equals(const char* text) const noexcept;
    /// Equal lengths and equal bytes after the global locale's upper-case mapping.
    bool equalsIgnoreCase(const String& other) const;

private:
    struct Rep {
        char* buffer;
        std::uint32_t capacity;
        std::uint32_t length;
        std::atomic<std::uint32_t> references;
    };

    static Rep* allocate(std::size_t textBytes);
    void assign(const char* text, std::size_t length);

    Rep* m_rep = nullptr;
};

} // namespace util
