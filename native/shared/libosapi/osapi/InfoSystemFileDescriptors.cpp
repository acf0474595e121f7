/*
 * Reads the kernel's one-line file handle summary below the proc root and turns it into a used
 * count and a maximum. The line is read, split at white space and converted field by field, and a
 * step that fails returns an error with a message. The used count isn't in the file but is the
 * difference of the first two fields.
 */
#include <osapi/Info.h>

#include <osapi/ReaderRoutines.h>
#include <util/Log.h>

#include <basics/string/Unsigned.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <exception>
#include <stdexcept>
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
    // Guards the accesses to tokens[0] to tokens[2] below; further fields are ignored.
    if (tokens.size() < 3) {
        return util::Result(
            fmt::format("Info::systemFileDescriptors: '{}' has less than 3 fields to parse", path));
    }
    // A count is all digits: std::stoull alone would read "-1" as 2^64 - 1 and "5x" as 5,
    // and more free than allocated handles would wrap the used count around.
    const auto count = [](const char* token) {
        const std::string_view text(token);
        std::size_t used = 0;
        const std::uint64_t value = basics::toUnsigned(text, &used);
        if (used != text.size()) {
            throw std::invalid_argument("stoull");
        }
        return value;
    };
    // The throw in count ends in the catch below and becomes an ordinary error result, so a
    // malformed field doesn't reach the caller as an exception.
    try {
        const std::uint64_t allocated = count(tokens[0]);
        const std::uint64_t free = count(tokens[1]);
        if (free > allocated) {
            return util::Result(fmt::format(
                "Info::systemFileDescriptors: '{}' has more free than allocated descriptors",
                path));
        }
        // For the line "1952 32 500000" this stores 1952 - 32 = 1920.
        out.currentlyUsedDescriptors = allocated - free;
        // A bad third field returns an error after the used count was stored, so out is complete
        // only on success.
        out.maxAllocatableDescriptors = count(tokens[2]);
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
