#include <virtualization/cloud/azure/AzureDiskMappings.h>

#include <virtualization/PlatformEndpoints.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

namespace virtualization::cloud::azure {

namespace {

namespace fs = std::filesystem;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// A by-lun entry's name as a LUN: the whole name a decimal number of 0 or more.
std::optional<int> lunOfName(const std::string& name)
{
    int lun = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), lun);
    if (error != std::errc() || end != name.data() + name.size() || lun < 0) {
        return std::nullopt;
    }
    return lun;
}

std::string baseDeviceOfLink(const fs::path& link)
{
    const std::string resolved = resolveDeviceName(link.c_str());
    return resolved.empty() ? std::string() : getBaseDeviceName(resolved);
}

} // namespace

std::string getBaseDeviceName(const std::string& device)
{
    std::string name = fs::path(device).filename().string();
    if (!name.starts_with("nvme")) {
        std::size_t digit = 0;
        while (digit < name.size() && !isDigit(name[digit])) {
            ++digit;
        }
        name.resize(digit);
        return name;
    }
    const std::size_t p = name.rfind('p');
    if (p == std::string::npos || p + 1 == name.size()) {
        return name;
    }
    for (std::size_t i = p + 1; i < name.size(); ++i) {
        if (!isDigit(name[i])) {
            return name;
        }
    }
    name.resize(p);
    return name;
}

std::string resolveDeviceName(const char* path)
{
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (error) {
        return {};
    }
    const fs::path devices = fs::canonical(PlatformEndpoints::current().file("/dev"), error);
    if (error) {
        return {};
    }
    // Only a device in the device folder (or below it) is a device name.
    const fs::path relative = resolved.lexically_relative(devices);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
        return {};
    }
    return resolved.filename().string();
}

AzureDiskMappings getAzureDiskMappings(const AzureMetadata& metadata)
{
    AzureDiskMappings mappings;
    for (const DataDisk& disk : metadata.dataDisks) {
        if (disk.lun >= 0 && !disk.managedDiskId.empty()) {
            mappings.lunToDiskId[disk.lun] = disk.managedDiskId;
        }
    }

    const PlatformEndpoints endpoints = PlatformEndpoints::current();
    if (!metadata.osDiskId.empty()) {
        const std::string device = baseDeviceOfLink(endpoints.file("/dev/disk/azure/os"));
        if (!device.empty()) {
            mappings.deviceToDiskId[device] = metadata.osDiskId;
        }
    }

    const fs::path byLun = endpoints.file("/dev/disk/azure/data/by-lun");
    std::error_code error;
    const fs::file_status status = fs::status(byLun, error);
    if (status.type() == fs::file_type::none || status.type() == fs::file_type::not_found) {
        return mappings;
    }
    std::map<std::string, int> lunOfDevice;
    fs::directory_iterator entries(byLun, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::optional<int> lun = lunOfName(entries->path().filename().string());
        if (!lun) {
            continue;
        }
        const std::string device = baseDeviceOfLink(entries->path());
        if (!device.empty()) {
            lunOfDevice[device] = *lun;
        }
    }
    for (const auto& [device, lun] : lunOfDevice) {
        const auto disk = mappings.lunToDiskId.find(lun);
        if (disk != mappings.lunToDiskId.end()) {
            mappings.deviceToDiskId[device] = disk->second;
        }
    }
    return mappings;
}

} // namespace virtualization::cloud::azure
