#pragma once

// Reading the compute and network documents of the Azure instance-metadata service into an
// AzureMetadata record.

#include <virtualization/cloud/azure/AzureMetadata.h>

#include <rapidjsonutil/Extractor.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {
class RestAPI;
} // namespace virtualization

namespace virtualization::cloud::azure {

/// Both documents over a GET request of its own; the empty record on any failure.
AzureMetadata getAzureMetadata(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                               std::chrono::milliseconds timeout);
/// Both documents, their conversion and the role and deployment from the environment; the
/// empty record (and one debug line) on any failure. Never throws a std::exception.
AzureMetadata getAzureMetadata(const std::atomic_bool& abort, RestAPI& api,
                               const util::DebugLog* debugLog);
/// The compute document's text; util::http::HttpException when the status is not 200.
std::string getAzureComputeProperties(const std::atomic_bool& abort, RestAPI& api);
/// The pure conversion: util::BaseException "Could not parse `compute` JSON string" (or
/// `network`) for a document of the wrong shape, rapidjsonutil::Error for a MAC address that
/// is not a string.
AzureMetadata getAzureMetadataFromJson(const std::string& compute, const std::string& network);
/// The "interface" array of the network document's root, in document order.
std::vector<Interface> getAzureNetworkInterfaces(rapidjsonutil::Extractor& network);
/// The "ipAddress" entries of an interface's "ipv4" or "ipv6" member (absent: the network
/// document is malformed); entries without any address are left out.
std::vector<IpAddress>
parseIpAddressJSONObject(const std::optional<rapidjsonutil::Extractor>& member);

} // namespace virtualization::cloud::azure
