#include <osapi/CodePages.h>

#include <osapi/FileReader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <link.h>
#include <sys/mman.h>

namespace osapi {

namespace {

// The next space-separated word of `rest`, which moves past it.
std::string_view nextWord(std::string_view& rest)
{
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

template <typename T>
bool parseNumber(std::string_view text, T& out, int base)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "start-end perms offset dev inode [path]"; false for anything else (a field line).
bool parseHeader(std::string_view line, SmapsMapping& out)
{
    std::string_view rest = line;
    const std::string_view range = nextWord(rest);
    const std::size_t dash = range.find('-');
    const std::string_view perms = nextWord(rest);
    const std::string_view offset = nextWord(rest);
    const std::string_view device = nextWord(rest);
    const std::string_view inode = nextWord(rest);
    std::uintptr_t unusedOffset = 0;
    SmapsMapping mapping;
    if (dash == std::string_view::npos || perms.size() != 4 ||
        device.find(':') == std::string_view::npos ||
        !parseNumber(range.substr(0, dash), mapping.start, 16) ||
        !parseNumber(range.substr(dash + 1), mapping.end, 16) ||
        !parseNumber(offset, unusedOffset, 16) || !parseNumber(inode, mapping.inode, 10)) {
        return false;
    }
    mapping.writable = perms[1] == 'w';
    mapping.privateMapping = perms[3] == 'p';
    out = mapping;
    return true;
}

// "Name:   123 kB": the number, or 0.
std::size_t fieldKib(std::string_view value)
{
    std::string_view rest = value;
    std::size_t kib = 0;
    return parseNumber(nextWord(rest), kib, 10) ? kib : 0;
}

} // namespace

std::vector<SmapsMapping> parseSmaps(std::string_view text)
{
    std::vector<SmapsMapping> mappings;
    bool inMapping = false;
    while (!text.empty()) {
        const std::size_t newline = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(std::min(newline + 1, text.size()));
        const std::size_t colon = line.find(':');
        // A field is "Name: value"; a header's first colon (in the device) follows spaces.
        const bool field = colon != std::string_view::npos && colon > 0 &&
                           line.substr(0, colon).find(' ') == std::string_view::npos;
        if (!field) {
            SmapsMapping mapping;
            inMapping = parseHeader(line, mapping);
            if (inMapping) {
                mappings.push_back(mapping);
            }
            continue;
        }
        if (!inMapping) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        SmapsMapping& mapping = mappings.back();
        if (name == "Rss") {
            mapping.rssKib = fieldKib(value);
        } else if (name == "Anonymous") {
            mapping.anonymousKib = fieldKib(value);
        } else if (name == "Locked") {
            mapping.lockedKib = fieldKib(value);
        }
    }
    return mappings;
}

std::vector<SmapsMapping> unmodifiedFileMappings(const std::vector<SmapsMapping>& mappings,
                                                 std::uintptr_t start, std::uintptr_t end)
{
    std::vector<SmapsMapping> found;
    for (const SmapsMapping& mapping : mappings) {
        if (mapping.start >= start && mapping.end <= end && mapping.start < mapping.end &&
            mapping.inode != 0 && mapping.privateMapping && !mapping.writable &&
            mapping.anonymousKib == 0 && mapping.lockedKib == 0) {
            found.push_back(mapping);
        }
    }
    return found;
}

namespace {

struct LoadedObject {
    std::uintptr_t base = 0;
    std::string name;
    ObjectRange range;
    bool holds = false;
};

// The loaded objects in the loader's order; `holds` marks the one whose segments hold
// `address`.
std::vector<LoadedObject> loadedObjects(const void* address)
{
    struct Search {
        std::uintptr_t address;
        std::vector<LoadedObject> objects;
    } search{reinterpret_cast<std::uintptr_t>(address), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            Search& s = *static_cast<Search*>(data);
            LoadedObject object{info->dlpi_addr, info->dlpi_name != nullptr ? info->dlpi_name : "",
                                {UINTPTR_MAX, 0}, false};
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) {
                    continue;
                }
                const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                const std::uintptr_t end = begin + segment.p_memsz;
                object.holds = object.holds || (s.address >= begin && s.address < end);
                object.range.start = std::min(object.range.start, begin);
                object.range.end = std::max(object.range.end, end);
            }
            if (object.range.end != 0) {
                s.objects.push_back(std::move(object));
            }
            return 0;
        },
        &search);
    return search.objects;
}

// The object holding this code and those loaded after it, as they stand when this object's
// initialisers run: by then the loader has loaded and initialised all its dependencies, and
// nothing the host loads later is among them.
std::vector<LoadedObject> objectsFromThisOne()
{
    std::vector<LoadedObject> objects = loadedObjects(reinterpret_cast<const void*>(&loadedObjects));
    const auto own = std::find_if(objects.begin(), objects.end(),
                                  [](const LoadedObject& object) { return object.holds; });
    return {own, objects.end()};
}

const std::vector<LoadedObject>& loadedWithThisOne()
{
    // Never destroyed: an agent's timer thread may still give pages back while the process's
    // static destructors run.
    static const auto* objects = new std::vector<LoadedObject>(objectsFromThisOne());
    return *objects;
}

// Taken at load time, not at the first call.
[[maybe_unused]] const bool g_loadedWithThisOneTaken = !loadedWithThisOne().empty();

} // namespace

std::vector<ObjectRange> objectsLoadedWithThisOne()
{
    std::vector<ObjectRange> ranges;
    const std::vector<LoadedObject> now = loadedObjects(nullptr);
    for (const LoadedObject& object : loadedWithThisOne()) {
        // One closed since (dlclose), or another object loaded at its place, is left out.
        if (std::any_of(now.begin(), now.end(), [&](const LoadedObject& loaded) {
                return loaded.base == object.base && loaded.name == object.name &&
                       loaded.range.start == object.range.start &&
                       loaded.range.end == object.range.end;
            })) {
            ranges.push_back(object.range);
        }
    }
    return ranges;
}

tl::expected<ReleasedPages, util::Result> releaseStartupCodePages()
{
    return releaseUnmodifiedPages(objectsLoadedWithThisOne());
}

tl::expected<ReleasedPages, util::Result>
releaseUnmodifiedPages(const std::vector<ObjectRange>& ranges)
{
    FileReader reader;
    std::string text;
    if (util::Result read = reader.open("/proc/self/smaps"); read.isError()) {
        return tl::unexpected(std::move(read));
    }
    if (util::Result read = reader.readString(text); read.isError()) {
        return tl::unexpected(std::move(read));
    }
    const std::vector<SmapsMapping> mappings = parseSmaps(text);
    ReleasedPages released;
    // Each mapping is given back whole: its pages are the file's, a later access maps them
    // again. A page written between the reading and here would be lost; only a debugger
    // writes into these mappings (a breakpoint), and it would only miss that breakpoint.
    for (const ObjectRange& range : ranges) {
        for (const SmapsMapping& mapping :
             unmodifiedFileMappings(mappings, range.start, range.end)) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is the kernel's.
            if (madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                        MADV_DONTNEED) != 0) {
                return tl::unexpected(util::Result::fromErrno("madvise failed"));
            }
            ++released.mappings;
            released.kib += mapping.rssKib;
        }
    }
    return released;
}

} // namespace osapi
