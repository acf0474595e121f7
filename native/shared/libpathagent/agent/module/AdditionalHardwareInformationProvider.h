#pragma once

// The hardware part of the OS information message (its additionalSystemInfo key-values):
// memory size, architecture, system and board identity and per-processor facts. The hardware is
// read once (again at every build only when asked) and the entries are kept in an allocator of
// the provider's own, so that they never depend on the allocator of the build that read them;
// each message gets copies.

#include <agent/module/KeyValueFactory.h>
#include <osapi/info/Hardware.h>

#include <topology/OsiInformation.pb-c.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace osapi {
class Info;
} // namespace osapi

namespace util {
class Log;
} // namespace util

namespace agent::module {

class AdditionalHardwareInformationProvider {
public:
    /// Bytes of key and value text that the processor entries may take together.
    static constexpr std::size_t PROCESSOR_SIZE_LIMIT = 30464;
    /// The limit of the provider's own allocator: room for the capped entries many times over.
    static constexpr std::uint64_t CACHE_ALLOCATOR_SIZE = 4 << 20;
    /// The throttle of the cap's line.
    static constexpr std::int64_t CAP_LOG_INTERVAL_NANOS = 24LL * 3600 * 1000000000;

    AdditionalHardwareInformationProvider();
    virtual ~AdditionalHardwareInformationProvider();
    AdditionalHardwareInformationProvider(const AdditionalHardwareInformationProvider&) = delete;
    AdditionalHardwareInformationProvider&
    operator=(const AdditionalHardwareInformationProvider&) = delete;

    /// Reads the hardware when it was not read yet or `everyCall` is set, then appends a copy of
    /// every cached entry, in order, to the message's additionalSystemInfo from `allocator` (the
    /// message's). OutOfMessageBuffersException when a copy gets no memory; the entries copied
    /// before it stay in the message. Lines go to `log` only (null: none).
    void addTo(Topology__OsiInformation& message, const osapi::Info& info,
               const osapi::info::ProcessorSources& sources, util::Log* log,
               communication::MessageAllocator& allocator, bool everyCall);

    /// Builds a new entry list from the hardware record; on success it replaces the cached one.
    /// A failed hardware read keeps the cached list as it was.
    virtual void createOsiInformationAdditionalHardwareInformation(
        const osapi::Info& info, const osapi::info::ProcessorSources& sources, util::Log* log);

    bool isComputed() const noexcept { return m_computed; }
    std::size_t cachedEntryCount() const noexcept { return m_entries.size(); }

private:
    bool m_computed = false;
    // Declared before the entries, so that it outlives them.
    std::unique_ptr<communication::MessageAllocator> m_allocator;
    std::vector<KeyValueFactory::KeyValuePointer> m_entries;
};

} // namespace agent::module
