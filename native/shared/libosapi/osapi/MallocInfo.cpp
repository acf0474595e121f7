/*
 * Turns glibc's malloc_info report, an XML text, into totals and per-arena figures. readMallocInfo
 * has the report written into memory and passes it to mallocInfo, which feeds it to expat in
 * chunks. Expat calls startElement and endElement, and these forward to one ParseState that adds
 * up the numbers and closes an arena at the end of each heap element. A handler that meets
 * something unexpected stops the parser, so the failure surfaces as an error from the parse call
 * and no partial figures are returned. mallocTotals takes the short way through mallinfo2 and
 * falls back to the report when that symbol is absent.
 */
#include <osapi/MallocInfo.h>

#include <expat.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string_view>

namespace osapi {

namespace {

// The elements of a version-1 report that carry numbers; others are passed over.
enum class Element : std::uint8_t { Other, Malloc, Heap, Sizes, Size, Unsorted, Total, System };

// The type attribute of <total> and <system>.
enum class Type : std::uint8_t { Fast, Rest, Mmap, Current, Max, Total, Mprotect, Subheaps };

// Just enough for malloc > heap > sizes > size, the deepest path whose numbers are used.
constexpr std::size_t MAX_DEPTH = 4;
constexpr int BUFFER_SIZE = 8192;

// A name that is not in this table becomes Element::Other, which still takes a place on the stack
// so that depth and parent() stay right.
constexpr std::array<std::pair<std::string_view, Element>, 7> ELEMENT_NAMES{{
    {"malloc", Element::Malloc},
    {"heap", Element::Heap},
    {"sizes", Element::Sizes},
    {"size", Element::Size},
    {"unsorted", Element::Unsorted},
    {"total", Element::Total},
    {"system", Element::System},
}};

// Being listed here only makes a word known. onTotal still refuses one that does not fit its
// place, such as "current" directly under a heap.
constexpr std::array<std::pair<std::string_view, Type>, 8> TYPE_NAMES{{
    {"fast", Type::Fast},
    {"rest", Type::Rest},
    {"mmap", Type::Mmap},
    {"current", Type::Current},
    {"max", Type::Max},
    {"total", Type::Total},
    {"mprotect", Type::Mprotect},
    {"subheaps", Type::Subheaps},
}};

template <typename T, std::size_t N>
std::optional<T> byName(const std::array<std::pair<std::string_view, T>, N>& names,
                        std::string_view name)
{
    for (const auto& [text, value] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

// Expat passes attributes as a flat array of name, value, name, value, closed by a null name,
// hence the step of two. The returned text belongs to the parser and must not be kept after the
// handler returns.
const char* attribute(const XML_Char** attributes, std::string_view name)
{
    for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
        if (name == pair[0]) {
            return pair[1];
        }
    }
    return nullptr;
}

// An unsigned decimal attribute; nothing when it is missing, not a whole number or too large
// for the signed sums.
std::optional<std::int64_t> number(const XML_Char** attributes, std::string_view name)
{
    const char* text = attribute(attributes, name);
    if (text == nullptr) {
        return std::nullopt;
    }
    const char* end = text + std::strlen(text);
    std::uint64_t value = 0;
    // from_chars takes no sign or leading blank for an unsigned type, so "-5" fails at once. "12k"
    // parses as 12 but stops at the k, which the stop != end test catches. 9223372036854775808
    // fits the unsigned value and is refused only by the INT64_MAX test.
    const auto [stop, error] = std::from_chars(text, end, value, 10);
    if (error != std::errc() || stop != end || stop == text ||
        value > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// What the handlers share during one parse. The heap sums belong to the heap element that is open
// and go back to zero when it closes; the malloc and mmap sums run over the whole report.
struct ParseState {
    XML_Parser parser = nullptr;
    std::array<Element, MAX_DEPTH> stack{};
    std::size_t depth = 0;

    std::int64_t heapNumber = 0;
    std::int64_t heapSystem = 0;
    std::int64_t heapFree = 0;
    // Free bytes listed by size, from the size and unsorted elements. They are part of heapFree,
    // so the difference of the two is what no bin lists.
    std::int64_t heapBins = 0;

    // Taken only from elements directly under malloc. These already cover all arenas, so adding
    // the heap sums to them would count the same bytes twice.
    std::int64_t mallocSystem = 0;
    std::int64_t mallocFree = 0;
    std::int64_t mmapCount = 0;
    std::int64_t mmapSize = 0;

    std::vector<MallocArenaInfo> arenas;
    // The text of an exception caught in a handler: it may not cross the parser's C frames.
    std::optional<std::string> failure;

    // XML_FALSE makes the stop final: the running XML_ParseBuffer returns an error status, and
    // mallocInfo gives up.
    void stop() { XML_StopParser(parser, XML_FALSE); }

    // onStart pushes an element before handling it, so the current one is at depth - 1 and its
    // parent at depth - 2. The root has no parent and gets Other.
    Element parent() const { return depth > 1 ? stack[depth - 2] : Element::Other; }

    // Adds the named attribute to the sum; false (stop) when it is not a number or the sum
    // would overflow.
    static bool add(std::int64_t& sum, const XML_Char** attributes, std::string_view name)
    {
        const std::optional<std::int64_t> value = number(attributes, name);
        // On overflow the builtin leaves a wrapped value in sum. That does no harm, because false
        // ends the parse and the sums are dropped.
        return value && !__builtin_add_overflow(sum, *value, &sum);
    }

    // The same element name occurs under heap and under malloc, so the parent decides which sum it
    // feeds. The type must be known even where the numbers are then ignored.
    bool onTotal(const XML_Char** attributes)
    {
        const char* typeText = attribute(attributes, "type");
        const std::optional<Type> type =
            typeText != nullptr ? byName(TYPE_NAMES, typeText) : std::nullopt;
        if (!type) {
            return false;
        }
        const bool freeType = *type == Type::Fast || *type == Type::Rest;
        switch (parent()) {
        case Element::Heap:
            return freeType && add(heapFree, attributes, "size");
        case Element::Malloc:
            if (freeType) {
                return add(mallocFree, attributes, "size");
            }
            // Mapped blocks are accepted only at the malloc level, since they belong to no arena.
            return *type == Type::Mmap && add(mmapCount, attributes, "count") &&
                   add(mmapSize, attributes, "size");
        default:
            return true;
        }
    }

    bool onSystem(const XML_Char** attributes)
    {
        const Element where = parent();
        if (where != Element::Heap && where != Element::Malloc) {
            return true;
        }
        const char* type = attribute(attributes, "type");
        if (type == nullptr) {
            return false;
        }
        // The peak is passed over; only the current size counts as held from the system.
        if (std::string_view(type) == "max") {
            return true;
        }
        return std::string_view(type) == "current" &&
               add(where == Element::Heap ? heapSystem : mallocSystem, attributes, "size");
    }

    bool onStart(std::string_view name, const XML_Char** attributes)
    {
        if (depth >= MAX_DEPTH) {
            return false;
        }
        const Element element = byName(ELEMENT_NAMES, name).value_or(Element::Other);
        // Pushed before the switch because onTotal and onSystem ask parent(). The depth test above
        // keeps this write inside the array.
        stack[depth++] = element;
        switch (element) {
        case Element::Malloc:
            // The null test has to come first: an element without attributes has a null first
            // entry. The version must be the first attribute.
            return attributes[0] != nullptr && std::string_view(attributes[0]) == "version" &&
                   std::string_view(attributes[1]) == "1";
        case Element::Heap: {
            const std::optional<std::int64_t> nr = number(attributes, "nr");
            heapNumber = nr.value_or(0);
            return nr.has_value();
        }
        case Element::Size:
        case Element::Unsorted:
            return add(heapBins, attributes, "total");
        case Element::Total:
            return onTotal(attributes);
        case Element::System:
            return onSystem(attributes);
        case Element::Sizes:
        case Element::Other:
            return true;
        }
        return true;
    }

    bool onEnd()
    {
        if (depth == 0) {
            return false;
        }
        // For example, 135168 bytes from the system, 100000 free and 40000 of those in bins give
        // an arena of 135168, 35168 in use and 60000 as its largest free block. The sums are never
        // negative, so the subtractions cannot overflow.
        if (stack[--depth] == Element::Heap) {
            arenas.push_back({heapSystem, heapSystem - heapFree, heapFree - heapBins});
            // Without this reset the next heap would start with the figures of this one.
            heapSystem = heapFree = heapBins = 0;
        }
        return true;
    }
};

// Bridges from expat's C callback to the state given to XML_SetUserData. A false result and an
// exception both end in stop(); only the exception leaves a text in failure.
void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto* state = static_cast<ParseState*>(data);
    try {
        if (!state->onStart(name, attributes)) {
            state->stop();
        }
    } catch (const std::exception& e) {
        state->failure = e.what();
        state->stop();
    }
}

void XMLCALL endElement(void* data, const XML_Char*)
{
    auto* state = static_cast<ParseState*>(data);
    // Closing a heap appends to the arenas vector, which can throw when memory runs out.
    try {
        if (!state->onEnd()) {
            state->stop();
        }
    } catch (const std::exception& e) {
        state->failure = e.what();
        state->stop();
    }
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using Mallinfo2 = struct mallinfo2 (*)();

} // namespace

tl::expected<MallocInfo, util::Result> mallocInfo(std::FILE* file)
{
    try {
        ParseState state;
        // Declared after state, so the parser is freed first and never holds a pointer to a dead
        // state.
        const std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
        if (!parser) {
            return tl::unexpected(util::Result("mallocInfo: could not create the parser"));
        }
        // Must be set before the first chunk is parsed, as stop() uses this handle.
        state.parser = parser.get();
        XML_SetUserData(parser.get(), &state);
        XML_SetElementHandler(parser.get(), &startElement, &endElement);

        // Runs until a read returns nothing, and that empty chunk is parsed too, as the final one:
        // only then does expat report a document that breaks off. A report of 10000 bytes takes
        // reads of 8192, 1808 and 0.
        for (bool final = false; !final;) {
            void* buffer = XML_GetBuffer(parser.get(), BUFFER_SIZE);
            if (buffer == nullptr) {
                return tl::unexpected(util::Result("mallocInfo: could not allocate buffer"));
            }
            const std::size_t got = std::fread(buffer, 1, BUFFER_SIZE, file);
            // Bytes that arrive before a read error are still parsed. The stream's error flag
            // stays set, so the next empty read reports it.
            if (got == 0 && std::ferror(file) != 0) {
                return tl::unexpected(util::Result("mallocInfo: could not read"));
            }
            final = got == 0;
            if (XML_ParseBuffer(parser.get(), static_cast<int>(got),
                                final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // Looked at first, because a stop after an exception also shows up as a parse
                // error and would hide the real cause.
                if (state.failure) {
                    return tl::unexpected(util::Result(*state.failure));
                }
                return tl::unexpected(util::Result(fmt::format(
                    "mallocInfo: parse error in line {}", XML_GetCurrentLineNumber(parser.get()))));
            }
        }

        MallocInfo info;
        // The system figure under malloc leaves out mapped blocks, so they are added here: 135168
        // and 1052672 give 1187840. With 100000 bytes free, 1087840 are in use.
        if (__builtin_add_overflow(state.mallocSystem, state.mmapSize, &info.totals.systemBytes)) {
            return tl::unexpected(util::Result("mallocInfo: sizes out of range"));
        }
        info.totals.inUseBytes = info.totals.systemBytes - state.mallocFree;
        info.totals.mmapRegions = state.mmapCount;
        info.totals.mmapBytes = state.mmapSize;
        info.arenas = std::move(state.arenas);
        return info;
    } catch (const std::exception& e) {
        return tl::unexpected(util::Result(e.what()));
    }
}

tl::expected<MallocInfo, util::Result> readMallocInfo()
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&text, &size);
    if (stream == nullptr) {
        return tl::unexpected(util::Result::fromErrno("open_memstream failed"));
    }
    const int written = ::malloc_info(0, stream);
    // Saved at once, since fclose may change errno before the result is looked at.
    const int writeError = errno;
    std::fclose(stream); // sets text and size for good
    // open_memstream allocates the text with malloc, so it is released with free. It is declared
    // before the read stream and so outlives it; that stream reads straight from this memory.
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (written != 0) {
        return tl::unexpected(
            util::Result(writeError, std::system_category(), "malloc_info failed"));
    }
    // A memory stream is for writing only: the report is read back through a stream of its own.
    const std::unique_ptr<std::FILE, FileCloser> report(::fmemopen(text, size, "r"));
    if (!report) {
        return tl::unexpected(util::Result::fromErrno("fmemopen failed"));
    }
    return mallocInfo(report.get());
}

namespace detail {

// A non-null symbol must really have mallinfo2's signature, because it is cast and called
// unchecked.
tl::expected<MallocTotals, util::Result> mallocTotals(void* mallinfo2Symbol)
{
    if (mallinfo2Symbol != nullptr) {
        const struct mallinfo2 m = reinterpret_cast<Mallinfo2>(mallinfo2Symbol)();
        MallocTotals totals;
        // arena counts the bytes not obtained by mapping and hblkhd the mapped ones, so their sum
        // matches systemBytes as mallocInfo computes it.
        totals.systemBytes = static_cast<std::int64_t>(m.arena + m.hblkhd);
        totals.inUseBytes = totals.systemBytes - static_cast<std::int64_t>(m.fordblks);
        totals.mmapRegions = static_cast<std::int64_t>(m.hblks);
        totals.mmapBytes = static_cast<std::int64_t>(m.hblkhd);
        return totals;
    }
    // map touches only a successful result; an error passes through unchanged.
    return readMallocInfo().map([](MallocInfo&& info) { return info.totals; });
}

} // namespace detail

tl::expected<MallocTotals, util::Result> mallocTotals()
{
    // Looked up, not linked: a C library older than 2.33 lacks it.
    return detail::mallocTotals(::dlsym(RTLD_DEFAULT, "mallinfo2"));
}

} // namespace osapi
