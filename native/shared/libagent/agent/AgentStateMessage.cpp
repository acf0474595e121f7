/*
 * Builds the container memory block of an agent state event from two readings, each of which may
 * have failed on its own. Failures are reported first, through process-wide flags that let each
 * kind of line out once. Then a block is taken from the allocator, filled with the figures that
 * are above zero, and hung on the event as the last step. An absent figure stays unmarked, so the
 * reader can tell unknown from measured.
 */
#include <agent/AgentStateMessage.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/Log.h>

#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/Memory.pb-c.h>

#include <atomic>
#include <cstdint>

namespace agent {

namespace detail::containermemory {

using MemoryRecord = communication::Message<Protocols__Messages__Configuration__Memory,
                                            protocols__messages__configuration__memory__init>;

constexpr const char* ENRICH_NAME = "agent::AgentStateMessage::enrichByContainerMemory";

/// Whether the line may be written now: info level on and the flag not yet used up.
bool firstTimeAtInfo(util::Log* log, std::atomic<bool>& used)
{
    // The level is tested first so that a call made with info off does not use up the flag. The
    // exchange lets just one of several concurrent callers see false.
    return util::Log::isLoggable(log, util::Log::LEVEL_INFO) && !used.exchange(true);
}

// One flag per kind of failure: a line saying both readings failed does not silence a later line
// about just one of them.
std::atomic<bool> g_bothFailedLogged{false};
std::atomic<bool> g_statsFailedLogged{false};
std::atomic<bool> g_limitsFailedLogged{false};

// Negative values become 0, which the caller leaves out. A plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t bytes(osapi::Bytes value)
{
    return value.get() > 0 ? static_cast<std::uint64_t>(value.get()) : 0;
}

} // namespace detail::containermemory

void AgentStateMessage::enrichByContainerMemory(
    util::Log* log, Protocols__Messages__Configuration__AgentState& event,
    communication::MessageAllocator& allocator, const Limits& limits, const Stats& stats)
{
    namespace cm = detail::containermemory;
    if (!stats) {
        if (!limits) {
            if (cm::firstTimeAtInfo(log, cm::g_bothFailedLogged)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "{}: Could not retrieve memory usage and limit. Usage: {}; "
                                        "Limit: {}",
                                        cm::ENRICH_NAME, stats.error(), limits.error());
            }
            return;
        }
        if (cm::firstTimeAtInfo(log, cm::g_statsFailedLogged)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "{}: Could not retrieve memory usage: {}", cm::ENRICH_NAME,
                                    stats.error());
        }
    }
    if (!limits && cm::firstTimeAtInfo(log, cm::g_limitsFailedLogged)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "{}: Could not retrieve memory limit: {}", cm::ENRICH_NAME,
                                limits.error());
    }
    Protocols__Messages__Configuration__Memory* memory = cm::MemoryRecord::create(allocator);
    if (limits && cm::bytes(limits->max) != 0) {
        memory->has_limitinbytes = true;
        memory->limitinbytes = cm::bytes(limits->max);
    }
    if (stats) {
        const std::uint64_t current = cm::bytes(stats->current);
        const std::uint64_t inactive = cm::bytes(stats->inactive_file);
        if (current != 0) {
            memory->has_usageinbytes = true;
            memory->usageinbytes = current;
        }
        // The strict comparison keeps the unsigned subtraction from wrapping: 500 current and 200
        // inactive give 300, while 200 and 200 leave the field unset.
        if (current > inactive) {
            memory->has_workingsetinbytes = true;
            memory->workingsetinbytes = current - inactive;
        }
        if (cm::bytes(stats->peak_job_memory_used) != 0) {
            memory->has_peakjobmemoryusedinbytes = true;
            memory->peakjobmemoryusedinbytes = cm::bytes(stats->peak_job_memory_used);
        }
    }
    event.containermemory = memory;
}

} // namespace agent
