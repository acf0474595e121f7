#pragma once

// The description of a new path that startPath logs under the path debug switches, and the
// names of sensor ids that this and other debug lines show. Support tooling reads these lines:
// the forms must not change.

#include <correlation/Handles.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace correlation {

class Correlation;
class Link;

namespace logging {

/// "<name>,<id>"; ids without a name are "INVALID".
std::string getSensorIdString(std::int32_t sensorId);
/// The name and number of a link sensor's technology, which is its sensor id: as
/// getSensorIdString.
std::string getTechnologyTypeString(std::int32_t technologyType);
/// Whether the sensor id has a name (any other id is no sensor the agent knows).
bool isNamedSensorId(std::int32_t sensorId) noexcept;
/// The number of named sensor ids.
std::size_t getSensorNameCount() noexcept;

/// "lnk", "ext", "prov", "lnktid" for the server-id sources 1 to 4, else "unknown".
const char* getServerIdSourceName(std::uint8_t source) noexcept;

/// The text of a link: its sampling text ("IGNORED", "EXP=<n>") joined by a blank to its debug
/// text, or the debug text alone when it has no sampling text.
std::string getLinkString(const Link& link);

/// The parts present, each followed by a blank: "serverId(..) tagId(..) PathInfo(..) ..."; empty
/// when the data has no content.
std::string getExternalPathDataString(const ExternalPathData& data);

/// "ZQ_ONLY", "ZQ_AND_TC", "TC_ONLY" for the tagging modes 0 to 2, else "INVALID".
const char* getTaggingModeName(std::int32_t mode) noexcept;

/// "Parameters(FeatureControl(DB=.., ...), ThreadId=.., ThreadName='..', TaggingMode=..)".
std::string getOptionalPathDataString(const OptionalPathData& data);

} // namespace logging

/// What the path start knows of a new path when it describes it.
struct PathDebugFacts {
    /// The sub-path's "tagId(..) TraceId(..)" text.
    std::string tagAndTraceId;
    /// The path's TraceId, when it has one.
    std::optional<std::array<std::uint8_t, 16>> traceId;
    std::int32_t sensorId = 0;
    std::int32_t serverId = 0;
    std::uint8_t serverIdSource = 0;
    std::int32_t pathInfo = -1;
    /// The start time on the agent clock, nanoseconds since the epoch.
    std::int64_t startNanos = 0;
    bool subPathSampled = false;
    /// The text (logging::getLinkString) of the path's foreign link, when it has one.
    std::optional<std::string> foreignLinkText;

    /// The link the start resolved: its text (logging::getLinkString) and whether it says the
    /// path is a root.
    struct ResolvedLink {
        std::string text;
        bool root = false;
    };
    std::optional<ResolvedLink> link;
    /// The link handle given to startPath.
    HLink linkHandle = INVALID_LINK;
    bool orphaned = false;
    /// The start time argument of startPath (-1 = now).
    std::int64_t startTimeArgument = -1;
    /// The start's external data and its optional data, when given.
    const ExternalPathData* external = nullptr;
    const OptionalPathData* optional = nullptr;
};

/// The first line and the continuation (maybe empty) of the path's description, or nothing when
/// none of the path, tagging or (for external data with content) sub-path-context debug
/// switches asks for it.
std::optional<std::pair<std::string, std::string>>
buildPathDebugText(const Correlation& correlation, const PathDebugFacts& facts);

/// Logs a built description at debug level under the path's handle.
void logPathDebugText(Correlation& correlation, HTrelline handle,
                      const std::pair<std::string, std::string>& text);

} // namespace correlation
