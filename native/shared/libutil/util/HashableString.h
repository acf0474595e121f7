#pragma once

// The string type of everything the tracing core records and sends. A string whose hash is
// stored is sent by that hash alone, so hashBytes() is part of the wire protocol: its values
// must never change.

#include <basics/string/EncodedString.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace util {

class HashableString {
public:
    /// The empty value: no bytes, CCSID_INVALID, no hash, no marks.
    HashableString() = default;

    /// UTF-8 text (CCSID 1209), no hash, no marks.
    explicit HashableString(std::string_view utf8);

    /// Everything at once, for the code that truncates texts to the configured limits and
    /// sets the marks. A non-zero hash must be hashBytes() of the text it stands for.
    explicit HashableString(basics::string::EncodedString text, std::uint64_t hash = 0,
                            bool truncated = false, bool unavailable = false) noexcept
        : m_text(std::move(text)), m_hash(hash), m_truncated(truncated), m_unavailable(unavailable)
    {
    }

    HashableString(const HashableString&) = default;
    HashableString(HashableString&&) noexcept = default;
    HashableString& operator=(const HashableString&) = default;
    HashableString& operator=(HashableString&&) noexcept = default;
    ~HashableString() = default;

    const basics::string::EncodedString& encodedString() const noexcept { return m_text; }
    const std::string& text() const noexcept { return m_text.text(); }
    std::string_view bytes() const noexcept { return m_text.bytes(); }
    const char* data() const noexcept { return m_text.data(); }
    std::size_t length() const noexcept { return m_text.length(); }
    bool empty() const noexcept { return m_text.empty(); }
    std::uint16_t ccsid() const noexcept { return m_text.ccsid(); }
    bool flag() const noexcept { return m_text.flag(); }

    /// The stored hash, 0 when none is stored.
    std::uint64_t hash() const noexcept { return m_hash; }
    void setHash(std::uint64_t hash) noexcept { m_hash = hash; }

    bool truncated() const noexcept { return m_truncated; }
    void setTruncated(bool truncated) noexcept { m_truncated = truncated; }

    /// The value was not captured; only the mark means anything then.
    bool unavailable() const noexcept { return m_unavailable; }
    void setUnavailable(bool unavailable) noexcept { m_unavailable = unavailable; }

    /// Back to the empty value.
    void clear() noexcept;

    /// Everything at once, in the storage this value already has: a writer that turns many
    /// stored texts into values one after the other allocates only for the longest.
    void assign(std::string_view bytes, std::uint16_t ccsid, bool flag, std::uint64_t hash,
                bool truncated, bool unavailable);

    /// The stored hash, else hashBytes() of the text; the computed value is not stored.
    std::uint64_t getHash() const noexcept;

    /// The protocol hash of `length` bytes in the given CCSID. Plain byte strings hash through
    /// it directly (1209 for UTF-8 texts, 367 for ASCII constants) to match the hashable
    /// string they stand for.
    static std::uint64_t hashBytes(const void* data, std::size_t length,
                                   std::uint16_t ccsid) noexcept;

    /// Value equality: CCSID, bytes and encoded-text flag. The hash and the marks do not count.
    bool operator==(const HashableString& other) const noexcept { return m_text == other.m_text; }

    /// Key equality of the hash containers (pair it with hash_value, not std::hash): value
    /// equality, the same stored hash and the same unavailable mark.
    bool keyEquals(const HashableString& other) const noexcept
    {
        return m_hash == other.m_hash && m_unavailable == other.m_unavailable && *this == other;
    }

private:
    basics::string::EncodedString m_text;
    std::uint64_t m_hash = 0;
    bool m_truncated = false;
    bool m_unavailable = false;
};

/// The hash of the containers keyed by HashableString: the stored hash, else a hash of the
/// bytes and the CCSID that differs from the protocol hash and never leaves the process.
std::uint64_t hash_value(const HashableString& value) noexcept;

} // namespace util
