#include <osapi/Info.h>

#include <osapi/ReaderRoutines.h>
#include <util/Log.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <string>
#include <vector>

namespace osapi {

util::Result Info::systemFileDescriptors(info::SystemFileDescriptors& out) const
{
    out = {};
    const std::string path = std::string(getProcRoot()) + "sys/fs/file-nr";

    // "allocated free maximum": one short line.
    char line[4096] = {};
    if (!readFirstLine(path.c_str(), line, sizeof line)) {
        return util::Result(fmt::format("Info::systemFileDescriptors: Could not read '{}", path));
    }
    util::Log* log = debugLog(debugbits::FILE_DESCRIPTORS);
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "systemFileDescriptors: from {} got '{}'", path, line);
    }

    std::vector<char*> tokens;
    tokenize(line, " \t\n", tokens);
    if (tokens.size() < 3) {
        return util::Result(
            fmt::format("Info::systemFileDescriptors: '{}' has less than 3 fields to parse", path));
    }
    try {
        const std::uint64_t allocated = std::stoull(tokens[0], nullptr, 10);
        const std::uint64_t free = std::stoull(tokens[1], nullptr, 10);
        out.currentlyUsedDescriptors = allocated - free;
        out.maxAllocatableDescriptors = std::stoull(tokens[2], nullptr, 10);
    } catch (const std::exception& e) {
        return util::Result("Could not parse values from " + path + ". " + e.what());
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "systemFileDescriptors tokens: [{}]: currentlyUsedDescriptors={}, "
                                "maxAllocatableDescriptors={}",
                                fmt::join(tokens, ", "), out.currentlyUsedDescriptors,
                                out.maxAllocatableDescriptors);
    }
    return {};
}

} // namespace osapi
