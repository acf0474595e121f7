#pragma once

// The real-user-monitoring values the server adjusts often: per web and per mobile application
// the adaptive visit percentage, per application and tenant-wide the sampling of resource
// captures. The document is rebuilt whole on every change and may be large, so every map and
// text of the model comes from one monotonic memory resource that the next rebuild releases at
// once: building allocates from the process's memory only in blocks and frees nothing until
// then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>

namespace agent::configuration {

/// What a percentage or sampling value is until the document says otherwise.
inline constexpr std::int32_t VOLATILE_SETTINGS_DEFAULT_VALUE = 100000;

/// Sampling per key, in thousandths of a percent.
using SamplingMap = std::pmr::map<std::pmr::string, std::int32_t, std::less<>>;

/// One web application's volatile settings; its memory is the model's.
struct VolatileAppSettings {
    using allocator_type = std::pmr::polymorphic_allocator<std::byte>;

    explicit VolatileAppSettings(const allocator_type& allocator)
        : resourceCaptureSamplingMilliperc(allocator)
    {
    }
    VolatileAppSettings(const VolatileAppSettings& other, const allocator_type& allocator)
        : adaptiveVisitPercentage(other.adaptiveVisitPercentage),
          resourceCaptureSamplingMilliperc(other.resourceCaptureSamplingMilliperc, allocator)
    {
    }

    std::int32_t adaptiveVisitPercentage = VOLATILE_SETTINGS_DEFAULT_VALUE;
    SamplingMap resourceCaptureSamplingMilliperc;
};

/// Resource-capture sampling with the value of keys it does not list.
struct ResourceCaptureSettings {
    using allocator_type = std::pmr::polymorphic_allocator<std::byte>;

    explicit ResourceCaptureSettings(const allocator_type& allocator) : samplingMilliperc(allocator)
    {
    }

    SamplingMap samplingMilliperc;
    /// No key of the document sets it.
    std::int32_t defaultValue = VOLATILE_SETTINGS_DEFAULT_VALUE;
};

/// The volatile-settings model. Not thread-safe (nor is its memory): used under its holder's
/// lock only. Neither copied nor moved: its maps point at its own memory.
class UemVolatileSettingsModel {
public:
    /// The size of the memory's first block; further blocks grow from it.
    static constexpr std::size_t INITIAL_BLOCK_SIZE = 1024;

    /// Empty, its memory taken from upstream (the process's default memory resource unless
    /// given).
    explicit UemVolatileSettingsModel(
        std::pmr::memory_resource* upstream = std::pmr::get_default_resource());
    UemVolatileSettingsModel(const UemVolatileSettingsModel&) = delete;
    UemVolatileSettingsModel& operator=(const UemVolatileSettingsModel&) = delete;

    /// Empties every map, gives all memory back upstream at once and restores the defaults.
    void reset();

    /// First: the maps below allocate from it and must go before it does.
    std::pmr::monotonic_buffer_resource memory;
    /// By application id, from "applicationConfigurations".
    std::pmr::map<std::pmr::string, VolatileAppSettings, std::less<>> applications;
    /// Adaptive visit percentage by mobile application id, from "mobileRUMConfigs".
    std::pmr::map<std::pmr::string, std::int32_t, std::less<>> mobileApplications;
    /// From "resourceCaptureConfiguration".
    ResourceCaptureSettings resourceCapture;
    /// A second record that no key of the document fills; it keeps its reset value for the
    /// model's consumers.
    ResourceCaptureSettings additionalResourceCapture;
};

/// Parses the JSON text and rebuilds the model from it. A text that does not parse throws
/// rapidjsonutil::Error and leaves the model as it was. Otherwise the model starts afresh and
/// the extraction stops silently at the first member of the wrong type, keeping what was
/// filled before it (an entry just inserted with its default included). Only exhausted memory
/// throws after the parse. The caller holds the model's lock.
void rebuildVolatileSettings(std::string_view json, UemVolatileSettingsModel& model);

} // namespace agent::configuration
