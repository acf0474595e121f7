#pragma once

// Owners of memory handed to the Python caller. The caller sees an owner only as an opaque
// pointer and releases it with kemu_run_cleanup, which deletes it through the virtual
// destructor; owners keep no reference to the agent, so they may outlive it. Every owner is
// known from its construction to its release, so that a pointer released before, or one that
// never was an owner, is refused instead of freed (a second release would corrupt the heap).

#include <util/Preconditions.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace sorbanixpython {

class Cleanup {
public:
    /// Joins the live owners; std::bad_alloc when memory runs out.
    Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    /// Leaves the live owners unless it was taken out already.
    virtual ~Cleanup();

    /// The agent log current when the owner was filled; the destructors never use it.
    util::Log* log = nullptr;

    /// What kemu_run_cleanup does with an owner once takeCleanup took it out: frees it. A kind
    /// handed out by every call of an export may keep itself for the next call instead.
    virtual void release() noexcept { delete this; }

protected:
    /// Joins the live owners again, a kept owner before it is handed out anew; std::bad_alloc
    /// when memory runs out (it then stays out).
    void revive();

private:
    friend bool takeCleanup(Cleanup* cleanup) noexcept;
    bool m_taken = false;
    /// The owner's entry in the live owners while it is out of them: a kept owner joins again
    /// without an allocation.
    std::unordered_set<const Cleanup*>::node_type m_entry;
};

/// Whether `cleanup` is a live owner (made and not yet released). Compares the pointer only.
bool isLiveCleanup(const Cleanup* cleanup) noexcept;
/// Takes a live owner out of the live owners before it is freed: true once for each owner,
/// false for a pointer released before or never handed out (it must then be left alone).
bool takeCleanup(Cleanup* cleanup) noexcept;
/// One warning for the process (in the latest agent's log) that `exportName` was given a
/// pointer that is no live owner.
void noteNoOwner(const char* exportName) noexcept;
/// Tests that run more than once in a process start with that warning not yet written.
void forgetNoOwnerLineForTesting() noexcept;

/// Texts and, in the same order, the addresses of their characters (no terminating null entry:
/// the export tells the caller the count).
class StringsBuffer final : public Cleanup {
public:
    void add(std::string text) { m_texts.push_back(std::move(text)); }

    /// Takes the addresses in one pass once the last text is in, so that no address is taken
    /// while the text vector may still move its elements. The first entry (null for none).
    const char* const* finish()
    {
        m_pointers.clear();
        m_pointers.reserve(m_texts.size());
        for (const std::string& text : m_texts) {
            m_pointers.push_back(text.c_str());
        }
        return m_pointers.empty() ? nullptr : m_pointers.data();
    }

    std::size_t size() const noexcept { return m_texts.size(); }

private:
    std::vector<std::string> m_texts;
    std::vector<const char*> m_pointers;
};

/// Texts written one after the other into one string, each ended by its NUL, and their
/// addresses (handed out as StringsBuffer hands out its texts): texts made together cost one
/// allocation, not one each. A released owner is kept as its thread's spare, with its string's
/// capacity, for the next obtain on that thread: a thread that releases each owner before it
/// asks for the next allocates nothing in the steady state.
class JoinedStringsBuffer final : public Cleanup {
public:
    static constexpr std::size_t MAX_TEXTS = 4;
    /// The largest string capacity a spare keeps (a rare long text is not held for ever).
    static constexpr std::size_t MAX_KEPT_CAPACITY = 4096;

    /// The calling thread's spare, live again, or a new owner; std::bad_alloc when memory runs
    /// out.
    static std::unique_ptr<JoinedStringsBuffer> obtain();
    /// The owner's string, emptied, with the capacity it has: for the writer of the texts,
    /// which hands it back through adopt.
    std::string takeBytes() noexcept
    {
        std::string bytes = std::move(m_bytes);
        bytes.clear();
        return bytes;
    }
    /// The owner's string as its last writer left it (texts and the room after them): for a
    /// writer that stores its texts in place within the string's size, which a string grown
    /// again would first fill.
    std::string takeBytesAsLeft() noexcept { return std::move(m_bytes); }
    /// Becomes the thread's spare when it has none (and the string is not too long), else
    /// frees the owner.
    void release() noexcept override;

    /// Takes the string and the offsets where its texts start (at most MAX_TEXTS, each within
    /// the string); the first address (null for none).
    const char* const* adopt(std::string bytes, const std::size_t* starts, std::size_t count)
    {
        UTIL_REQUIRE_ARGUMENT(count <= MAX_TEXTS);
        m_bytes = std::move(bytes);
        // The addresses are taken in the owner's string: a moved short string changes place.
        for (std::size_t i = 0; i < count; ++i) {
            UTIL_REQUIRE_ARGUMENT(starts[i] <= m_bytes.size());
            m_pointers[i] = m_bytes.c_str() + starts[i];
        }
        m_count = count;
        return count == 0 ? nullptr : m_pointers;
    }

    std::size_t size() const noexcept { return m_count; }

private:
    std::string m_bytes;
    const char* m_pointers[MAX_TEXTS] = {};
    std::size_t m_count = 0;
};

/// Names with their values as C arrays: `count` arrays, each null-terminated, holding the name
/// and then its values in stored order. Everything is malloc'd, as a C caller frees it.
class StringMultiMapBuffer final : public Cleanup {
public:
    StringMultiMapBuffer() = default;
    ~StringMultiMapBuffer() override
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            for (char** text = m_entries[i]; *text != nullptr; ++text) {
                std::free(*text);
            }
            std::free(m_entries[i]);
        }
        std::free(static_cast<void*>(m_entries));
    }

    /// Appends one name with its values; std::bad_alloc when memory runs out (the entry is
    /// then not added, nothing leaks).
    void add(std::string_view name, const std::vector<std::string_view>& values)
    {
        const std::size_t length = values.size() + 2;
        std::unique_ptr<char*, decltype(&std::free)> entry(
            static_cast<char**>(std::calloc(length, sizeof(char*))), &std::free);
        if (entry == nullptr) {
            throw std::bad_alloc();
        }
        const auto release = [&entry, length] {
            for (std::size_t i = 0; i < length; ++i) {
                std::free(entry.get()[i]);
            }
        };
        try {
            entry.get()[0] = copy(name);
            for (std::size_t i = 0; i < values.size(); ++i) {
                entry.get()[i + 1] = copy(values[i]);
            }
            auto** grown = static_cast<char***>(
                std::realloc(static_cast<void*>(m_entries), (m_count + 1) * sizeof(char**)));
            if (grown == nullptr) {
                throw std::bad_alloc();
            }
            m_entries = grown;
        } catch (...) {
            release();
            throw;
        }
        m_entries[m_count++] = entry.release();
    }

    char*** entries() const noexcept { return m_entries; }
    std::size_t count() const noexcept { return m_count; }

private:
    static char* copy(std::string_view text)
    {
        auto* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out == nullptr) {
            throw std::bad_alloc();
        }
        text.copy(out, text.size());
        out[text.size()] = '\0';
        return out;
    }

    std::size_t m_count = 0;
    char*** m_entries = nullptr;
};

/// An encoded trace tag, as the tag encoder produced it, and two texts (NUL-terminated, as the
/// caller reads them by address).
class PythonBinaryTagResult final : public Cleanup {
public:
    PythonBinaryTagResult() = default;

    std::string bytes;
    std::string first;
    std::string second;
};

/// One value (a span link, a span event) that the caller fills through further exports.
template <class T>
class ValueCleanup final : public Cleanup {
public:
    template <class... Args>
    explicit ValueCleanup(Args&&... args) : value(std::forward<Args>(args)...)
    {
    }

    T value;
};

/// Fills a new owner of type Owner with `fill(owner)` and hands it out: the out-argument is
/// written last, together with the returned pointer; when `fill` throws, the owner is freed and
/// `*cleanup` stays untouched. A null out-argument is util::IllegalArgumentException
/// "cleanup != nullptr".
template <class Owner, class Fill>
auto handOutCleanup(Cleanup** cleanup, util::Log* log, std::unique_ptr<Owner> owner, Fill&& fill)
{
    UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
    owner->log = log;
    auto result = std::forward<Fill>(fill)(*owner);
    *cleanup = owner.release();
    return result;
}

/// The same with a new owner.
template <class Owner, class Fill>
auto handOutCleanup(Cleanup** cleanup, util::Log* log, Fill&& fill)
{
    UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
    return handOutCleanup(cleanup, log, std::make_unique<Owner>(), std::forward<Fill>(fill));
}

} // namespace sorbanixpython
