#pragma once

#include <agent/multiprocess/SharedChecksumBufferSyncManager.h>

#include <basics/string/EncodedString.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace agent::multiprocess {

/// The companion publishes the agent's resource attributes; every worker attaches them to its
/// sub-paths. Four strings per attribute: key, its CCSID in decimal, value, its CCSID.
class SubPathResourceAttributesSyncManager final
    : public SharedChecksumBufferSyncManager<sharedtypes::SubPathResourceAttributesName, 16384> {
public:
    using SharedSubPathResourceAttributesNameTag = sharedtypes::SubPathResourceAttributesName;
    using Attribute = std::pair<basics::string::EncodedString, basics::string::EncodedString>;

    using SharedChecksumBufferSyncManager::SharedChecksumBufferSyncManager;

    /// Ticks between writes for the agent's periodic-task interval: six intervals, at least one.
    static std::int32_t writeEveryTicksFor(std::int64_t periodicTaskIntervalMs) noexcept;
    /// The strings of the agent's identification attributes, and whether there are any.
    static std::pair<bool, std::vector<std::string>> attributeStrings(IAgentModule& agent);

    /// Companion side: writes the agent's attributes every six periodic-task intervals.
    void initCompanion(IAgentModule* agent);
    using SharedChecksumBufferSyncManager::initWorker;

    /// Worker side: the attributes, parsed again only when the buffer's checksum moved. Empty
    /// when neither side was initialised.
    std::vector<Attribute> getSubPathResourceAttributes();

private:
    std::vector<Attribute> attributes;
};

} // namespace agent::multiprocess
