#pragma once

// Whether the process runs on a Google Compute Engine instance, and the instance's record from
// the metadata server. Keeps no state; every call asks the server afresh.

#include <virtualization/cloud/CloudData.h>
#include <virtualization/cloud/gce/GceMetadata.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class DebugLog;
class Log;
} // namespace util

namespace virtualization::cloud::gce {

/// GOOGLE_COMPUTE_ENGINE with the record when the instance id was read; UNKNOWN otherwise
/// (with the record when it was read without an id).
CLOUD_DATA detectGce(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                     std::chrono::milliseconds timeout);
/// Nothing when the instance id cannot be read, a request fails in transport or the tags are no
/// JSON array; a refused single item only leaves its field or list empty.
std::optional<GceMetadata> getGceMetadata(const std::atomic_bool& abort,
                                          const util::DebugLog* debugLog,
                                          std::chrono::milliseconds timeout);
/// Replaces the lists with the instance's tags and known attributes. False when the metadata
/// server's host does not resolve; other failures throw.
bool getTagsAndAttributes(const std::atomic_bool& abort, util::Log* log,
                          std::vector<std::string>& tags,
                          std::map<std::string, std::string>& attributes);
/// The tags of a JSON array text (a non-string element gives an empty tag); nothing for any
/// other text.
std::optional<std::vector<std::string>> parseTags(const std::string& text);
/// One of the eleven instance attributes the detection reads (App Engine and cluster keys).
bool isKnownAttribute(std::string_view key);
/// "//<Compute Engine API>/projects/<project>/zones/<zone>/instances/<name>", or empty unless
/// all three are given.
std::string buildFullResourceName(const std::string& projectId, const std::string& zone,
                                  const std::string& instanceName);

} // namespace virtualization::cloud::gce
