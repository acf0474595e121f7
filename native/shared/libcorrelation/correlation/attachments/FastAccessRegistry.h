#pragma once

#include <correlation/Handles.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace correlation {

class Attachment;
class SubPath;

/// The attachments open for fast access, named by opaque tokens. A caller of the exported
/// interface gets a token, never an address: every use looks the token up here and checks its
/// generation under the entry's spin word, so a stale, forged or foreign token is refused and
/// nothing it names is ever dereferenced. The entry owns a reference to the attachment, which
/// keeps it alive until the fast access ends, also when its node went in between.
///
/// Token bits: 0-15 entry index, 16 the fast-access mark, 32-62 the entry's generation
/// (never 0); 63 clear, so a token never equals the negative marker handles.
class FastAccessRegistry {
public:
    static constexpr std::uint32_t DEFAULT_CAPACITY = 4096;
    static constexpr HAttachment TOKEN_MARK = HAttachment{1} << 16;

    /// What an entry holds while open.
    struct Access {
        Attachment* attachment = nullptr;
        HTrelline path = 0;         // the handle under which fast access was opened
        SubPath* counted = nullptr; // the sub-path whose access word the opening raised
        /// Only this entry still owns the attachment: its node and table entry are gone.
        bool discarded = false;
    };

    explicit FastAccessRegistry(std::uint32_t capacity = DEFAULT_CAPACITY);
    FastAccessRegistry(const FastAccessRegistry&) = delete;
    FastAccessRegistry& operator=(const FastAccessRegistry&) = delete;
    ~FastAccessRegistry();

    /// A token for the attachment, or 0 when every entry is taken.
    HAttachment open(std::shared_ptr<Attachment> attachment, HTrelline path, SubPath* counted);

    /// Runs f(const Access&) under the entry's spin word when the token is valid and returns
    /// true; false without calling f for any other value.
    template <typename F>
    bool with(HAttachment token, F&& f)
    {
        Entry* entry = entryOf(token);
        if (entry == nullptr) {
            return false;
        }
        EntryLock lock(*entry);
        if (!matches(*entry, token)) {
            return false;
        }
        f(accessOf(*entry));
        return true;
    }

    /// Ends the fast access of a valid token: the entry's reference moves out (the caller
    /// drops it) and the token turns stale. Null for an invalid token.
    std::shared_ptr<Attachment> close(HAttachment token, Access* closed);

    /// Ends every open fast access (shutdown); returns how many were open. onClosed sees each
    /// entry before its reference goes.
    std::uint32_t clear(const std::function<void(const Access&)>& onClosed = {});
    /// In a forked child: the parent's other threads may have held spin words or been half
    /// way through an opening or closing, so every entry is dropped and the free list made
    /// anew (every token of the parent turns stale).
    void resetAfterFork() noexcept;

    /// The decoded token could name an entry: the mark is set and the index is in range.
    bool isWellFormed(HAttachment token) const noexcept
    {
        std::uint32_t index = 0;
        return indexOf(token, m_capacity, index);
    }
    std::uint32_t capacity() const noexcept { return m_capacity; }
    std::uint32_t openCount() const noexcept { return m_open.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::int32_t lock = 0;
        std::uint32_t generation = 0;
        std::uint32_t nextFree = 0;
        HTrelline path = 0;
        SubPath* counted = nullptr;
        std::shared_ptr<Attachment> attachment;
    };
    class EntryLock {
    public:
        explicit EntryLock(Entry& entry) noexcept;
        ~EntryLock();
        EntryLock(const EntryLock&) = delete;
        EntryLock& operator=(const EntryLock&) = delete;

    private:
        Entry& m_entry;
    };

    /// The token's index when its form is valid (below the capacity), else nothing.
    static bool indexOf(HAttachment token, std::uint32_t capacity, std::uint32_t& index) noexcept;
    Entry* entryOf(HAttachment token) const noexcept;
    static bool matches(const Entry& entry, HAttachment token) noexcept;
    static Access accessOf(const Entry& entry) noexcept;

    struct Release {
        std::uint32_t count = 0;
        void operator()(Entry* entries) const noexcept;
    };

    const std::uint32_t m_capacity;
    // Raw room for the capacity, mapped apart from malloc; entries are built in index order as
    // opens need them, so a tracing core (one in every forked worker) touches only the pages it
    // uses.
    std::unique_ptr<Entry, Release> m_entries;
    std::atomic<std::uint32_t> m_built{0};
    std::int32_t m_freeLock = 0;
    std::uint32_t m_freeHead = 0; // index + 1 of a built entry; 0 = none free
    std::atomic<std::uint32_t> m_open{0};
};

} // namespace correlation
