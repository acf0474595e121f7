#pragma once

#include <virtualization/RestAPI.h>
#include <virtualization/cloud/Ec2Metadata.h>

#include <util/Result.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {
class AccessToken;
} // namespace virtualization

namespace virtualization::cloud::ec2 {

/// The items of the EC2-style metadata service (below PlatformEndpoints::ec2InstanceMetadata),
/// each request with the token header. Refreshes the token first. Never throws: a failed item
/// stays empty, an exception (abort, refused connection) ends the reading, and `complete` says
/// whether every required item was read.
Ec2Metadata getEc2Metadata(const std::atomic_bool& abort, RestAPI& api,
                           const util::DebugLog* debugLog, AccessToken* token);

/// Every required item was read: instance id, type, availability zone, image id, local host
/// name, security groups, block devices and both IPv4 addresses.
bool isComplete(const Ec2Metadata& metadata);

/// One item; `out` receives whatever body the request returned. An error for a status other
/// than 200 or a content type other than text/plain, text/json or application/json. Transport
/// exceptions and the abort pass through.
util::Result getMetadataItem(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                             const std::string* headers, std::size_t headerCount,
                             std::string& out);
/// The item's lines (runs of line feeds count as one).
util::Result getMetadataList(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                             const std::string* headers, std::size_t headerCount,
                             std::vector<std::string>& out);
/// The list of names at the URL, then each name's item as (name, body); the first failure
/// ends it and keeps the pairs read before.
util::Result getMetadataMap(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                            const std::string* headers, std::size_t headerCount,
                            std::vector<std::pair<std::string, std::string>>& out);

/// What a mapped block device of the instance is.
struct BlockDeviceInfo {
    /// 0 unknown, 1 EBS volume, 2 instance store.
    int kind = 0;
    /// The key of deviceKinds that matched; empty with kind 0 when none did.
    std::string device;
};

/// The kind of the mapped device with the same drive letters ("xvda1" finds "/dev/xvda");
/// fills metadata.deviceKinds from the mapping at the first call.
BlockDeviceInfo getBlockDeviceInfo(Ec2Metadata& metadata, const std::string& device);

} // namespace virtualization::cloud::ec2
