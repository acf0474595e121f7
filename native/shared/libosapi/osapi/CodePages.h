#pragma once

#include <util/Result.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace osapi {

/// One mapping of /proc/PID/smaps, with the fields that decide whether its pages can be given
/// back without losing anything.
struct SmapsMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = false;
    /// A private (copy-on-write) mapping, "p" in the permissions.
    bool privateMapping = false;
    /// The mapped file's inode; 0 for anonymous memory.
    std::uint64_t inode = 0;
    std::size_t rssKib = 0;
    /// Pages copied on write: a debugger's breakpoint, a relocated page, anything written.
    std::size_t anonymousKib = 0;
    std::size_t lockedKib = 0;

    friend bool operator==(const SmapsMapping&, const SmapsMapping&) = default;
};

/// The mappings of an smaps text, in order. A header line that does not parse ends the
/// mapping before it; a field line without a number leaves that field 0.
std::vector<SmapsMapping> parseSmaps(std::string_view text);

/// The mappings whose resident pages can be dropped without a change of content: inside
/// [start, end), of a file, private, not writable, with no page copied on write and none
/// locked. Their pages are the file's, so a later access maps them again from the page cache.
std::vector<SmapsMapping> unmodifiedFileMappings(const std::vector<SmapsMapping>& mappings,
                                                 std::uintptr_t start, std::uintptr_t end);

/// The address range [start, end) that the loadable segments of a loaded object (the program
/// or a shared library) span.
struct ObjectRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

struct ReleasedPages {
    std::size_t mappings = 0;
    /// What those mappings had resident before.
    std::size_t kib = 0;
};

/// The ranges of the objects that were loaded together with the one this code is linked into
/// (the shared library, or the program): that object and every object the loader brought in
/// after it, as they stood when its initialisers ran, less those no longer loaded. The objects
/// loaded before it (the interpreter and what it had loaded) are the host's.
std::vector<ObjectRange> objectsLoadedWithThisOne();

/// Gives back the resident pages of the read-only mappings of the objects loaded with this one
/// (its code, read-only data and unwinding tables, and its dependencies'), so that what stays
/// resident is what runs from then on. A process maps code in blocks around each page it runs,
/// and start-up (the dependencies' initialisers among it) runs code it never runs again: both
/// stay in its resident size until given back. Mappings with a modified page (a debugger's
/// breakpoint, relocations) are left as they are. Errors: those of reading /proc/self/smaps,
/// or madvise's errno error (the mappings before it stay given back).
tl::expected<ReleasedPages, util::Result> releaseStartupCodePages();
/// The same for the mappings inside the ranges that unmodifiedFileMappings selects.
tl::expected<ReleasedPages, util::Result>
releaseUnmodifiedPages(const std::vector<ObjectRange>& ranges);

} // namespace osapi
