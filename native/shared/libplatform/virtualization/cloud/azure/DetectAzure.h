#pragma once

// Whether the process runs on an Azure virtual machine or in Azure App Service, tried in this
// order: the instance-metadata service, DHCP lease files that carry option 245, the App Service
// environment. Keeps no state; every call looks afresh.

#include <virtualization/cloud/CloudData.h>
#include <virtualization/cloud/azure/AzureMetadata.h>

#include <atomic>
#include <chrono>
#include <string>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::cloud::azure {

/// AZURE with the instance-metadata record when that has a VM id, else what
/// detectAzureWithoutMetadataApi finds.
CLOUD_DATA detectAzure(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                       std::chrono::milliseconds timeout);
/// AZURE with a record from the environment when a lease file carries option 245 or App
/// Service is seen; UNKNOWN without records otherwise.
CLOUD_DATA detectAzureWithoutMetadataApi(const util::DebugLog* debugLog);
/// The VM id, role, deployment and subscription (ZQ_/ZEMBO_ prefixed variables) and the App
/// Service region, resource group and resource id.
AzureMetadata getAzureMetadataFromEnvironment();
/// The DMI product UUID in textual byte order and lower case; empty when the file is missing
/// or its first line is not 36 characters long.
std::string getVmIdFromProductUuid(const util::DebugLog* debugLog);

} // namespace virtualization::cloud::azure
