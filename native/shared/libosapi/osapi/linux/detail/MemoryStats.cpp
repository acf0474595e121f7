/*
 * Fills one memory record from two independent sources, the keys of memory.stat and the file of
 * the current use, with the names supplied by the caller. Each source that fails is logged and
 * leaves its fields at their initial values, so a partly filled record is a normal result.
 */
#include <osapi/linux/detail/MemoryStats.h>

#include <osapi/linux/CgroupParser.h>
#include <osapi/linux/detail/CgroupLog.h>
#include <osapi/linux/detail/Saturate.h>

namespace osapi::linux::detail {

info::ContainerMemoryStats readMemoryStats(util::Log* log, const CgroupMounts& mounts,
                                           const std::string& cgroupPath, std::string_view prefix,
                                           const MemoryStatNames& names, std::atomic_flag& statOnce,
                                           std::atomic_flag& currentOnce)
{
    info::ContainerMemoryStats record;
    const auto stat = CgroupParser::keyValues<unsigned long, true>(
        mounts, cgroupPath, cgroup::Controller::memory, "memory.stat",
        {names.cache, names.rss, names.mappedFile, names.inactiveFile}, statOnce, log);
    if (stat) {
        const auto get = [&](const char* key) {
            const auto found = stat->find(key);
            // Null means the key is missing, which differs from a key with the value 0. The
            // pointer leads into `stat` and is good only while that lives.
            return found != stat->end() ? &found->second : nullptr;
        };
        if (const unsigned long* cache = get(names.cache)) {
            record.cache = saturatingBytes(*cache);
        }
        const unsigned long* rss = get(names.rss);
        const unsigned long* mapped = get(names.mappedFile);
        if (rss != nullptr && mapped != nullptr) {
            // An unsigned sum that wraps comes out smaller than its operand: ~0UL + 1 gives 0, so
            // ~0UL is used instead and saturatingBytes cuts it to the largest long. Normally 4096
            // and 8192 give 12288.
            record.rss = saturatingBytes(*rss + *mapped < *rss ? ~0UL : *rss + *mapped);
        }
        if (const unsigned long* inactive = get(names.inactiveFile)) {
            record.inactive_file = saturatingBytes(*inactive);
        }
    } else {
        logDebug(log, "{}: {}", prefix, stat.error());
    }

    // Read even if memory.stat failed, since neither figure depends on the other.
    const auto current = CgroupParser::value<unsigned long>(
        mounts, cgroupPath, cgroup::Controller::memory, names.currentFile, currentOnce, log);
    if (current) {
        record.current = saturatingBytes(*current);
    } else {
        logDebug(log, "{}: {}", prefix, current.error());
    }
    logDebug(log, "{}: {}", prefix, record);
    return record;
}

} // namespace osapi::linux::detail
