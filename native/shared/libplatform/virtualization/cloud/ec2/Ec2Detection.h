#pragma once

#include <virtualization/RestAPI.h>
#include <virtualization/cloud/CloudData.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {
class AccessToken;
} // namespace virtualization

namespace virtualization::cloud::ec2 {

/// The blocking EC2-style check: reads the metadata, and for an instance the identity document
/// and the OpenStack probe, then decides the cloud and composes the instance's ARN. Every
/// request has the time-out and watches the abort flag; failures only remove evidence. The
/// token holder must not be null.
CLOUD_DATA detectEc2(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                     AccessToken* token, std::chrono::milliseconds timeout);

/// The instance-identity document's PKCS#7 signature and the document itself, when both
/// answer 200.
std::optional<std::pair<std::string, std::string>> isEc2(const std::atomic_bool& abort,
                                                         RestAPI& api, AccessToken* token,
                                                         const util::DebugLog* debugLog);

/// "/openstack" answers exactly 200.
bool isOpenStack(const std::atomic_bool& abort, RestAPI& api, AccessToken* token,
                 const util::DebugLog* debugLog);

} // namespace virtualization::cloud::ec2
