#include <agent/configuration/UemVolatileSettingsModel.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace agent::configuration {

namespace {

std::string_view nameOf(const rapidjson::Value::Member& member) noexcept
{
    return {member.name.GetString(), member.name.GetStringLength()};
}

/// The entry of the key, inserted with the default first when the map lacks it; the key is
/// copied into the map's memory only then.
template <class Map>
typename Map::mapped_type& volatileEntryOf(Map& map, std::string_view key)
{
    auto found = map.find(key);
    if (found == map.end()) {
        if constexpr (std::is_same_v<typename Map::mapped_type, std::int32_t>) {
            found = map.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(VOLATILE_SETTINGS_DEFAULT_VALUE))
                        .first;
        } else {
            found = map.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple())
                        .first;
        }
    }
    return found->second;
}

/// Every member an integer, in document order; a name met twice keeps the later value.
void mergeSampling(const rapidjsonutil::Extractor& object, SamplingMap& map)
{
    for (const auto& member : object.getObject()) {
        std::int32_t& value = volatileEntryOf(map, nameOf(member));
        value = object.withValue(member.value).getInt();
    }
}

/// The member when present and not null.
std::optional<rapidjsonutil::Extractor> presentMember(const rapidjsonutil::Extractor& object,
                                                      std::string_view name)
{
    std::optional<rapidjsonutil::Extractor> member = object.find(name);
    if (member.has_value() && member->isNull()) {
        member.reset();
    }
    return member;
}

/// A sampling object when present and an object; anything else is passed over.
void mergeSamplingMember(const rapidjsonutil::Extractor& object, SamplingMap& map)
{
    if (const auto sampling = presentMember(object, "resourceCaptureSamplingMilliperc");
        sampling.has_value() && sampling->isObject()) {
        mergeSampling(*sampling, map);
    }
}

void readAdaptiveVisitPercentage(const rapidjsonutil::Extractor& object, std::int32_t& target)
{
    if (const auto percentage = presentMember(object, "adaptiveVisitPercentage")) {
        target = percentage->getInt();
    }
}

/// Fills the model in document order; the first value of the wrong type throws
/// rapidjsonutil::Error and leaves what was filled.
void extractVolatileSettings(const rapidjsonutil::Extractor& root, UemVolatileSettingsModel& model)
{
    if (const auto applications = presentMember(root, "applicationConfigurations")) {
        for (const auto& member : applications->getObject()) {
            VolatileAppSettings& entry = volatileEntryOf(model.applications, nameOf(member));
            const rapidjsonutil::Extractor settings = applications->withValue(member.value);
            readAdaptiveVisitPercentage(settings, entry.adaptiveVisitPercentage);
            mergeSamplingMember(settings, entry.resourceCaptureSamplingMilliperc);
        }
    }
    if (const auto mobile = presentMember(root, "mobileRUMConfigs")) {
        for (const auto& member : mobile->getObject()) {
            std::int32_t& percentage = volatileEntryOf(model.mobileApplications, nameOf(member));
            readAdaptiveVisitPercentage(mobile->withValue(member.value), percentage);
        }
    }
    if (const auto capture = root.find("resourceCaptureConfiguration")) {
        mergeSamplingMember(*capture, model.resourceCapture.samplingMilliperc);
    }
}

} // namespace

UemVolatileSettingsModel::UemVolatileSettingsModel(std::pmr::memory_resource* upstream)
    : memory(INITIAL_BLOCK_SIZE, upstream), applications(&memory), mobileApplications(&memory),
      resourceCapture(&memory), additionalResourceCapture(&memory)
{
}

void UemVolatileSettingsModel::reset()
{
    // The nodes go first: releasing the memory under them would leave the maps dangling.
    applications.clear();
    mobileApplications.clear();
    resourceCapture.samplingMilliperc.clear();
    additionalResourceCapture.samplingMilliperc.clear();
    memory.release();
    resourceCapture.defaultValue = VOLATILE_SETTINGS_DEFAULT_VALUE;
    additionalResourceCapture.defaultValue = VOLATILE_SETTINGS_DEFAULT_VALUE;
}

void rebuildVolatileSettings(std::string_view json, UemVolatileSettingsModel& model)
{
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, json);
    model.reset();
    try {
        extractVolatileSettings(rapidjsonutil::Extractor(document), model);
    } catch (const rapidjsonutil::Error&) {
        // A member of the wrong type ends the extraction; what came before it stays.
    }
}

} // namespace agent::configuration
