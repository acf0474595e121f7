// The trace-context operations on arbitrary bytes: the input is split at its first NUL into a
// list and a key (and a value after a second NUL), each in a block of its own.

#include <util/tracecontext/TraceContext.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string_view nextPart(std::string_view& rest)
{
    const std::size_t nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> parentId{};
    util::tracecontext::parseTraceParent(input, version, traceId, parentId, flags);

    std::string_view rest = input;
    const std::string list(nextPart(rest));
    const std::string key(nextPart(rest));
    const std::string value(nextPart(rest));

    util::tracecontext::findTraceStateEntry(list, key);
    util::tracecontext::filterOwnTraceStateEntries(list);
    std::string target = value;
    util::tracecontext::removeTraceStateKeys(list, target);
    std::string limited = list;
    util::tracecontext::limitTraceStateEntries(limited, key.size() % 40);
    if (list.compare(0, limited.size(), limited) != 0) {
        __builtin_trap(); // only the end of a list is cut
    }
    // What is kept of any list is a list the W3C allows.
    if (!util::tracecontext::isValidTraceStateList(
            util::tracecontext::allowedTraceStateMembers(list))) {
        __builtin_trap();
    }
    const std::string first = util::tracecontext::putTraceStateEntryFirst(list, key, value);
    // A key or value with commas of its own may be cut by the entry limit.
    const bool plain = key.find(',') == std::string::npos && value.find(',') == std::string::npos;
    if (plain && first.compare(0, key.size(), key) != 0) {
        __builtin_trap();
    }
    return 0;
}
