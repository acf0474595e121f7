#pragma once

// Text operations on the two W3C Trace Context headers: parsing a traceparent, and editing a
// tracestate list (entries "key=value" separated by commas, with optional spaces and tabs around
// the commas). Stateless; bytes are taken as they are, without character set conversion.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace util::tracecontext {

/// A position that was not found.
inline constexpr std::size_t NOT_FOUND = std::string_view::npos;

/// Whether `text` starts with the short `prefix`, compared in place: keys and prefixes are a few
/// characters, and the library compare (for every incoming request) cost more than the compare
/// itself and, in the profile, waited at its first load. Four to sixteen characters are two
/// overlapping words of each (the first and the last four or eight), fewer or more one by one.
inline bool startsWithShort(std::string_view text, std::string_view prefix) noexcept
{
    const std::size_t size = prefix.size();
    if (text.size() < size) {
        return false;
    }
    const auto sameWords = [&](auto word) {
        decltype(word) a[2];
        decltype(word) b[2];
        std::memcpy(&a[0], text.data(), sizeof word);
        std::memcpy(&a[1], text.data() + size - sizeof word, sizeof word);
        std::memcpy(&b[0], prefix.data(), sizeof word);
        std::memcpy(&b[1], prefix.data() + size - sizeof word, sizeof word);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    };
    if (size >= 8 && size <= 16) {
        return sameWords(std::uint64_t{});
    }
    if (size >= 4 && size < 8) {
        return sameWords(std::uint32_t{});
    }
    std::size_t same = 0;
    while (same < size && text[same] == prefix[same]) {
        ++same;
    }
    return same == size;
}

/// The W3C limit of tracestate list members.
inline constexpr std::size_t MAX_TRACE_STATE_ENTRIES = 32;

/// Whether `list` is a tracestate list the W3C recommendation (level 1) allows: members
/// "key=value" between commas, blanks (space, tab) around the commas, empty members allowed and
/// not counted; at most MAX_TRACE_STATE_ENTRIES members, every key once. A key is lower-case
/// letters, digits and "_-*/", either simple (a letter first, at most 256) or "tenant@system"
/// (tenant: a letter or digit first, at most 241; system: a letter first, at most 14). A value
/// is 1 to 256 printable ASCII characters without "," and "=", not ending in a blank.
bool isValidTraceStateList(std::string_view list) noexcept;
/// Where the members of a list lie, as the list check found them in its one walk. Filled only
/// for a list it found allowed and plain (no blanks, no empty members) and of at most
/// MAX_LAID_OUT_LIST characters; `plain` says whether it was.
struct TraceStateLayout {
    static constexpr std::size_t MAX_LAID_OUT_LIST = 2048;

    bool plain = false;
    std::size_t count = 0;
    std::uint16_t starts[MAX_TRACE_STATE_ENTRIES];
    std::uint16_t keyLengths[MAX_TRACE_STATE_ENTRIES];
    std::uint16_t ends[MAX_TRACE_STATE_ENTRIES]; // the comma after the member, or the list's size
    /// Bit i: the key of member i ends in "zq", as the agent's own keys ("...@zq") and other
    /// environments' keys of its vendor do: those are looked up in every read list.
    std::uint32_t vendorKeys = 0;

    /// The index of the member of `list` (the list laid out) whose key is `key`; count if none.
    std::size_t find(std::string_view list, std::string_view key) const noexcept;
};
/// The same check, laying the list out as it goes.
bool isValidTraceStateList(std::string_view list, TraceStateLayout& layout) noexcept;
namespace detail {
/// The same, member by member, without the quick pass that takes the usual list eight
/// characters at a time: the definition that pass is held to.
bool isValidTraceStateListByMembers(std::string_view list) noexcept;
} // namespace detail
/// The members of `list` such a list may hold, in their order, joined by commas: each
/// well-formed member whose key no earlier member had, up to MAX_TRACE_STATE_ENTRIES; blanks
/// around the members and empty members are left out. The first of two equal keys stays: an
/// updated member is moved to the front of a list.
std::string allowedTraceStateMembers(std::string_view list);
/// What a participant keeps of a received list: `list` itself when it is allowed as a whole,
/// else its allowed members, written into `cleaned`. The W3C recommendation lets a participant
/// drop the whole header or only what is invalid; only what is invalid is dropped, so that one
/// vendor's malformed member does not cost the others theirs.
std::string_view allowedTraceState(std::string_view list, std::string& cleaned);
/// The same, with the layout of `list` where it is kept as a whole (else `layout.plain` is
/// false).
std::string_view allowedTraceState(std::string_view list, std::string& cleaned,
                                   TraceStateLayout& layout);
/// The same for a list the calling thread was likely given before: the last list (of at most
/// 1 KiB) that allowedTraceState found allowed as a whole on this thread is remembered, and the
/// same text is then taken without a second walk. A request's list is read at its start and
/// handed in again with each outgoing call of the request.
std::string_view allowedTraceStateAgain(std::string_view list, std::string& cleaned);

/// True when `text` is a valid traceparent ("vv-<32 hex>-<16 hex>-ff", either case); the out
/// fields then hold the decoded bytes. On false, fields decoded before the failing one keep their
/// values, a trace or parent id that failed to decode is all zeros.
bool parseTraceParent(std::string_view text, std::uint8_t& version,
                      std::array<std::uint8_t, 16>& traceId, std::array<std::uint8_t, 8>& parentId,
                      std::uint8_t& flags) noexcept;
/// The same, and a valid text is remembered as the calling thread's last traceparent.
bool parseTraceParentRemembered(std::string_view text, std::uint8_t& version,
                                std::array<std::uint8_t, 16>& traceId,
                                std::array<std::uint8_t, 8>& parentId,
                                std::uint8_t& flags) noexcept;
/// The same for a traceparent the calling thread was likely given before: the thread's last
/// traceparent is taken as it was parsed, without a second parse. A request's traceparent is
/// read at its start and handed in again with each outgoing call of the request.
bool parseTraceParentAgain(std::string_view text, std::uint8_t& version,
                           std::array<std::uint8_t, 16>& traceId,
                           std::array<std::uint8_t, 8>& parentId, std::uint8_t& flags) noexcept;

/// Start and end of the entry of `key` (end: the comma that closes it, or the list's length);
/// both NOT_FOUND when the key has no entry. A key matches only at the start of an entry and
/// only when "=" follows it.
std::pair<std::size_t, std::size_t> findTraceStateEntry(std::string_view list,
                                                        std::string_view key) noexcept;

/// The agent's own entries (keys containing "@zq"), joined by commas; a value is cut at its first
/// comma, space or tab. Empty unless the list contains "@zq=".
std::string filterOwnTraceStateEntries(std::string_view list);

/// Removes from `target` the entry of every key that `source` has, with the comma that closes it.
void removeTraceStateKeys(std::string_view source, std::string& target);
/// The same on the first `size` characters of a buffer, in place; returns the size left.
std::size_t removeTraceStateKeys(std::string_view source, char* target, std::size_t size) noexcept;

/// Cuts `list` to at most `maxCount` entries, dropping the last ones; the list then ends with
/// the last entry kept. Only members that hold a key ("k=v") count as entries: empty members
/// are allowed and kept between the entries.
void limitTraceStateEntries(std::string& list, std::size_t maxCount);

/// "key=value", then `list` without the key's former entry, cut to MAX_TRACE_STATE_ENTRIES;
/// just "key=value" when nothing but separators is left of `list`.
std::string putTraceStateEntryFirst(std::string_view list, std::string_view key,
                                    std::string_view value);
/// The same in place: `entry` holds "key=value" (the key ends at the first "="), and `list`
/// follows it as above; an entry without a key is left alone. Saves the caller from splitting
/// an entry it has written whole.
void putTraceStateEntryFirst(std::string& entry, std::string_view list);

} // namespace util::tracecontext
