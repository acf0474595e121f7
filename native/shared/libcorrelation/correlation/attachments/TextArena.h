#pragma once

// Storage for the many small texts and records one attachment keeps (a request's headers):
// they are appended to blocks that never move, so what was stored stays put until the arena
// is reset or destroyed. A request fills it with one allocation at most (none while its texts
// fit the owner's inline block) instead of one per text; the thread that destroys the owner
// frees the blocks together.

#include <util/HashableString.h>
#include <util/ccsid/Ccsid.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace correlation {

class TextArena {
public:
    /// Heap blocks only.
    TextArena() noexcept = default;
    /// The first texts go into the owner's block, which must outlive the arena.
    TextArena(void* inlineBlock, std::size_t size) noexcept
        : m_inline(static_cast<char*>(inlineBlock)), m_inlineSize(size), m_next(m_inline),
          m_end(m_inline + size)
    {
    }
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    ~TextArena() { releaseBlocks(); }

    /// Room for `size` bytes at the alignment (a power of two, at most that of max_align_t);
    /// throws std::bad_alloc without memory.
    void* allocate(std::size_t size, std::size_t alignment)
    {
        const auto at = reinterpret_cast<std::uintptr_t>(m_next);
        const std::uintptr_t aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
        if (m_next != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(m_end)) {
            m_next = reinterpret_cast<char*>(aligned + size);
            return reinterpret_cast<void*>(aligned);
        }
        return allocateInNewBlock(size, alignment);
    }

    /// A copy of the bytes in the arena (an empty view for none).
    std::string_view copy(std::string_view bytes)
    {
        if (bytes.empty()) {
            return {};
        }
        char* to = static_cast<char*>(allocate(bytes.size(), 1));
        std::char_traits<char>::copy(to, bytes.data(), bytes.size());
        return {to, bytes.size()};
    }

    /// A record built in the arena. Its destructor never runs: only trivially destructible
    /// types go in.
    template <typename T, typename... Args>
    T* make(Args&&... args)
    {
        static_assert(std::is_trivially_destructible_v<T>);
        return ::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    }

    /// Everything stored goes; the heap blocks are freed, the inline block is used again.
    void reset() noexcept
    {
        releaseBlocks();
        m_next = m_inline;
        m_end = m_inline != nullptr ? m_inline + m_inlineSize : nullptr;
    }

    /// The heap blocks held (for the tests and the benchmarks).
    std::size_t heapBlocks() const noexcept;

    /// Bytes a block holds at least: small requests share one block instead of a block per
    /// map.
    static constexpr std::size_t MIN_BLOCK = 1024;

private:
    struct Block {
        Block* previous;
        std::size_t size;
    };

    void* allocateInNewBlock(std::size_t size, std::size_t alignment);
    void releaseBlocks() noexcept;

    char* m_inline = nullptr;
    std::size_t m_inlineSize = 0;
    Block* m_blocks = nullptr;
    char* m_next = nullptr;
    char* m_end = nullptr;
};

/// Value equality of two texts of any of the text kinds (hashable, stored, a caller's bytes):
/// CCSID, bytes and the encoded-text flag, as util::HashableString compares.
template <typename A, typename B>
bool sameTextValue(const A& a, const B& b) noexcept
{
    return a.ccsid() == b.ccsid() && a.flag() == b.flag() && a.bytes() == b.bytes();
}

/// A caller's bytes as a text to store: no hash, no encoded-text flag, available.
struct TextBytes {
    std::string_view text;
    std::uint16_t charset = util::ccsid::UTF8;
    /// Whether the caller's text was longer (cut to its limit).
    bool cut = false;

    std::string_view bytes() const noexcept { return text; }
    std::uint16_t ccsid() const noexcept { return charset; }
    bool flag() const noexcept { return false; }
    /// The same value written into `out`, reusing its storage.
    void copyTo(util::HashableString& out) const
    {
        out.assign(text, charset, false, 0, cut, false);
    }
    /// The owned copy, for the code that takes hashable strings.
    util::HashableString toHashableString() const
    {
        util::HashableString owned;
        copyTo(owned);
        return owned;
    }
};

/// A hashable string whose bytes live in a TextArena: what a util::HashableString carries,
/// without an allocation of its own.
class StoredText {
public:
    StoredText() noexcept = default;
    /// A copy of the text's bytes and marks in the arena.
    StoredText(TextArena& arena, const util::HashableString& text)
        : m_data(storeBytes(arena, text.bytes())), m_hash(text.hash()),
          m_length(static_cast<std::uint32_t>(text.length())), m_ccsid(text.ccsid()),
          m_flag(text.flag()), m_truncated(text.truncated()), m_unavailable(text.unavailable())
    {
    }

    /// A copy of the caller's bytes in the arena.
    StoredText(TextArena& arena, const TextBytes& text)
        : m_data(storeBytes(arena, text.text)), m_length(static_cast<std::uint32_t>(text.text.size())),
          m_ccsid(text.charset), m_truncated(text.cut)
    {
    }

    /// A copy of another stored text's bytes and marks in the arena.
    StoredText(TextArena& arena, const StoredText& text)
        : StoredText(text)
    {
        m_data = storeBytes(arena, text.bytes());
    }

    std::string_view bytes() const noexcept { return {m_data, m_length}; }
    bool flag() const noexcept { return m_flag; }
    bool empty() const noexcept { return m_length == 0; }
    std::uint16_t ccsid() const noexcept { return m_ccsid; }
    /// UTF-8 without a hash or a truncated or unavailable mark: what the wire takes as bytes.
    bool isPlainUtf8() const noexcept
    {
        return m_ccsid == util::ccsid::UTF8 && m_hash == 0 && !m_truncated && !m_unavailable;
    }

    /// Value equality with a hashable string: CCSID, bytes and the encoded-text flag.
    template <typename Text>
    bool sameValue(const Text& text) const noexcept
    {
        return sameTextValue(*this, text);
    }
    /// The owned copy, for the code that takes hashable strings.
    util::HashableString toHashableString() const;
    /// The same value written into `out`, reusing its storage.
    void copyTo(util::HashableString& out) const
    {
        out.assign(bytes(), m_ccsid, m_flag, m_hash, m_truncated, m_unavailable);
    }

private:
    static const char* storeBytes(TextArena& arena, std::string_view bytes)
    {
        if (bytes.size() > UINT32_MAX) {
            throw std::bad_alloc();
        }
        return bytes.empty() ? nullptr : arena.copy(bytes).data();
    }

    const char* m_data = nullptr;
    std::uint64_t m_hash = 0;
    std::uint32_t m_length = 0;
    std::uint16_t m_ccsid = util::ccsid::CCSID_INVALID;
    // Marks as bits: a header entry holds two texts, and a request a dozen entries.
    bool m_flag : 1 = false;
    bool m_truncated : 1 = false;
    bool m_unavailable : 1 = false;
};

} // namespace correlation
