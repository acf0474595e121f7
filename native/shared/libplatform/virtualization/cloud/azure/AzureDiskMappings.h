#pragma once

#include <virtualization/cloud/azure/AzureMetadata.h>

#include <string>
#include <unordered_map>

namespace virtualization::cloud::azure {

/// Which local block device and which LUN carry which managed disk of the VM.
struct AzureDiskMappings {
    /// Base device name (sda, nvme0n1) to managed-disk id.
    std::unordered_map<std::string, std::string> deviceToDiskId;
    /// LUN of a data disk to its managed-disk id.
    std::unordered_map<int, std::string> lunToDiskId;
};

/// The record's data disks by LUN, and the devices behind the links "/dev/disk/azure/os" and
/// "/dev/disk/azure/data/by-lun/<lun>". Missing or unresolvable links only leave entries out.
AzureDiskMappings getAzureDiskMappings(const AzureMetadata& metadata);

/// The last path component without its partition suffix: sda1 gives sda, nvme0n1p2 gives
/// nvme0n1.
std::string getBaseDeviceName(const std::string& device);

/// The last component of the path with every symbolic link resolved; empty when resolution
/// fails or ends outside the device folder "/dev" (below the platform file root), so that a
/// planted link cannot name an arbitrary file.
std::string resolveDeviceName(const char* path);

} // namespace virtualization::cloud::azure
