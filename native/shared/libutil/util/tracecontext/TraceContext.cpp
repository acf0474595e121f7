#include <util/tracecontext/TraceContext.h>

#include <basics/string/Hex.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace util::tracecontext {

namespace {

constexpr std::string_view kSeparators = ", \t";
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kOwnKeyMark = "@zq";
constexpr std::string_view kOwnEntryMark = "@zq=";

constexpr std::size_t kTraceParentLength = 55;
// Up to this length a tracestate's commas are counted before its entries are.
constexpr std::size_t kShortList = 512;
constexpr std::uint8_t kInvalidVersion = 0xff;

bool isBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

bool isSeparator(char c) noexcept
{
    return c == ',' || c == ' ' || c == '\t';
}

// Whether a list member (the text between two commas) holds a key: something other than
// blanks before an "=".
bool holdsKey(std::string_view member) noexcept
{
    const std::size_t key = member.find_first_not_of(kBlanks);
    return key != std::string_view::npos && member[key] != '=' &&
           member.find('=', key + 1) != std::string_view::npos;
}

// The value of each character as a hexadecimal digit (either case), -1 for the others.
constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 10; ++i) {
        values['0' + i] = static_cast<std::int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<std::int8_t>(10 + i);
        values['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return values;
}();

// Two hexadecimal digits at `at`, high nibble first; `out` stays as it was when they are not.
// A table look-up per digit: a traceparent holds 27 of these pairs.
bool decodeByte(std::string_view text, std::size_t at, std::uint8_t& out) noexcept
{
    const int high = kHexDigitValues[static_cast<unsigned char>(text[at])];
    const int low = kHexDigitValues[static_cast<unsigned char>(text[at + 1])];
    if ((high | low) < 0) {
        return false;
    }
    out = static_cast<std::uint8_t>((high << 4) | low);
    return true;
}

// The ids of a traceparent: sixteen digits at a time.
template <std::size_t N>
bool decodeBytes(std::string_view text, std::size_t at, std::array<std::uint8_t, N>& out) noexcept
{
    // The digits are within the text (its length was checked): a plain view, as the checked
    // substr is called out of line.
    if (!basics::string::fromHexInto({text.data() + at, 2 * N}, out.data())) {
        out.fill(0);
        return false;
    }
    return true;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes) noexcept
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Walks the entries of a list, calling handle(key, positionOfEquals) for each. A key runs from
// the first non-separator to the next "=", so an entry without "=" joins the next entry's key.
template <typename Handle>
void scanEntries(std::string_view list, Handle&& handle)
{
    std::size_t position = 0;
    for (;;) {
        const std::size_t keyStart = list.find_first_not_of(kSeparators, position);
        if (keyStart == std::string_view::npos) {
            return;
        }
        const std::size_t equals = list.find('=', keyStart + 1);
        if (equals == std::string_view::npos) {
            return;
        }
        handle(list.substr(keyStart, equals - keyStart), equals);
        const std::size_t comma = list.find(',', equals + 1);
        if (comma == std::string_view::npos) {
            return;
        }
        position = comma + 1;
    }
}

// The W3C limits of a tracestate key and value.
constexpr std::size_t kMaxSimpleKey = 256;
constexpr std::size_t kMaxTenantId = 241;
constexpr std::size_t kMaxSystemId = 14;
constexpr std::size_t kMaxValue = 256;

// What each character may be in a key: 1 a lower-case letter, 2 a digit or one of "_-*/".
constexpr std::array<std::uint8_t, 256> kKeyCharacters = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 'a'; c <= 'z'; ++c) {
        classes[c] = 1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        classes[c] = 2;
    }
    for (const char c : std::string_view("_-*/")) {
        classes[static_cast<unsigned char>(c)] = 2;
    }
    return classes;
}();

// One part of a key whose characters were checked: 1 to `maxLength` long, the first a letter
// (or, with `digitFirst`, a digit).
bool isKeyPart(std::string_view part, std::size_t maxLength, bool digitFirst) noexcept
{
    if (part.empty() || part.size() > maxLength) {
        return false;
    }
    const std::uint8_t first = kKeyCharacters[static_cast<unsigned char>(part[0])];
    return first == 1 || (digitFirst && part[0] >= '0' && part[0] <= '9');
}

// Whether the `length` key characters at `key`, with one "@" at `at` or none, are the parts of a
// key a list may hold. The parts as plain views: the checked substr is not inlined into the
// list checks, and a call per part showed in their profiles.
[[gnu::always_inline]] inline bool hasKeyParts(const char* key, std::size_t length,
                                               std::size_t at) noexcept
{
    // "tenant@system": the system part holds no second "@" (the walks stop at one).
    return at == NOT_FOUND ? isKeyPart({key, length}, kMaxSimpleKey, false)
                           : isKeyPart({key, at}, kMaxTenantId, true) &&
                                 isKeyPart({key + at + 1, length - at - 1}, kMaxSystemId, false);
}

// The length `i` of the key at the start of `member` whose characters (with one "@" at `at`,
// or none) were checked up to the first other character at `i`: `i` when that is the "=" after
// a key a list may hold, else NOT_FOUND.
[[gnu::always_inline]] inline std::size_t keyLengthIfValid(std::string_view member, std::size_t i,
                                                           std::size_t at) noexcept
{
    if (i == member.size() || member[i] != '=') {
        return NOT_FOUND;
    }
    return hasKeyParts(member.data(), i, at) ? i : NOT_FOUND;
}

// The key at the start of `member` when it is one a list may hold and "=" follows it; its
// length is then the position of that "=", else NOT_FOUND. One pass over the key characters:
// keys are short. Inlined into the member walk, as is keyLengthIfValid: a call per member
// measured dearer than the key walk itself.
[[gnu::always_inline]] inline std::size_t traceStateKeyLength(std::string_view member) noexcept
{
    std::size_t at = NOT_FOUND;
    std::size_t i = 0;
    for (; i < member.size(); ++i) {
        const char c = member[i];
        if (kKeyCharacters[static_cast<unsigned char>(c)] != 0) {
            continue;
        }
        if (c != '@' || at != NOT_FOUND) {
            break;
        }
        at = i;
    }
    return keyLengthIfValid(member, i, at);
}

// A value of a member whose blanks around it are gone: its end is no blank then, and it holds
// no comma.
bool isTraceStateValue(std::string_view value) noexcept
{
    if (value.empty() || value.size() > kMaxValue) {
        return false;
    }
    // Without branches, so that the compiler checks many characters at once: the own entry's
    // value is long, and every incoming list is checked.
    // Byte-wide, so that the compiler's vectors hold 16 or 32 characters, not 4.
    std::uint8_t bad = 0;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<std::uint8_t>(static_cast<unsigned char>(c - 0x20) > 0x7e - 0x20) |
               static_cast<std::uint8_t>(c == '=');
    }
    return bad == 0;
}

} // namespace

bool parseTraceParent(std::string_view text, std::uint8_t& version,
                      std::array<std::uint8_t, 16>& traceId, std::array<std::uint8_t, 8>& parentId,
                      std::uint8_t& flags) noexcept
{
    if (text.size() < kTraceParentLength) {
        return false;
    }
    if (text[2] != '-' || text[35] != '-' || text[52] != '-') {
        return false;
    }
    if (!decodeByte(text, 0, version)) {
        return false;
    }
    if (!decodeBytes(text, 3, traceId) || allZero(traceId)) {
        return false;
    }
    if (!decodeBytes(text, 36, parentId) || allZero(parentId)) {
        return false;
    }
    if (!decodeByte(text, 53, flags)) {
        return false;
    }
    if (version == 0) {
        return text.size() == kTraceParentLength;
    }
    // Later versions may append fields, each introduced by "-".
    if (text.size() > kTraceParentLength && text[kTraceParentLength] != '-') {
        return false;
    }
    return version != kInvalidVersion;
}

namespace {

// The last traceparent parsed and remembered on this thread, with its fields.
struct LastTraceParent {
    std::size_t size = 0;
    char text[64]{};
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> parentId{};
};

constinit thread_local LastTraceParent t_lastTraceParent;

} // namespace

bool parseTraceParentRemembered(std::string_view text, std::uint8_t& version,
                                std::array<std::uint8_t, 16>& traceId,
                                std::array<std::uint8_t, 8>& parentId,
                                std::uint8_t& flags) noexcept
{
    if (!parseTraceParent(text, version, traceId, parentId, flags)) {
        return false;
    }
    LastTraceParent& last = t_lastTraceParent;
    if (text.size() <= sizeof last.text) {
        std::memcpy(last.text, text.data(), text.size());
        last.size = text.size();
        last.version = version;
        last.flags = flags;
        last.traceId = traceId;
        last.parentId = parentId;
    }
    return true;
}

bool parseTraceParentAgain(std::string_view text, std::uint8_t& version,
                           std::array<std::uint8_t, 16>& traceId,
                           std::array<std::uint8_t, 8>& parentId, std::uint8_t& flags) noexcept
{
    const LastTraceParent& last = t_lastTraceParent;
    if (last.size != 0 && text.size() == last.size &&
        std::memcmp(text.data(), last.text, last.size) == 0) {
        version = last.version;
        flags = last.flags;
        traceId = last.traceId;
        parentId = last.parentId;
        return true;
    }
    return parseTraceParentRemembered(text, version, traceId, parentId, flags);
}

namespace {

// Walks the members of a list, without the blanks around them, and hands each that a W3C list
// may hold to `keep`; the others (malformed, a key seen before, past the member limit) are
// skipped, or end the walk when `stopAtFault`. True when no member was skipped.
template <typename Keep>
bool walkAllowedMembers(std::string_view list, bool stopAtFault, Keep&& keep)
{
    // The keys kept so far, as positions in `list`: plain arrays, left uninitialised, as
    // most lists have a few members.
    std::size_t keyStarts[MAX_TRACE_STATE_ENTRIES];
    std::size_t keyLengths[MAX_TRACE_STATE_ENTRIES];
    std::size_t count = 0;
    bool allowed = true;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::size_t first = start;
        std::size_t end = comma;
        start = comma + 1;
        // Blanks are rare and few: plain loops, not the set searches of the string view.
        while (first < end && isBlank(list[first])) {
            ++first;
        }
        while (end > first && isBlank(list[end - 1])) {
            --end;
        }
        if (first == end) {
            continue; // an empty member
        }
        const std::string_view member = list.substr(first, end - first);
        const std::size_t equals = traceStateKeyLength(member);
        bool fresh = equals != NOT_FOUND && count < MAX_TRACE_STATE_ENTRIES &&
                     isTraceStateValue(member.substr(equals + 1));
        for (std::size_t i = 0; fresh && i < count; ++i) {
            fresh = keyLengths[i] != equals ||
                    std::memcmp(list.data() + keyStarts[i], member.data(), equals) != 0;
        }
        if (!fresh) {
            if (stopAtFault) {
                return false;
            }
            allowed = false;
            continue;
        }
        keyStarts[count] = first;
        keyLengths[count] = equals;
        ++count;
        keep(member);
    }
    return allowed;
}

// The first eight characters of a key that the list goes on after, as one word; the
// characters past the key are cut off. One load where the list goes on for eight characters (a
// copy of fewer into a word kept it in memory).
std::uint64_t keyHead(std::string_view list, std::size_t start, std::size_t keyLength) noexcept
{
    std::uint64_t head = 0;
    if (list.size() - start >= 8) {
        std::memcpy(&head, list.data() + start, 8);
        return keyLength >= 8 ? head : head & ((std::uint64_t{1} << (8 * keyLength)) - 1);
    }
    for (std::size_t i = keyLength; i > 0; --i) {
        head = head << 8 | static_cast<unsigned char>(list[start + i - 1]);
    }
    return head;
}

// Whether each byte of `chars` lies in [low, high] (both below 0x80): SSE2 compares bytes
// signed only, so the range is moved to start at -128.
__m128i bytesWithin(__m128i chars, char low, char high) noexcept
{
    const __m128i moved = _mm_add_epi8(chars, _mm_set1_epi8(static_cast<char>(-128 - low)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + (high - low) + 1)));
}

// For sixteen characters (bit i: character i), which go on a value as the quick pass takes it:
// "!" to "~" but "," and "=" (no blanks: a list with them goes to the member walk).
unsigned goOnValue(__m128i chars) noexcept
{
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8(',')),
                                      _mm_cmpeq_epi8(chars, _mm_set1_epi8('=')));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_andnot_si128(ends, bytesWithin(chars, '!', '~'))));
}

// The same for the key characters ("/" and the digits are one range).
unsigned goOnKey(__m128i chars) noexcept
{
    const __m128i letters = bytesWithin(chars, 'a', 'z');
    const __m128i digits = bytesWithin(chars, '/', '9');
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('-')),
                                                    _mm_cmpeq_epi8(chars, _mm_set1_epi8('*'))),
                                       _mm_cmpeq_epi8(chars, _mm_set1_epi8('_')));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, digits), marks)));
}

// Those bits of the characters from `at` on, at most sixteen (none past the list): a chunk that
// would end past the list is the list's last sixteen characters with their bits moved down (no
// read past the list, and no copy, whose load would stall); a list shorter than that, a copy.
template <unsigned (*GoOn)(__m128i)>
[[gnu::always_inline]] inline unsigned goOnFrom(std::string_view list, std::size_t at) noexcept
{
    const std::size_t left = list.size() - at;
    if (left >= 16) {
        return GoOn(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list.data() + at)));
    }
    if (list.size() >= 16) {
        return GoOn(_mm_loadu_si128(
                   reinterpret_cast<const __m128i*>(list.data() + list.size() - 16))) >>
               (16 - left);
    }
    char buffer[16] = {};
    std::memcpy(buffer, list.data() + at, left);
    return GoOn(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer))) & ((1u << left) - 1);
}

// Room for the value stops of the longest list the quick pass takes, and of its end.
constexpr std::size_t kStopWords = TraceStateLayout::MAX_LAID_OUT_LIST / 64 + 1;

// Where a walk over a value stops in `list` (bit i of word i / 64: character i): a comma, or a
// character the quick pass takes in no value. The end of a key is among them ("=" ends it), and
// the list's end too: every walk stops there at the latest.
void markValueStops(std::string_view list, std::uint64_t (&stops)[kStopWords]) noexcept
{
    std::size_t word = 0;
    for (; 64 * word + 64 <= list.size(); ++word) {
        const char* const chunk = list.data() + 64 * word;
        std::uint64_t goes = 0;
        for (std::size_t i = 0; i < 64; i += 16) {
            goes |= std::uint64_t{goOnValue(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + i)))}
                    << i;
        }
        stops[word] = ~goes;
    }
    std::uint64_t goes = 0;
    for (std::size_t i = 64 * word; i < list.size(); i += 16) {
        goes |= std::uint64_t{goOnFrom<goOnValue>(list, i)} << (i - 64 * word);
    }
    stops[word] = ~goes;
}

// The value stops of a list, taken one after the other from its start.
class ValueStops {
public:
    explicit ValueStops(std::string_view list) noexcept
    {
        markValueStops(list, m_words);
        m_bits = m_words[0];
    }

    /// The stop after the one taken last (the first: the list's first), at most the list's size.
    [[gnu::always_inline]] std::size_t next() noexcept
    {
        while (m_bits == 0) {
            m_bits = m_words[++m_word];
        }
        const std::size_t stop = 64 * m_word + static_cast<std::size_t>(std::countr_zero(m_bits));
        m_bits &= m_bits - 1;
        return stop;
    }

private:
    std::uint64_t m_words[kStopWords];
    std::size_t m_word = 0;
    std::uint64_t m_bits;
};

// Whether the `length` characters from `start` (an "=" after them) are a key a list may hold:
// the usual short key in one chunk, where one character may be other than the key characters,
// an "@"; a longer one by the member walk's key walk.
[[gnu::always_inline]] inline bool isKeyAt(std::string_view list, std::size_t start,
                                           std::size_t length) noexcept
{
    if (length - 1 >= 16) {
        return length != 0 &&
               traceStateKeyLength({list.data() + start, list.size() - start}) == length;
    }
    const unsigned others = ~goOnFrom<goOnKey>(list, start) & ((2u << (length - 1)) - 1);
    std::size_t at = NOT_FOUND;
    if (others != 0) {
        at = static_cast<std::size_t>(std::countr_zero(others));
        if ((others & (others - 1)) != 0 || list[start + at] != '@') {
            return false;
        }
    }
    return hasKeyParts(list.data() + start, length, at);
}

// The list check for the usual list: members without blanks around them, no empty member, at
// most MAX_LAID_OUT_LIST characters. True when the list is allowed; false when it is not or the
// pass cannot tell, for the member walk to decide. One pass over the list marks where values
// stop, sixteen characters at a time; each key's characters are then checked at once, and keys
// told apart by a bit of their first eight characters and length. The members are laid out as
// they are checked; `layout` is whole only when the list is allowed.
bool isPlainlyValidList(std::string_view list, TraceStateLayout& layout) noexcept
{
    if (list.size() > TraceStateLayout::MAX_LAID_OUT_LIST) {
        return false;
    }
    ValueStops stops(list);
    // Each key's first eight characters, and a bit of them and its length for each key.
    std::uint64_t keyHeads[MAX_TRACE_STATE_ENTRIES];
    std::uint64_t seen = 0;
    std::uint32_t vendorKeys = 0;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t equals = stops.next();
        if (equals == list.size() || list[equals] != '=') {
            return false;
        }
        const std::size_t keyLength = equals - start;
        if (!isKeyAt(list, start, keyLength)) {
            return false;
        }
        const std::size_t end = stops.next();
        if (end < list.size() && list[end] != ',') {
            return false;
        }
        const std::size_t valueLength = end - equals - 1;
        if (valueLength - 1 >= kMaxValue) { // none, or too long
            return false;
        }
        const std::uint64_t head = keyHead(list, start, keyLength);
        const std::uint64_t bit = std::uint64_t{1}
                                  << ((head + keyLength) * 0x9e3779b97f4a7c15u >> 58);
        if ((seen & bit) != 0) {
            for (std::size_t i = 0; i < count; ++i) {
                if (keyHeads[i] == head && layout.keyLengths[i] == keyLength &&
                    (keyLength <= 8 || std::memcmp(list.data() + layout.starts[i],
                                                   list.data() + start, keyLength) == 0)) {
                    return false;
                }
            }
        }
        seen |= bit;
        keyHeads[count] = head;
        vendorKeys |= static_cast<std::uint32_t>(keyLength >= 2 && list[equals - 2] == 'z' &&
                                                 list[equals - 1] == 'q')
                      << count;
        layout.starts[count] = static_cast<std::uint16_t>(start);
        layout.keyLengths[count] = static_cast<std::uint16_t>(keyLength);
        layout.ends[count] = static_cast<std::uint16_t>(end);
        ++count;
        if (end == list.size()) {
            layout.count = count;
            layout.vendorKeys = vendorKeys;
            return true;
        }
        if (count == MAX_TRACE_STATE_ENTRIES) {
            return false;
        }
        start = end + 1;
    }
}

} // namespace

std::size_t TraceStateLayout::find(std::string_view list, std::string_view key) const noexcept
{
    // A key of the vendor's is among the few members the list check marked.
    const bool vendorKey = key.size() >= 2 && key[key.size() - 2] == 'z' && key.back() == 'q';
    for (std::uint64_t members = vendorKey ? vendorKeys : (std::uint64_t{1} << count) - 1;
         members != 0; members &= members - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(members));
        if (keyLengths[i] == key.size() &&
            startsWithShort({list.data() + starts[i], key.size()}, key)) {
            return i;
        }
    }
    return count;
}

bool isValidTraceStateList(std::string_view list, TraceStateLayout& layout) noexcept
{
    layout.count = 0;
    if (isPlainlyValidList(list, layout)) {
        layout.plain = layout.count != 0;
        return true;
    }
    layout.plain = false;
    layout.count = 0;
    layout.vendorKeys = 0;
    return detail::isValidTraceStateListByMembers(list);
}

bool isValidTraceStateList(std::string_view list) noexcept
{
    TraceStateLayout layout;
    return isValidTraceStateList(list, layout);
}

namespace detail {

bool isValidTraceStateListByMembers(std::string_view list) noexcept
{
    return walkAllowedMembers(list, true, [](std::string_view) {});
}

} // namespace detail

namespace {

// The last list found allowed as a whole on this thread.
struct AllowedList {
    std::size_t size = 0;
    char text[1024]{};

    bool holds(std::string_view list) const noexcept
    {
        return size != 0 && list.size() == size && std::memcmp(list.data(), text, size) == 0;
    }
};

constinit thread_local AllowedList t_allowedList;

} // namespace

std::string_view allowedTraceState(std::string_view list, std::string& cleaned)
{
    TraceStateLayout layout;
    return allowedTraceState(list, cleaned, layout);
}

std::string_view allowedTraceState(std::string_view list, std::string& cleaned,
                                   TraceStateLayout& layout)
{
    if (isValidTraceStateList(list, layout)) {
        AllowedList& last = t_allowedList;
        if (list.size() <= sizeof last.text) {
            std::memcpy(last.text, list.data(), list.size());
            last.size = list.size();
        }
        return list;
    }
    cleaned = allowedTraceStateMembers(list);
    return cleaned;
}

std::string_view allowedTraceStateAgain(std::string_view list, std::string& cleaned)
{
    return t_allowedList.holds(list) ? list : allowedTraceState(list, cleaned);
}

std::string allowedTraceStateMembers(std::string_view list)
{
    std::string members;
    members.reserve(list.size());
    walkAllowedMembers(list, false, [&members](std::string_view member) {
        if (!members.empty()) {
            members += ',';
        }
        members.append(member);
    });
    return members;
}

std::pair<std::size_t, std::size_t> findTraceStateEntry(std::string_view list,
                                                        std::string_view key) noexcept
{
    const std::size_t length = list.size();
    const std::size_t keyLength = key.size();
    std::size_t start = NOT_FOUND;
    if (keyLength < length && list.starts_with(key) && list[keyLength] == '=') {
        start = 0;
    } else {
        // A match is followed by "=": the "=" signs are the candidates (few, one an entry),
        // not the occurrences of the key's first character (many in hex values).
        for (std::size_t equals = list.find('=', keyLength + 1); equals != std::string_view::npos;
             equals = list.find('=', equals + 1)) {
            const std::size_t i = equals - keyLength;
            if (isSeparator(list[i - 1]) && list.compare(i, keyLength, key) == 0) {
                start = i;
                break;
            }
        }
    }
    if (start == NOT_FOUND) {
        return {NOT_FOUND, NOT_FOUND};
    }
    const std::size_t comma = list.find(',', start + keyLength + 1);
    return {start, comma == std::string_view::npos ? length : comma};
}

std::string filterOwnTraceStateEntries(std::string_view list)
{
    std::string result;
    if (list.find(kOwnEntryMark) == std::string_view::npos) {
        return result;
    }
    result.reserve(list.size());
    scanEntries(list, [&](std::string_view key, std::size_t equals) {
        if (key.find(kOwnKeyMark) == std::string_view::npos) {
            return;
        }
        const std::size_t valueStart = equals + 1;
        const std::size_t valueEnd =
            std::min(list.find_first_of(kSeparators, valueStart), list.size());
        if (!result.empty()) {
            result += ',';
        }
        result.append(key);
        result += '=';
        result.append(list.substr(valueStart, valueEnd - valueStart));
    });
    return result;
}

std::size_t removeTraceStateKeys(std::string_view source, char* target, std::size_t size) noexcept
{
    if (source.empty() || size == 0) {
        return size;
    }
    scanEntries(source, [&](std::string_view key, std::size_t) {
        // Only a whole key at the start of an entry: "k" must not hit "ak=1" or "x=k".
        const auto [start, end] = findTraceStateEntry(std::string_view(target, size), key);
        if (start == NOT_FOUND) {
            return;
        }
        if (end < size) {
            // The entry with the comma that closes it.
            std::memmove(target + start, target + end + 1, size - end - 1);
            size -= end - start + 1;
        } else {
            size = start;
        }
    });
    return size;
}

void removeTraceStateKeys(std::string_view source, std::string& target)
{
    target.resize(removeTraceStateKeys(source, target.data(), target.size()));
}

void limitTraceStateEntries(std::string& list, std::size_t maxCount)
{
    // A list of at most maxCount members cannot hold more entries: the commas of a short list
    // (the usual few entries) are counted first, in one pass the compiler vectorises, so that it
    // is not walked member by member. A long one is likely full, and counting would only add to
    // the walk.
    if (list.size() <= kShortList) {
        std::uint16_t commas = 0;
        for (const char c : list) {
            commas += static_cast<std::uint16_t>(c == ',');
        }
        if (commas < maxCount) {
            return;
        }
    }
    // Members are counted only when they hold a key: a list may have empty members, which are
    // no entries. A value may hold "=" (base64 padding), a member never holds ",".
    std::size_t kept = 0;
    std::size_t keptEnd = 0;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view member(list.data() + start, comma - start);
        if (holdsKey(member)) {
            if (kept == maxCount) {
                list.resize(keptEnd); // after the last kept entry, without its separators
                return;
            }
            ++kept;
            keptEnd = start + member.find_last_not_of(kBlanks) + 1;
        }
        start = comma + 1;
    }
}

namespace {

// The length of the put-first result: the entry, then what is kept of the list.
std::size_t putFirstLength(std::size_t entryLength, std::size_t listLength,
                           std::pair<std::size_t, std::size_t> old) noexcept
{
    return entryLength +
           (old.first == NOT_FOUND ? listLength + 1 : listLength - (old.second - old.first));
}

// Appends to `result`, which holds the new entry alone, the list without the key's old entry
// (at `old`), and cuts the whole to the entry limit.
void appendAfterFirstEntry(std::string& result, std::string_view list,
                           std::pair<std::size_t, std::size_t> old)
{
    const auto [start, end] = old;
    const std::size_t length = list.size();
    const std::size_t entryLength = result.size();
    if (list.empty()) {
        return;
    }
    if (start == NOT_FOUND) {
        result += ',';
        result.append(list);
    } else if (start == 0) {
        // From the comma that closed the old entry, if any.
        result.append(list.substr(end));
    } else if (end == length) {
        // The old entry was the last one: drop it with the separators before it.
        const std::size_t lastKept = list.find_last_not_of(kSeparators, start - 1);
        result += ',';
        if (lastKept != std::string_view::npos) {
            result.append(list.substr(0, lastKept + 1));
        }
    } else {
        result += ',';
        result.append(list.substr(0, start));
        result.append(list.substr(end + 1));
    }
    // A rest of separators alone (", k=2", "k=2,") would leave an empty member behind.
    if (result.find_first_not_of(kSeparators, entryLength) == std::string::npos) {
        result.resize(entryLength);
        return;
    }
    limitTraceStateEntries(result, MAX_TRACE_STATE_ENTRIES);
}

} // namespace

std::string putTraceStateEntryFirst(std::string_view list, std::string_view key,
                                    std::string_view value)
{
    const auto old = findTraceStateEntry(list, key);
    std::string result;
    result.reserve(putFirstLength(key.size() + 1 + value.size(), list.size(), old));
    result.append(key);
    result += '=';
    result.append(value);
    appendAfterFirstEntry(result, list, old);
    return result;
}

void putTraceStateEntryFirst(std::string& entry, std::string_view list)
{
    const std::size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos) {
        return;
    }
    const auto old = findTraceStateEntry(list, std::string_view(entry).substr(0, equals));
    entry.reserve(putFirstLength(entry.size(), list.size(), old));
    appendAfterFirstEntry(entry, list, old);
}

} // namespace util::tracecontext
