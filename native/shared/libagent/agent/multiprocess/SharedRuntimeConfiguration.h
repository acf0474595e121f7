#pragma once

#include <agent/multiprocess/SteadyClock.h>

#include <util/InterprocessMutex.h>
#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class SharedMemoryManager;

/// The runtime configuration of a process group: the named object "SharedRuntimeConfiguration"
/// that the companion fills and the workers copy from when its revision moves.
class SharedRuntimeConfiguration {
public:
    static constexpr std::size_t TEXT_CAPACITY = 262148;
    /// The longest text stored; room is left for the terminating NUL.
    static constexpr std::size_t MAX_TEXT_LENGTH = 0x3fffe;

    /// The shared record. `writer` is held through a write section (see RecordLock).
    struct S {
        std::int64_t revision = -1;
        std::int32_t lock = 0;
        util::InterprocessMutex writer;
        char text[TEXT_CAPACITY] = {};
    };

    /// What a worker copies: the two values of its runtime-configuration holder.
    struct Content {
        std::int64_t revision = -1;
        std::string text;
    };

    static constexpr const char* OBJECT_NAME = "SharedRuntimeConfiguration";

    /// `log` (may be null) takes the throttled warning about a record whose text has no end.
    explicit SharedRuntimeConfiguration(S* record, util::Log* log = nullptr,
                                        SteadyClock clock = {}) noexcept;

    SharedRuntimeConfiguration(const SharedRuntimeConfiguration&) = delete;
    SharedRuntimeConfiguration& operator=(const SharedRuntimeConfiguration&) = delete;

    /// True when a value was stored and its revision differs from the one given.
    bool hasChanged(std::int64_t revision) const noexcept;
    /// False, changing nothing, for a null text, a length of 0 or one above MAX_TEXT_LENGTH.
    /// An embedded NUL ends the stored text; the revision is stored whole.
    bool store(std::int64_t revision, const char* text, std::size_t length) noexcept;
    /// Copies revision and text. False, leaving the target alone, when nothing is stored or
    /// the record is damaged (its text has no end within the record). Throws std::bad_alloc.
    bool read(Content& target) const;

private:
    S* m_record;
    util::Log* m_log;
    SteadyClock m_clock;
    mutable util::LogThrottle m_damaged;
};

} // namespace agent::multiprocess
