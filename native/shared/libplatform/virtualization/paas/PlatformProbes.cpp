/*
 * Answers two platform questions from the local system alone, one through the process-grouping
 * library and one from a control-group file.
 */
#include <virtualization/paas/PlatformProbes.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/Numbers.h>
#include <virtualization/detail/SmallFile.h>

#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <optional>
#include <string>

namespace virtualization::paas {

bool isHeroku()
{
    return processgroupid_isHeroku();
}

std::int64_t getCgroupMemoryLimitMiB()
{
    // The file holds one number and a newline.
    const std::optional<std::string> text = virtualization::detail::readSmallFile(
        PlatformEndpoints::current().file("/sys/fs/cgroup/memory/memory.limit_in_bytes"), 4096);
    if (!text) {
        return 0;
    }
    const std::optional<std::int64_t> bytes =
        virtualization::detail::parseSignedPrefix<std::int64_t>(*text);
    // "536870912" and a newline give 512. The division truncates toward zero, so a value below 1
    // MiB, and also -1, reads as 0.
    return bytes ? *bytes / 1048576 : 0;
}

} // namespace virtualization::paas
