#include <agent/multiprocess/SubPathResourceAttributesSyncManager.h>

#include <agent/Configuration.h>
#include <resourceattributes/ResourceAttributeStorage.h>

#include <charconv>

namespace agent::multiprocess {

namespace subpathattributes {

constexpr std::uint16_t UTF8 = 1209;

/// Decimal digits only, at least one, at most 65,535.
std::optional<std::uint16_t> parseCcsid(std::string_view text) noexcept
{
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned int>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace subpathattributes

std::int32_t
SubPathResourceAttributesSyncManager::writeEveryTicksFor(std::int64_t periodicTaskIntervalMs) noexcept
{
    const std::int64_t sixIntervals = periodicTaskIntervalMs * 6;
    return sixIntervals <= 1999 ? 1 : static_cast<std::int32_t>(sixIntervals / 1000);
}

std::pair<bool, std::vector<std::string>>
SubPathResourceAttributesSyncManager::attributeStrings(IAgentModule& agent)
{
    std::vector<std::string> strings;
    const ::resourceattributes::ResourceAttributeStorage* storage =
        agent.getIdentificationAttributeStorage();
    if (storage != nullptr) {
        const std::string utf8 = std::to_string(subpathattributes::UTF8);
        for (const auto& record : *storage) {
            strings.push_back(record.key);
            strings.push_back(utf8);
            strings.push_back(record.value);
            strings.push_back(utf8);
        }
    }
    return {!strings.empty(), std::move(strings)};
}

void SubPathResourceAttributesSyncManager::initCompanion(IAgentModule* agentModule)
{
    Options options;
    const Configuration* configuration = agentModule->getConfiguration();
    const std::int64_t intervalMs =
        configuration != nullptr ? configuration->periodicTaskIntervalMs.count() : 10000;
    options.writeEveryTicks = std::make_shared<std::int32_t>(writeEveryTicksFor(intervalMs));
    options.runImmediately = true;
    SharedChecksumBufferSyncManager::initCompanion(
        agentModule, [agentModule] { return attributeStrings(*agentModule); }, options);
}

std::vector<SubPathResourceAttributesSyncManager::Attribute>
SubPathResourceAttributesSyncManager::getSubPathResourceAttributes()
{
    if (agent == nullptr) {
        return {};
    }
    if (running.load() && buffer != nullptr) {
        util::Log* log = agent->getLog();
        std::size_t stringCount = 0;
        std::size_t badGroups = 0;
        std::vector<Attribute> parsed;
        const std::optional<StoreReadStatus> status =
            readIfChanged([&](const std::vector<std::string_view>& strings) {
                stringCount = strings.size();
                for (std::size_t i = 0; i + 4 <= strings.size(); i += 4) {
                    const auto keyCcsid = subpathattributes::parseCcsid(strings[i + 1]);
                    const auto valueCcsid = subpathattributes::parseCcsid(strings[i + 3]);
                    if (!keyCcsid || !valueCcsid) {
                        ++badGroups;
                        continue;
                    }
                    parsed.emplace_back(
                        basics::string::EncodedString(std::string(strings[i]), *keyCcsid),
                        basics::string::EncodedString(std::string(strings[i + 2]), *valueCcsid));
                }
            });
        if (status.has_value()) {
            // Logged after the read lock is gone.
            const bool warn = util::Log::isLoggable(log, util::Log::LEVEL_WARNING);
            if (warn && stringCount % 4 != 0) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "Shared SubPath resource attributes payload has an "
                                        "invalid tuple count ({}).",
                                        stringCount);
            }
            for (std::size_t i = 0; warn && i < badGroups; ++i) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "Failed to parse SubPath resource attribute CCSID tuple "
                                        "in shared memory.");
            }
            if (warn && *status != StoreReadStatus::AllRead) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "{} Failed to read all from shared memory. Status: {}",
                                        SharedSubPathResourceAttributesNameTag::NAME,
                                        toString(*status));
            }
            attributes = std::move(parsed);
        }
    }
    return attributes;
}

} // namespace agent::multiprocess
