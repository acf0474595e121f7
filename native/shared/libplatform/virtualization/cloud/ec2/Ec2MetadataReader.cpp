#include <virtualization/cloud/ec2/Ec2MetadataReader.h>

#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>

#include <util/BaseException.h>
#include <util/DebugLog.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

namespace virtualization::cloud::ec2 {

namespace {

const std::vector<std::string>& acceptedContentTypes()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto& types =
        *new std::vector<std::string>{"text/plain", "text/json", "application/json"};
    return types;
}

// Instance types whose devices are EBS volumes when the mapping name says nothing else.
constexpr std::array<std::string_view, 9> EBS_INSTANCE_TYPES = {
    "c4.2xlarge", "c4.4xlarge", "c4.8xlarge", "c4.large",  "c4.xlarge",
    "t1.micro",   "t2.medium",  "t2.micro",   "t2.small"};

constexpr std::array<std::string_view, 6> DEVICE_PREFIXES = {"/dev/sd",  "sd", "/dev/xvd",
                                                             "xvd",      "/dev/vd", "vd"};

bool debugEnabled(const util::DebugLog* debugLog)
{
    return util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG);
}

void debugError(const util::DebugLog* debugLog, const util::Result& result)
{
    if (result.isError()) {
        virtualization::detail::debug(debugLog, "{}", result.message());
    }
}

std::string joinUrl(const std::string& url, const std::string& name)
{
    return url.ends_with('/') ? url + name : url + "/" + name;
}

// The drive letters: the first known prefix and trailing digits removed.
std::optional<std::string_view> deviceLetters(std::string_view device)
{
    for (const std::string_view prefix : DEVICE_PREFIXES) {
        if (device.starts_with(prefix)) {
            std::string_view letters = device.substr(prefix.size());
            while (!letters.empty() && letters.back() >= '0' && letters.back() <= '9') {
                letters.remove_suffix(1);
            }
            if (letters.empty()) {
                return std::nullopt;
            }
            return letters;
        }
    }
    return std::nullopt;
}

Ec2DeviceKind kindOfMapping(const std::string& name, const std::string& instanceType)
{
    if (name.find("ebs") != std::string::npos || name.find("ami") != std::string::npos) {
        return Ec2DeviceKind::EBS_VOLUME;
    }
    if (name.find("ephemeral") != std::string::npos) {
        return Ec2DeviceKind::INSTANCE_STORE;
    }
    return std::find(EBS_INSTANCE_TYPES.begin(), EBS_INSTANCE_TYPES.end(), instanceType) !=
                   EBS_INSTANCE_TYPES.end()
               ? Ec2DeviceKind::EBS_VOLUME
               : Ec2DeviceKind::UNKNOWN;
}

void buildDeviceKinds(Ec2Metadata& metadata)
{
    for (const auto& [name, device] : metadata.devices) {
        const Ec2DeviceKind kind = kindOfMapping(name, metadata.instanceType);
        const auto [it, inserted] = metadata.deviceKinds.emplace(device, kind);
        if (inserted) {
            continue;
        }
        // A device mapped twice: a known kind beats unknown, an instance store beats EBS.
        if (it->second == Ec2DeviceKind::UNKNOWN ||
            (it->second == Ec2DeviceKind::EBS_VOLUME && kind == Ec2DeviceKind::INSTANCE_STORE)) {
            it->second = kind;
        }
    }
}

} // namespace

bool isComplete(const Ec2Metadata& m)
{
    return !m.instanceId.empty() && !m.instanceType.empty() && !m.availabilityZone.empty() &&
           !m.amiId.empty() && !m.localHostname.empty() && !m.securityGroups.empty() &&
           !m.devices.empty() && !m.publicIpv4.isNone() && !m.localIpv4.isNone();
}

util::Result getMetadataItem(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                             const std::string* headers, std::size_t headerCount,
                             std::string& out)
{
    util::Result result;
    out = getResponseBody(abort, api, headers, headerCount, url, acceptedContentTypes(),
                          [&result, &url](const RestResult& r) {
                              result = util::Result(fmt::format(
                                  "EC2 metadata API: {} HTTP Result: {} Content-Type: {}\n{}",
                                  url, r.status, r.contentType, r.body));
                          });
    return result;
}

util::Result getMetadataList(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                             const std::string* headers, std::size_t headerCount,
                             std::vector<std::string>& out)
{
    out.clear();
    std::string body;
    util::Result result = getMetadataItem(abort, api, url, headers, headerCount, body);
    if (result.isError() || body.empty()) {
        return result;
    }
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = std::min(body.find('\n', start), body.size());
        if (end > start) {
            out.emplace_back(body, start, end - start);
        }
        start = end + 1;
    }
    return result;
}

util::Result getMetadataMap(const std::atomic_bool& abort, RestAPI& api, const std::string& url,
                            const std::string* headers, std::size_t headerCount,
                            std::vector<std::pair<std::string, std::string>>& out)
{
    out.clear();
    std::vector<std::string> names;
    if (util::Result result = getMetadataList(abort, api, url, headers, headerCount, names);
        result.isError()) {
        return result;
    }
    for (std::string& name : names) {
        std::string body;
        if (util::Result result =
                getMetadataItem(abort, api, joinUrl(url, name), headers, headerCount, body);
            result.isError()) {
            return result;
        }
        out.emplace_back(std::move(name), std::move(body));
    }
    return {};
}

Ec2Metadata getEc2Metadata(const std::atomic_bool& abort, RestAPI& api,
                           const util::DebugLog* debugLog, AccessToken* token)
{
    Ec2Metadata metadata;
    std::string publicIpv4;
    std::string localIpv4;
    try {
        token->refresh(abort, debugLog);
        const std::string header = token->getHeader();
        const std::string base = PlatformEndpoints::current().ec2InstanceMetadata;
        const std::string items = base + "/latest/meta-data/";

        if (debugEnabled(debugLog)) {
            std::vector<std::string> listing;
            const util::Result result = getMetadataList(abort, api, items, &header, 1, listing);
            debugError(debugLog, result);
            const std::set<std::string> sorted(listing.begin(), listing.end());
            if (!sorted.empty()) {
                virtualization::detail::debug(debugLog, "EC2 detection: meta data items: {}",
                                                  fmt::join(sorted, " "));
            }
        }

        const auto item = [&](const char* name, std::string& out) {
            debugError(debugLog, getMetadataItem(abort, api, items + name, &header, 1, out));
        };
        std::string instanceId;
        if (const util::Result result =
                getMetadataItem(abort, api, items + "instance-id", &header, 1, instanceId);
            result.isError()) {
            debugError(debugLog, result);
        } else {
            metadata.instanceId = std::move(instanceId);
        }
        if (!metadata.instanceId.empty()) {
            debugError(debugLog, getMetadataList(abort, api, items + "security-groups", &header,
                                                 1, metadata.securityGroups));
            item("instance-type", metadata.instanceType);
            item("placement/availability-zone", metadata.availabilityZone);
            item("placement/region", metadata.region);
            item("ami-id", metadata.amiId);
            item("public-ipv4", publicIpv4);
            item("local-ipv4", localIpv4);
            item("public-hostname", metadata.publicHostname);
            item("local-hostname", metadata.localHostname);
            item("hostname", metadata.hostname);
            debugError(debugLog, getMetadataMap(abort, api, items + "block-device-mapping/",
                                                &header, 1, metadata.devices));
            debugError(debugLog, getMetadataMap(abort, api, items + "tags/instance", &header, 1,
                                                metadata.tags));
            debugError(debugLog, getMetadataItem(abort, api,
                                                 base + "/openstack/latest/meta_data.json",
                                                 &header, 1, metadata.openstackJson));
        }
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog, "An EC2 API call failed: {}",
                                          util::getExceptionMessage(e));
    }
    metadata.publicIpv4.parse(publicIpv4);
    metadata.localIpv4.parse(localIpv4);
    metadata.complete = isComplete(metadata);
    return metadata;
}

BlockDeviceInfo getBlockDeviceInfo(Ec2Metadata& metadata, const std::string& device)
{
    if (metadata.deviceKinds.empty()) {
        buildDeviceKinds(metadata);
    }
    const std::optional<std::string_view> letters = deviceLetters(device);
    if (!letters) {
        return {};
    }
    for (const auto& [mapped, kind] : metadata.deviceKinds) {
        if (deviceLetters(mapped) == letters) {
            return {static_cast<int>(kind), mapped};
        }
    }
    return {};
}

} // namespace virtualization::cloud::ec2
