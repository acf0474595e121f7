#include <agent/module/AdditionalHardwareInformationProvider.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <osapi/Info.h>
#include <util/Log.h>
#include <util/LogThrottle.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent::module {

namespace {

using communication::MessageBase;
using communication::UnpackedMessagePointer;
using Entries = std::vector<KeyValueFactory::KeyValuePointer>;

constexpr const char* FUNCTION = "createOsiInformationAdditionalHardwareInformation";

/// The key with its first '_' replaced by "[index]".
std::string indexedKey(std::string_view key, std::size_t index)
{
    const std::size_t at = key.find('_');
    if (at == std::string_view::npos) {
        return std::string(key);
    }
    return fmt::format("{}[{}]{}", key.substr(0, at), index, key.substr(at + 1));
}

/// Adds entries to a list in one allocator, with their debug lines.
class EntryList {
public:
    EntryList(communication::MessageAllocator& allocator, util::Log* log)
        : m_factory(allocator), m_log(log)
    {
    }

    void addText(const std::string& key, std::string_view value)
    {
        if (value.empty()) {
            debug("{}: key '{}': arg is empty, not adding", FUNCTION, key);
            return;
        }
        debug("{}: key '{}': adding '{}'", FUNCTION, key, value);
        m_entries.push_back(m_factory.create(key, value));
    }

    void addNumber(const std::string& key, std::int64_t value)
    {
        debug("{}: key '{}': adding '{}'", FUNCTION, key, value);
        m_entries.push_back(m_factory.create(key, value));
    }

    Entries take() { return std::move(m_entries); }

private:
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args)
    {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, format,
                                    std::forward<Args>(args)...);
        }
    }

    KeyValueFactory m_factory;
    util::Log* m_log;
    Entries m_entries;
};

/// The processor's numeric entries that will be added, in order.
std::vector<std::pair<const char*, std::int64_t>> numbersOf(const osapi::info::Processor& p)
{
    std::vector<std::pair<const char*, std::int64_t>> out;
    if (p.physicalCores) {
        out.emplace_back("system.processor_.cores.physical", *p.physicalCores);
    }
    if (p.virtualCores) {
        out.emplace_back("system.processor_.cores.virtual", *p.virtualCores);
    }
    if (p.maxFrequency) {
        out.emplace_back("system.processor_.frequency.max",
                         static_cast<std::int64_t>(*p.maxFrequency));
    }
    if (p.minFrequency) {
        out.emplace_back("system.processor_.frequency.min",
                         static_cast<std::int64_t>(*p.minFrequency));
    }
    if (p.cacheL1 != 0) {
        out.emplace_back("system.processor_.cache.l1.size", static_cast<std::int64_t>(p.cacheL1));
    }
    if (p.cacheL2 != 0) {
        out.emplace_back("system.processor_.cache.l2.size", static_cast<std::int64_t>(p.cacheL2));
    }
    if (p.cacheL3 != 0) {
        out.emplace_back("system.processor_.cache.l3.size", static_cast<std::int64_t>(p.cacheL3));
    }
    return out;
}

std::size_t processorSize(const osapi::info::Processor& p, std::size_t index)
{
    std::size_t size = 0;
    const std::pair<const char*, const std::string*> texts[] = {
        {"system.processor_.id", &p.id},
        {"system.processor_.vendor", &p.vendor},
        {"system.processor_.model", &p.model}};
    for (const auto& [key, text] : texts) {
        size += indexedKey(key, index).size() + text->size() + 1;
    }
    for (const auto& [key, value] : numbersOf(p)) {
        size += indexedKey(key, index).size() + fmt::formatted_size("{}", value) + 1;
    }
    return size;
}

util::LogThrottle& capThrottle()
{
    static thread_local util::LogThrottle throttle(
        AdditionalHardwareInformationProvider::CAP_LOG_INTERVAL_NANOS);
    return throttle;
}

} // namespace

AdditionalHardwareInformationProvider::AdditionalHardwareInformationProvider()
    : m_allocator(std::make_unique<communication::MessageAllocator>(CACHE_ALLOCATOR_SIZE))
{
}

AdditionalHardwareInformationProvider::~AdditionalHardwareInformationProvider()
{
    m_entries.clear();
}

void AdditionalHardwareInformationProvider::addTo(Topology__OsiInformation& message,
                                                  const osapi::Info& info,
                                                  const osapi::info::ProcessorSources& sources,
                                                  util::Log* log,
                                                  communication::MessageAllocator& allocator,
                                                  bool everyCall)
{
    if (!m_computed || everyCall) {
        m_computed = true;
        createOsiInformationAdditionalHardwareInformation(info, sources, log);
    }
    for (const KeyValueFactory::KeyValuePointer& entry : m_entries) {
        UnpackedMessagePointer<Protocols__Messages__KeyValue> copy(
            MessageBase::copy(*entry, allocator));
        MessageBase::appendRepeated(allocator, message.additionalsysteminfo,
                                    message.n_additionalsysteminfo, copy,
                                    communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
}

void AdditionalHardwareInformationProvider::createOsiInformationAdditionalHardwareInformation(
    const osapi::Info& info, const osapi::info::ProcessorSources& sources, util::Log* log)
{
    EntryList list(*m_allocator, log);
    const std::int64_t memory = info.immutableSystemMemoryPhysicalTotal().get();
    if (memory != 0) {
        list.addNumber("system.memory.size", memory);
    }
    list.addText("system.architecture", "x86");

    osapi::info::Hardware hardware;
    const util::Result read = info.systemHardware(hardware, sources);
    if (read.isError()) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "{}: Could not get hardware information: {}", FUNCTION,
                                    read.toString());
        }
        return;
    }
    list.addText("system.vendor", hardware.systemVendor);
    list.addText("system.serial", hardware.productSerial);
    list.addText("system.model", hardware.productName);
    list.addText("system.board.serial", hardware.boardSerial);
    list.addText("system.board.vendor", hardware.boardVendor);

    const std::size_t count = hardware.processors.size();
    std::size_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const osapi::info::Processor& p = hardware.processors[i];
        sum += processorSize(p, i);
        if (sum > PROCESSOR_SIZE_LIMIT) {
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO) && capThrottle().shouldLog()) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "{}: processor information size ({}) exceeds limit of {} "
                                        "bytes, dropping {}/{} processors",
                                        FUNCTION, sum, PROCESSOR_SIZE_LIMIT, count - i, count);
            }
            break;
        }
        list.addText(indexedKey("system.processor_.id", i), p.id);
        list.addText(indexedKey("system.processor_.vendor", i), p.vendor);
        list.addText(indexedKey("system.processor_.model", i), p.model);
        for (const auto& [key, value] : numbersOf(p)) {
            list.addNumber(indexedKey(key, i), value);
        }
    }
    // The old entries go back to the provider's allocator here.
    m_entries = list.take();
}

} // namespace agent::module
