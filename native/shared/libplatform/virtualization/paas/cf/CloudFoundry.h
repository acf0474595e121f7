#pragma once

// A Cloud Foundry application instance, as the platform describes it in VCAP_APPLICATION (the
// application, its space and organization, the instance index, the limits) and VCAP_SERVICES
// (the bound services). Every reader parses the environment afresh and keeps no state.

#include <virtualization/paas/cf/KeyValuePairs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::paas::cf {

/// Members that are missing or null in VCAP_APPLICATION have no value; a member of another
/// type than text gives an empty text.
struct CloudFoundryData {
    std::optional<std::string> spaceName;
    std::optional<std::string> applicationName;
    std::optional<std::string> verbatimSpaceId;
    std::optional<std::string> verbatimAppId;
    /// The integer "instance_index" as decimal text.
    std::optional<std::string> instanceIndex;
    std::optional<std::string> organizationName;
    std::optional<std::string> organizationId;
};

/// The application data (copied) with the ids derived from it (MurmurHash64A).
struct CloudFoundryAppInstance : CloudFoundryData {
    std::uint64_t instanceId = 0;
    std::uint64_t applicationId = 0;
    std::uint64_t spaceId = 0;
};

/// The seed of every id where no other is given.
inline constexpr std::uint64_t ID_SEED = 0xE17A1465;

/// VCAP_APPLICATION is set, whatever its value.
bool isCloudFoundry();

/// util::BaseException "Could not read VCAP_APPLICATION" when unset, "Could not parse
/// VCAP_APPLICATION" when it holds no JSON object; rapidjsonutil::Error when "instance_index"
/// is present but no integer. The debug log is not used.
CloudFoundryData getCloudFoundryData(const util::DebugLog* debugLog);

/// spaceId = hash(space id), applicationId = hash(application name, seed spaceId), instanceId =
/// hash(app id, seed hash(instance index) or the default seed). util::BaseException
/// "cf::makeIds … is required" without the space id, the app id or the application name.
CloudFoundryAppInstance calcCloudFoundryAppInstance(const char* applicationName,
                                                    const CloudFoundryData& data);

/// Adds the "tag:" credentials of the bound "vostrelan" services as labels and their
/// "meta-data:" credentials as annotations (prefix removed). Nothing when VCAP_SERVICES is
/// unset or empty; JsonException for content of the wrong shape.
void getLabelsAndAnnotations(KeyValuePairs& labels, KeyValuePairs& annotations);

/// "limits"."mem" of VCAP_APPLICATION (a double cut toward zero), 0 when any of it is missing
/// or not a number; rapidjsonutil::Error when the root or "limits" is no object.
std::int64_t getMemoryLimit();

/// "application_name" of VCAP_APPLICATION, empty when unset, unparsable, missing or null;
/// rapidjsonutil::Error when the root is no object.
std::string getApplicationName();

} // namespace virtualization::paas::cf
