#include <agent/resourceattributes/CloudAttributes.h>

#include <agent/communication/ProtocolTexts.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/resourceattributes/PrimaryFieldsAndTags.h>
#include <basics/hash/MurmurHash.h>
#include <virtualization/paas/Json.h>

#include <fmt/format.h>

#include <algorithm>

namespace agent::resourceattributes {

namespace {

// Indexes of the entity-type table.
constexpr std::int32_t EC2_INSTANCE = 9;
constexpr std::int32_t AWS_AVAILABILITY_ZONE = 10;
constexpr std::int32_t GCP_ZONE = 11;
constexpr std::int32_t AZURE_VM = 12;
constexpr std::int32_t AZURE_REGION = 13;

constexpr std::uint64_t CLOUD_ENTITY_SEED = 3782874213u;

void put(AttributeMap& map, const char* key, const std::string& value)
{
    if (!value.empty()) {
        map.emplace(key, value);
    }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The value of the first tag named "name" in any case.
const std::string* nameTag(const virtualization::cloud::Ec2Metadata& ec2)
{
    const auto found = std::ranges::find_if(
        ec2.tags, [](const auto& tag) { return equalsIgnoringAsciiCase(tag.first, "name"); });
    return found != ec2.tags.end() ? &found->second : nullptr;
}

} // namespace

std::string makeEntityId(std::int32_t typeIndex, std::uint64_t hash)
{
    return agent::communication::entityIdText(typeIndex, hash);
}

std::uint64_t md5Fold(std::string_view text) noexcept
{
    return agent::metrics::deriveEntityId(0, text);
}

std::uint64_t cloudEntityHash(std::string_view text) noexcept
{
    return basics::hash::murmurHash64A(text.data(), text.size(), CLOUD_ENTITY_SEED);
}

std::string normalizeAzureLocation(std::string_view region)
{
    std::string location;
    location.reserve(region.size());
    for (const char c : region) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            continue;
        }
        location.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    return location;
}

std::optional<std::string> getUuidFromJson(const std::string& text)
{
    const auto document = virtualization::paas::parseJson(text.data(), text.size());
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    const auto member = document->FindMember("uuid");
    if (member == document->MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

bool addEc2Attributes(AttributeMap& map,
                      const std::optional<virtualization::cloud::Ec2Metadata>& record,
                      bool includeTags)
{
    if (!record) {
        return false;
    }
    const auto& ec2 = *record;
    put(map, "aws.account.id", ec2.accountId);
    if (!ec2.instanceId.empty()) {
        put(map, "zq.entity.ec2_instance", makeEntityId(EC2_INSTANCE, md5Fold(ec2.instanceId)));
        put(map, "aws.resource.id", ec2.instanceId);
    }
    if (!ec2.availabilityZone.empty()) {
        put(map, "zq.entity.aws_availability_zone",
            makeEntityId(AWS_AVAILABILITY_ZONE, md5Fold(ec2.availabilityZone)));
        put(map, "aws.availability_zone", ec2.availabilityZone);
    }
    put(map, "aws.region", ec2.region);
    put(map, "aws.arn", ec2.instanceArn);
    if (!ec2.tags.empty()) {
        const std::string* name = nameTag(ec2);
        if (name != nullptr) {
            put(map, "host.name", *name);
        }
        if (includeTags) {
            addPrimaryFieldsOrTags(map, ec2.tags);
        }
        if (name != nullptr) {
            return true;
        }
    }
    put(map, "host.name", ec2.hostname);
    return true;
}

bool addOpenStackAttributes(AttributeMap& map,
                            const std::optional<virtualization::cloud::Ec2Metadata>& record,
                            bool includeTags)
{
    if (!record) {
        return false;
    }
    if (const auto uuid = getUuidFromJson(record->openstackJson)) {
        put(map, "openstack.instance_uuid", *uuid);
    }
    put(map, "openstack.availability_zone", record->availabilityZone);
    if (includeTags && !record->tags.empty()) {
        addPrimaryFieldsOrTags(map, record->tags);
    }
    return true;
}

bool addAzureAttributes(AttributeMap& map,
                        const std::optional<virtualization::cloud::azure::AzureMetadata>& record,
                        bool includeTags)
{
    if (!record) {
        return false;
    }
    const auto& azure = *record;
    put(map, "cloud.provider", "azure");
    if (!azure.vmId.empty()) {
        put(map, "zq.entity.azure_vm", makeEntityId(AZURE_VM, cloudEntityHash(azure.vmId)));
        put(map, "azure.vmid", azure.vmId);
    }
    if (!azure.region.empty()) {
        put(map, "zq.entity.azure_region",
            makeEntityId(AZURE_REGION, cloudEntityHash(azure.region)));
        put(map, "azure.location", normalizeAzureLocation(azure.region));
    }
    put(map, "host.name", azure.vmName);
    put(map, "azure.subscription", azure.subscriptionId);
    put(map, "azure.resource.group", azure.resourceGroupName);
    put(map, "azure.resource.id", azure.resourceId);
    if (includeTags && !azure.tags.empty()) {
        // "key:value;key:value": both separators cut alike, the parts alternate key and value.
        std::string_view rest = azure.tags;
        std::optional<std::string> key;
        for (;;) {
            const std::size_t cut = rest.find_first_of(";:");
            const std::string part(rest.substr(0, cut));
            if (!key) {
                key = part;
            } else {
                addPrimaryFieldOrTag(map, *key, part);
                key.reset();
            }
            if (cut == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(cut + 1);
        }
        if (key) {
            addPrimaryFieldOrTag(map, *key, "");
        }
    }
    return true;
}

bool addGceAttributes(AttributeMap& map,
                      const std::optional<virtualization::cloud::gce::GceMetadata>& record,
                      bool includeTags)
{
    if (!record) {
        return false;
    }
    const auto& gce = *record;
    put(map, "gcp.resource.type", "gce_instance");
    put(map, "gcp.asset.type", std::string(GCE_INSTANCE_ASSET_TYPE));
    put(map, "gcp.instance.id", gce.id);
    if (!gce.zone.empty()) {
        put(map, "gcp.zone", gce.zone);
        put(map, "gcp.location", gce.zone);
        put(map, "zq.entity.gcp_zone", makeEntityId(GCP_ZONE, cloudEntityHash(gce.zone)));
        put(map, "gcp.region", gce.zone.substr(0, gce.zone.rfind('-')));
    }
    put(map, "gcp.project.id", gce.projectId);
    put(map, "host.name", gce.hostname);
    put(map, "gcp.resource.name", gce.fullResourceName);
    if (includeTags) {
        for (const std::string& tag : gce.tags) {
            const std::size_t equals = tag.find('=');
            if (equals != std::string::npos) {
                addPrimaryFieldOrTag(map, tag.substr(0, equals), tag.substr(equals + 1));
            }
        }
    }
    return true;
}

void addCloudHostAttributes(AttributeMap& map, const virtualization::cloud::CLOUD_DATA& data)
{
    using virtualization::cloud::CLOUD_TYPE;
    switch (data.type) {
    case CLOUD_TYPE::EC2:
        if (data.ec2Metadata) {
            put(map, "host.private_dns_name", data.ec2Metadata->localHostname);
            put(map, "host.type", data.ec2Metadata->instanceType);
            if (const std::string* name = nameTag(*data.ec2Metadata)) {
                put(map, "aws.resource.name", *name);
            }
        }
        break;
    case CLOUD_TYPE::AZURE:
        if (data.azureMetadata) {
            put(map, "azure.resource.name", data.azureMetadata->vmName);
            put(map, "host.type", data.azureMetadata->vmSize);
        }
        break;
    case CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE:
        if (data.gceMetadata) {
            put(map, "host.type", data.gceMetadata->machineType);
        }
        break;
    default:
        break;
    }
}

} // namespace agent::resourceattributes
