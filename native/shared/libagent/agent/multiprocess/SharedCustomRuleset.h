#pragma once

#include <agent/multiprocess/SteadyClock.h>

#include <util/InterprocessMutex.h>
#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct Protocols__Messages__Configuration__Ruleset;

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The custom rule set of a process group: the named object "SharedCustomRuleset", the packed
/// Ruleset message that the companion stores and the workers decode when its revision moves.
class SharedCustomRuleset {
public:
    using Message = Protocols__Messages__Configuration__Ruleset;

    static constexpr std::size_t PACKED_CAPACITY = 131076;
    static constexpr std::size_t MAX_PACKED_SIZE = 0x1ffff;
    /// What decoding one stored rule set may allocate.
    static constexpr std::uint64_t DECODE_LIMIT = 0x40000;

    /// The shared record; `packedLength` 0 means no rule set stored.
    struct S {
        std::int64_t revision = -1;
        std::int32_t lock = 0;
        util::InterprocessMutex writer;
        std::uint8_t packed[PACKED_CAPACITY];
        std::uint64_t packedLength = 0;
    };

    static constexpr const char* OBJECT_NAME = "SharedCustomRuleset";

    /// `log` (may be null) takes the throttled warning about a damaged record.
    explicit SharedCustomRuleset(S* record, util::Log* log = nullptr,
                                 SteadyClock clock = {}) noexcept;

    SharedCustomRuleset(const SharedCustomRuleset&) = delete;
    SharedCustomRuleset& operator=(const SharedCustomRuleset&) = delete;

    bool hasChanged(std::int64_t revision) const noexcept;
    /// False, changing nothing, for a null message or one that packs into more than
    /// MAX_PACKED_SIZE bytes. The revision is the message's sensor revision sum.
    bool store(const Message* message) noexcept;
    /// Decodes the stored message and hands it to `consume` (outside the record's lock); false
    /// when nothing is stored, the stored length is beyond the record, or the bytes do not
    /// decode. Exceptions of `consume` pass on.
    bool read(const std::function<void(const Message&)>& consume) const;

private:
    S* m_record;
    util::Log* m_log;
    SteadyClock m_clock;
    mutable util::LogThrottle m_damaged;
};

} // namespace agent::multiprocess
