#pragma once

// The disk cache of the cluster runtime information and the filling of a record from a
// response. The cache file "clusterRuntimeInfo" holds one ClusterRuntimeInfoResponse in wire
// form with revision 0, the cluster id and the SERVER entities only, so that a restarted
// process knows its cluster before the server has answered.

#include <agent/configuration/ClusterRuntimeInfoConfig.h>

#include <string>

struct Protocols__Messages__Shared__ClusterRuntimeInfoResponse;

namespace agent::communication {
class BaseMessageContext;
} // namespace agent::communication

namespace agent::configuration {

/// The directory followed by "/clusterRuntimeInfo".
std::string clusterRuntimeInfoFilePath(const std::string& directory);

/// Fills the record from a response; true when at least one server id was found.
bool fillClusterRuntimeInfo(
    ClusterRuntimeInfoConfig& record,
    const Protocols__Messages__Shared__ClusterRuntimeInfoResponse& response);

/// Fills the record from the cache file of the directory; what the fill returned. Throws
/// std::runtime_error when the file cannot be read and std::invalid_argument "Failed to parse
/// cluster runtime info from file." when it does not unpack.
bool readClusterRuntimeInfo(ClusterRuntimeInfoConfig& record, const std::string& directory);

/// Whether the directory has a cache file, after the directory's check (which throws as
/// readClusterRuntimeInfo's does): no file yet is the usual first start, told without a throw.
bool hasClusterRuntimeInfo(const std::string& directory);

/// Writes the cache file from a received response (its allocator holds the reduced copy while
/// it is written). Throws OutOfMessageBuffersException and the file errors.
void storeClusterRuntimeInfo(const std::string& directory,
                             const communication::BaseMessageContext& response);

/// Packs the message and saves it as the cache file (0644, replaced whole).
void writeClusterRuntimeInfo(
    const std::string& directory,
    const Protocols__Messages__Shared__ClusterRuntimeInfoResponse& message);

} // namespace agent::configuration
