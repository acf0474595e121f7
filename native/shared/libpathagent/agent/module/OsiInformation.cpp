/*
 * Turns one build's view of the host, process, container and ready detection results into a
 * protobuf message allocated from the caller's message allocator. The build gives up early without
 * its inputs or without cluster time. Otherwise it fills the host fields, then a process group
 * instance and, where the process-group result has container items, a container group instance.
 * Both are held by owning pointers while helpers add to them, and are appended to the message near
 * the end, so enrichment has to come before that point. Optional protobuf fields are paired with a
 * has_ flag, and unknown readings leave the pair unset. Disks are added by a static member that
 * can also be called on its own.
 */
#include <agent/module/OsiInformation.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/module/AdditionalHardwareInformationProvider.h>
#include <agent/module/KeyValueFactory.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <basics/hash/MurmurHash.h>
#include <basics/net/IpAddress.h>
#include <osapi/FilterRules.h>
#include <osapi/Info.h>
#include <osapi/Mounts.h>
#include <resourceattributes/ProcessGroupItem.h>
#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/HashableString.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/LogThrottle.h>
#include <util/Masking.h>
#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>
#include <virtualization/cloud/azure/AzureDiskMappings.h>
#include <virtualization/cloud/ec2/Ec2MetadataReader.h>
#include <virtualization/paas/cf/CloudFoundry.h>

#include <protocols/messages/Ip.pb-c.h>
#include <protocols/messages/MAC.pb-c.h>
#include <protocols/messages/StringAttribute.pb-c.h>
#include <topology/AWSDisk.pb-c.h>
#include <topology/AWSInfo.pb-c.h>
#include <topology/AzureInfo.pb-c.h>
#include <topology/AzureWebsiteInfo.pb-c.h>
#include <topology/CgIdMetadataEntries.pb-c.h>
#include <topology/CloudFoundryAppInstance.pb-c.h>
#include <topology/CloudFoundryInfo.pb-c.h>
#include <topology/ContainerGroupInstance.pb-c.h>
#include <topology/ContainerProperties.pb-c.h>
#include <topology/GoogleComputeEngineInfo.pb-c.h>
#include <topology/HostAzureTag.pb-c.h>
#include <topology/IdMetadataEntry.pb-c.h>
#include <topology/Ipv4Pair.pb-c.h>
#include <topology/OsiDisk.pb-c.h>
#include <topology/OsiMemory.pb-c.h>
#include <topology/OsiNetworkIfc.pb-c.h>
#include <topology/PaasInfo.pb-c.h>
#include <topology/PgIdMetadataEntries.pb-c.h>
#include <topology/ProcessGroupInstance.pb-c.h>
#include <topology/ProcessSpecificAzureWebsiteInfo.pb-c.h>
#include <topology/ProcessSpecificPaasInfo.pb-c.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace agent::module {

namespace {

using communication::MessageAllocator;
using communication::MessageBase;
using communication::RepeatedGrowth;
using communication::UnpackedMessagePointer;

using ProcessGroupInstanceMessage =
    communication::Message<Topology__ProcessGroupInstance, topology__process_group_instance__init>;
using NetworkIfcMessage =
    communication::Message<Topology__OsiNetworkIfc, topology__osi_network_ifc__init>;
using MemoryMessage = communication::Message<Topology__OsiMemory, topology__osi_memory__init>;
using IpMessage = communication::Message<Protocols__Messages__Ip, protocols__messages__ip__init>;
using MacMessage = communication::Message<Protocols__Messages__MAC, protocols__messages__mac__init>;
using IdMetadataEntriesMessage =
    communication::Message<Topology__PgIdMetadataEntries, topology__pg_id_metadata_entries__init>;
using IdMetadataEntryMessage =
    communication::Message<Topology__IdMetadataEntry, topology__id_metadata_entry__init>;

// 12 * 3600 * 1000000000 is 43,200,000,000,000 nanoseconds. The LL suffix on the first factor
// makes the whole product 64-bit; with plain int factors it would overflow.
constexpr std::int64_t TWELVE_HOURS_NANOS = 12LL * 3600 * 1000000000;
constexpr const char* SOURCE_SENDER = "vostrelan_codemodule";
// Looked up twice in addSecurityContextsAndCosts: through findAttribute for the single field, and
// through the attribute tables for the repeated field.
constexpr const char* SECURITY_CONTEXT_KEY = "zq.security_context";
// Matched as a plain prefix, without a separator, when fields are copied to the process and
// container instances.
constexpr std::string_view PRIMARY_TAGS_PREFIX = "primary_tags";

// The size warning's throttle of one call site: each expansion is a lambda of its own type,
// so each site keeps its own thread-local state.
#define ZQ_OSI_SITE_THROTTLE()                                                                     \
    ([]() -> util::LogThrottle& {                                                                  \
        static thread_local util::LogThrottle throttle(TWELVE_HOURS_NANOS);                        \
        return throttle;                                                                           \
    }())

/// The state of one build: the allocator, the agent's log and CCSID.
struct Builder {
    MessageAllocator& allocator;
    IAgentModule& agent;
    // May be null: text() tests it before it touches the throttle.
    util::Log* log;
    // The encoding label for strings that come from the agent and the process-group result. Texts
    // read from cloud and PaaS metadata are labelled UTF-8 explicitly instead, so a new field must
    // pick the one that matches its source.
    std::uint16_t textCcsid;

    /// A String of the text; an oversized text goes whole, after the throttled warning.
    Protocols__Dispatching__String* text(std::string_view value, std::uint16_t ccsid,
                                         const char* label, util::LogThrottle& throttle) const
    {
        // The size test comes first, so texts within the limit never touch the throttle. A text of
        // exactly OSI_TEXT_WARNING_LIMIT bytes gives no warning; one byte more does. The warning
        // has no influence on what is sent.
        if (value.size() > OSI_TEXT_WARNING_LIMIT && log != nullptr && throttle.shouldLog() &&
            util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            // An empty note also drops the separating blank in the message, so the line ends right
            // after the closing words.
            const std::string note = throttle.occurrenceNote();
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "OSIInfo field {} with value's length {} exceeds the limit of {} bytes{}{}", label,
                value.size(), OSI_TEXT_WARNING_LIMIT, note.empty() ? "" : " ", note);
        }
        return MessageBase::createString(allocator, value.data(), value.size(), ccsid);
    }

    // Reads a runtime switch by registering it with its default and taking the current value.
    // Nothing is cached here, so a changed switch takes effect at the next call. Several names
    // start with "debugDisable" or "disable", and their callers negate the result.
    bool flag(const char* name, bool defaultValue) const
    {
        return agent.getRuntimeConfig().registerBoolean(name, defaultValue).get();
    }

    // Adds a record to a repeated field, growing the pointer array in blocks of eight. The record
    // comes in as the owning pointer itself, by reference, because the message takes it over.
    // Callers read what they still need from it beforehand and leave it alone afterwards.
    template <class T>
    void append(T**& array, std::size_t& count, UnpackedMessagePointer<T>& record) const
    {
        MessageBase::appendRepeated(allocator, array, count, record,
                                    RepeatedGrowth::BLOCKS_OF_EIGHT);
    }

    void appendKeyValue(Protocols__Messages__KeyValue**& array, std::size_t& count,
                        KeyValueFactory::KeyValuePointer entry) const
    {
        append(array, count, entry);
    }
};

// The number of items that may be read from a list: its own count, capped at MAX_ITEM_ENTRIES.
// Loops over an item list go through this function, so a count above the cap cannot drive an index
// past that bound. With a cap of N, a count of N + 3 yields N.
std::uint64_t itemCount(const PgIdItemList& list) noexcept
{
    return list.count < MAX_ITEM_ENTRIES ? list.count : MAX_ITEM_ENTRIES;
}

// ---- Cloud, hypervisor and PaaS blocks -----------------------------------------------------

using StringAttributeMessage = communication::Message<Protocols__Messages__StringAttribute,
                                                      protocols__messages__string_attribute__init>;
using AwsInfoMessage = communication::Message<Topology__AWSInfo, topology__awsinfo__init>;
using AwsDiskMessage = communication::Message<Topology__AWSDisk, topology__awsdisk__init>;
using GceInfoMessage = communication::Message<Topology__GoogleComputeEngineInfo,
                                              topology__google_compute_engine_info__init>;
using AzureInfoMessage = communication::Message<Topology__AzureInfo, topology__azure_info__init>;
using AzureTagMessage =
    communication::Message<Topology__HostAzureTag, topology__host_azure_tag__init>;
using Ipv4PairMessage = communication::Message<Topology__Ipv4Pair, topology__ipv4_pair__init>;
using PaasInfoMessage = communication::Message<Topology__PaasInfo, topology__paas_info__init>;
using AzureWebsiteInfoMessage =
    communication::Message<Topology__AzureWebsiteInfo, topology__azure_website_info__init>;
using ProcessPaasInfoMessage = communication::Message<Topology__ProcessSpecificPaasInfo,
                                                      topology__process_specific_paas_info__init>;
using ProcessAzureWebsiteMessage =
    communication::Message<Topology__ProcessSpecificAzureWebsiteInfo,
                           topology__process_specific_azure_website_info__init>;
using CloudFoundryInfoMessage =
    communication::Message<Topology__CloudFoundryInfo, topology__cloud_foundry_info__init>;
using CloudFoundryAppInstanceMessage =
    communication::Message<Topology__CloudFoundryAppInstance,
                           topology__cloud_foundry_app_instance__init>;
using ContainerGroupInstanceMessage =
    communication::Message<Topology__ContainerGroupInstance,
                           topology__container_group_instance__init>;
using CgIdMetadataEntriesMessage =
    communication::Message<Topology__CgIdMetadataEntries, topology__cg_id_metadata_entries__init>;
using ContainerPropertiesMessage =
    communication::Message<Topology__ContainerProperties, topology__container_properties__init>;
using OsiDiskMessage = communication::Message<Topology__OsiDisk, topology__osi_disk__init>;

/// The seed of the Murmur ids of cloud texts (zones, regions, Google and Azure instance ids).
constexpr std::uint64_t MURMUR_ID_SEED = 0xE17A1465;

// Derives a 64-bit id from the text alone, by passing 0 where network interfaces pass the host id.
// The same cloud instance therefore gets the same id whichever host id the agent has.
std::uint64_t md5Id(std::string_view text) noexcept
{
    return metrics::deriveEntityId(0, text);
}

// Hashes the bytes as UTF-8 text. It is the alternative to md5Id for the AWS instance and zone
// ids, and the fixed choice for AWS disk ids.
std::uint64_t stringHash(std::string_view text) noexcept
{
    return util::HashableString::hashBytes(text.data(), text.size(), util::ccsid::UTF8);
}

// The result depends on the seed as well as the text, so changing MURMUR_ID_SEED would give known
// zones, regions and instances new ids.
std::uint64_t murmurId(std::string_view text) noexcept
{
    return basics::hash::murmurHash64A(text.data(), text.size(), MURMUR_ID_SEED);
}

/// An Ip record of the address; null for no address.
UnpackedMessagePointer<Protocols__Messages__Ip> ipOf(const Builder& b,
                                                     const basics::net::IpAddress& address)
{
    if (address.isNone()) {
        return nullptr;
    }
    // Kept in a local because the copy below reads through a pointer into its bytes. The length
    // that comes with it tells how many of them belong to the address.
    const basics::net::IpAddress::Raw raw = address.raw();
    UnpackedMessagePointer<Protocols__Messages__Ip> ip(IpMessage::create(b.allocator));
    communication::copyToMessageBytes(ip->value, b.allocator,
                                      reinterpret_cast<const char*>(raw.bytes.data()),
                                      static_cast<std::size_t>(raw.length));
    return ip;
}

/// An Ip record of an IPv6, else IPv4 text; null when it is neither.
UnpackedMessagePointer<Protocols__Messages__Ip> ipOf(const Builder& b, std::string_view text)
{
    // Text that does not parse yields null rather than an error. Callers either skip the entry or
    // store the null, which leaves the address field unset.
    basics::net::IpAddress address;
    if (!address.parse(text)) {
        return nullptr;
    }
    return ipOf(b, address);
}

// Maps an internal enum number to a protocol enum whose numbers agree from 1 to last. Anything
// outside that range becomes 0. With last = 9, a value of 9 stays 9, while 10 and -1 both become
// 0. When the protocol enum gains values, the limit at the call site has to grow with it.
template <class E>
E protocolNumber(int value, int last)
{
    return static_cast<E>(value >= 1 && value <= last ? value : 0);
}

Protocols__Global__HYPERVISORTYPE
protocolHypervisorType(virtualization::hypervisor::HYPERVISOR_TYPE type)
{
    using virtualization::hypervisor::HYPERVISOR_TYPE;
    // The protocol's number 10 is "unrecognised"; the two newest types come after it.
    switch (type) {
    // These two types are matched by name since their internal numbers do not carry over to the
    // protocol. The default branch below passes 1 to 9 through unchanged and turns the rest into
    // 0.
    case HYPERVISOR_TYPE::AWS_NITRO:
        return PROTOCOLS__GLOBAL__HYPERVISOR__TYPE__HYPERVISOR_TYPE_AWS_NITRO;
    case HYPERVISOR_TYPE::GVISOR:
        return PROTOCOLS__GLOBAL__HYPERVISOR__TYPE__HYPERVISOR_TYPE_GVISOR;
    default:
        return protocolNumber<Protocols__Global__HYPERVISORTYPE>(static_cast<int>(type), 9);
    }
}

// Builds the AWS block from a complete EC2 record. Texts are written even when they are empty,
// unlike in azureInfo, which leaves empty ones out. If the allocator runs out halfway, the owning
// pointer releases what was built so far.
UnpackedMessagePointer<Topology__AWSInfo> awsInfo(const Builder& b,
                                                  const virtualization::cloud::Ec2Metadata& record)
{
    // The record's device lookup fills its kind table on first use: it works on a copy.
    virtualization::cloud::Ec2Metadata ec2 = record;
    // The switch turns the hash off, so it is negated: by default md5 is true and the ids come
    // from md5Id. Instance id and zone id share this choice; the disk ids below do not follow it.
    const bool md5 = !b.flag("debugDisableMD5HashInAwsInfoNative", false);
    const auto id = [md5](std::string_view text) { return md5 ? md5Id(text) : stringHash(text); };
    UnpackedMessagePointer<Topology__AWSInfo> aws(AwsInfoMessage::create(b.allocator));
    Topology__AWSInfo& a = *aws;
    a.instanceid = id(ec2.instanceId);
    a.instanceidstring =
        b.text(ec2.instanceId, util::ccsid::UTF8, "instanceidstring", ZQ_OSI_SITE_THROTTLE());
    a.has_availabilityzoneid = 1;
    a.availabilityzoneid = id(ec2.availabilityZone);
    a.availabilityzonestring = b.text(ec2.availabilityZone, util::ccsid::UTF8,
                                      "availabilityzonestring", ZQ_OSI_SITE_THROTTLE());
    a.region = b.text(ec2.region, util::ccsid::UTF8, "region", ZQ_OSI_SITE_THROTTLE());
    for (const std::string& group : ec2.securityGroups) {
        // The string is owned by a local pointer until the append has succeeded. If growing the
        // array throws, the string is released with the pointer instead of being left behind in
        // the allocator.
        UnpackedMessagePointer<Protocols__Dispatching__String> s(
            b.text(group, util::ccsid::UTF8, "securitygroups", ZQ_OSI_SITE_THROTTLE()));
        b.append(a.securitygroups, a.n_securitygroups, s);
    }
    a.instancetype =
        b.text(ec2.instanceType, util::ccsid::UTF8, "instancetype", ZQ_OSI_SITE_THROTTLE());
    a.amiid = b.text(ec2.amiId, util::ccsid::UTF8, "amiid", ZQ_OSI_SITE_THROTTLE());
    // An address that is absent gives a null pointer, and releasing it stores null, so the field
    // simply stays unset.
    a.publicipv4 = ipOf(b, ec2.publicIpv4).release();
    a.localipv4 = ipOf(b, ec2.localIpv4).release();
    a.publichostname =
        b.text(ec2.publicHostname, util::ccsid::UTF8, "publichostname", ZQ_OSI_SITE_THROTTLE());
    a.localhostname =
        b.text(ec2.localHostname, util::ccsid::UTF8, "localhostname", ZQ_OSI_SITE_THROTTLE());
    a.instancearn =
        b.text(ec2.instanceArn, util::ccsid::UTF8, "instancearn", ZQ_OSI_SITE_THROTTLE());
    // The loop runs over a copy of the device list because getBlockDeviceInfo receives the record
    // itself and may modify it during the loop.
    const std::vector<std::pair<std::string, std::string>> devices = ec2.devices;
    for (const auto& [name, device] : devices) {
        UnpackedMessagePointer<Topology__AWSDisk> disk(AwsDiskMessage::create(b.allocator));
        // Hashes the device value, not the name it is listed under, and uses stringHash regardless
        // of the switch that selects the instance id's hash.
        disk->diskid = stringHash(device);
        disk->has_awsdisktype = 1;
        // Kinds 1 and 2 are sent as they are; another kind goes as 0. The has_ flag is set either
        // way, so an unrecognised kind is still reported explicitly.
        disk->awsdisktype = protocolNumber<Protocols__Global__AWSDISKTYPE>(
            virtualization::cloud::ec2::getBlockDeviceInfo(ec2, device).kind, 2);
        b.append(a.diskinfo, a.n_diskinfo, disk);
    }
    for (const auto& [key, value] : ec2.tags) {
        UnpackedMessagePointer<Protocols__Messages__StringAttribute> tag(
            StringAttributeMessage::create(b.allocator));
        tag->key = b.text(key, util::ccsid::UTF8, "key", ZQ_OSI_SITE_THROTTLE());
        tag->value = b.text(value, util::ccsid::UTF8, "value", ZQ_OSI_SITE_THROTTLE());
        b.append(a.tags, a.n_tags, tag);
    }
    return aws;
}

// Builds the Google block: each id is a Murmur hash of the very text that is sent next to it, so
// the pair must be filled from the same source string. Like awsInfo, it writes empty texts too.
UnpackedMessagePointer<Topology__GoogleComputeEngineInfo>
gceInfo(const Builder& b, const virtualization::cloud::gce::GceMetadata& gce)
{
    UnpackedMessagePointer<Topology__GoogleComputeEngineInfo> info(
        GceInfoMessage::create(b.allocator));
    Topology__GoogleComputeEngineInfo& g = *info;
    g.instanceidstring =
        b.text(gce.id, util::ccsid::UTF8, "instanceidstring", ZQ_OSI_SITE_THROTTLE());
    g.has_instanceid = 1;
    // The protocol field is signed, so the cast keeps the 64 bits and may show a negative number:
    // a hash with the bits 0xFFFFFFFFFFFFFFFF is sent as -1.
    g.instanceid = static_cast<std::int64_t>(murmurId(gce.id));
    g.zone = b.text(gce.zone, util::ccsid::UTF8, "zone", ZQ_OSI_SITE_THROTTLE());
    g.has_zoneid = 1;
    g.zoneid = static_cast<std::int64_t>(murmurId(gce.zone));
    g.machinetype =
        b.text(gce.machineType, util::ccsid::UTF8, "machinetype", ZQ_OSI_SITE_THROTTLE());
    g.instancename = b.text(gce.name, util::ccsid::UTF8, "instancename", ZQ_OSI_SITE_THROTTLE());
    g.hostname = b.text(gce.hostname, util::ccsid::UTF8, "hostname", ZQ_OSI_SITE_THROTTLE());
    g.projectid = b.text(gce.projectId, util::ccsid::UTF8, "projectid", ZQ_OSI_SITE_THROTTLE());
    g.numericprojectid =
        b.text(gce.numericProjectId, util::ccsid::UTF8, "numericprojectid", ZQ_OSI_SITE_THROTTLE());
    g.instanceresourcename = b.text(gce.fullResourceName, util::ccsid::UTF8, "instanceresourcename",
                                    ZQ_OSI_SITE_THROTTLE());
    // Appends the addresses that parse and silently skips the others, so one malformed text does
    // not cost the rest of the list. Forwarded and external addresses end up in the same repeated
    // field, and nothing marks which kind an entry is. An address present in both lists appears
    // twice.
    const auto appendIps = [&](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            if (UnpackedMessagePointer<Protocols__Messages__Ip> ip = ipOf(b, text)) {
                b.append(g.ipaddresses, g.n_ipaddresses, ip);
            }
        }
    };
    // With the switch on, the forwarded addresses are left out and the external ones are still
    // sent.
    if (!b.flag("debugDisableGceForwardedIpsNative", false)) {
        appendIps(gce.forwardedIps);
    }
    appendIps(gce.externalIps);
    return info;
}

// Builds the Azure block from whatever the metadata contains: empty texts leave their fields
// unset. The numeric ids are Murmur hashes of the VM id and the region.
UnpackedMessagePointer<Topology__AzureInfo>
azureInfo(const Builder& b, const virtualization::cloud::azure::AzureMetadata& azure)
{
    UnpackedMessagePointer<Topology__AzureInfo> info(AzureInfoMessage::create(b.allocator));
    Topology__AzureInfo& a = *info;
    // The id is a required field: without a VM id it goes as 0.
    if (!azure.vmId.empty()) {
        a.instanceid = murmurId(azure.vmId);
    }
    // Writes a text unless it is empty. The throttle is a parameter because the macro keeps one
    // state per place of expansion: expanded inside this lambda, it would make one oversized field
    // suppress the warnings of the others. Callers therefore expand it in their own argument list.
    const auto set = [&](Protocols__Dispatching__String*& field, const std::string& value,
                         const char* label, util::LogThrottle& throttle) {
        if (!value.empty()) {
            field = b.text(value, util::ccsid::UTF8, label, throttle);
        }
    };
    set(a.instanceidstring, azure.vmId, "instanceidstring", ZQ_OSI_SITE_THROTTLE());
    // Name and entity id are set together or not at all, so a receiver does not get the hash of an
    // empty region.
    if (!azure.region.empty()) {
        a.regionname =
            b.text(azure.region, util::ccsid::UTF8, "regionname", ZQ_OSI_SITE_THROTTLE());
        a.has_regionentityid = 1;
        a.regionentityid = static_cast<std::int64_t>(murmurId(azure.region));
    }
    set(a.resourceid, azure.resourceId, "resourceid", ZQ_OSI_SITE_THROTTLE());
    set(a.resourcegroupname, azure.resourceGroupName, "resourcegroupname", ZQ_OSI_SITE_THROTTLE());
    // The single tags text is deprecated in the schema, yet receivers still read it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    set(a.tags, azure.tags, "tags", ZQ_OSI_SITE_THROTTLE());
#pragma GCC diagnostic pop
    set(a.azenvironment, azure.azEnvironment, "azenvironment", ZQ_OSI_SITE_THROTTLE());
    set(a.vmscalesetname, azure.vmScaleSetName, "vmscalesetname", ZQ_OSI_SITE_THROTTLE());
    set(a.vmsize, azure.vmSize, "vmsize", ZQ_OSI_SITE_THROTTLE());
    set(a.zone, azure.zone, "zone", ZQ_OSI_SITE_THROTTLE());
    // A tag is appended even when its key or value is empty; the empty half is then left unset in
    // the record.
    for (const auto& [key, value] : azure.tagsList) {
        UnpackedMessagePointer<Topology__HostAzureTag> tag(AzureTagMessage::create(b.allocator));
        set(tag->key, key, "key", ZQ_OSI_SITE_THROTTLE());
        set(tag->value, value, "value", ZQ_OSI_SITE_THROTTLE());
        b.append(a.tagslist, a.n_tagslist, tag);
    }
    for (const virtualization::cloud::azure::Interface& netif : azure.networkinterfaces) {
        for (const virtualization::cloud::azure::IpAddress& pair : netif.ipv4) {
            // One record per private and public pair, flattened over the interfaces. The record is
            // appended even if neither address is usable, and which interface a pair came from is
            // not recorded.
            UnpackedMessagePointer<Topology__Ipv4Pair> ips(Ipv4PairMessage::create(b.allocator));
            ips->localipv4 = ipOf(b, pair.privateIpAddress).release();
            ips->publicipv4 = ipOf(b, pair.publicIpAddress).release();
            b.append(a.ipv4s, a.n_ipv4s, ips);
        }
    }
    return info;
}

// Copies the cloud type and the vendor blocks into the message. The blocks are chosen by which
// metadata is present, not by the type number, so a type without metadata still goes out on its
// own.
void addCloudFields(const Builder& b, Topology__OsiInformation& message,
                    const virtualization::cloud::CLOUD_DATA& cloud)
{
    message.has_cloudtype = 1;
    // Types 1 to 6 pass through; a value outside that range is sent as 0 with the has_ flag set.
    message.cloudtype =
        protocolNumber<Protocols__Global__CLOUDTYPE>(static_cast<int>(cloud.type), 6);
    // An incomplete EC2 record sends no block: the module refreshes it instead.
    if (cloud.ec2Metadata.has_value() && cloud.ec2Metadata->complete) {
        message.awsinfo = awsInfo(b, *cloud.ec2Metadata).release();
    }
    if (cloud.gceMetadata.has_value()) {
        message.gceinfo = gceInfo(b, *cloud.gceMetadata).release();
    }
    if (cloud.azureMetadata.has_value()) {
        message.azureinfo = azureInfo(b, *cloud.azureMetadata).release();
    }
}

// An unknown hypervisor leaves the field unset. A known type that has no protocol number is
// different: it is sent explicitly as 0 through protocolHypervisorType.
void addHypervisorType(const Builder&, Topology__OsiInformation& message,
                       const virtualization::hypervisor::HYPERVISOR_DATA& hypervisor)
{
    if (hypervisor.type != virtualization::hypervisor::HYPERVISOR_TYPE::UNKNOWN) {
        message.has_hypervisortype = 1;
        message.hypervisortype = protocolHypervisorType(hypervisor.type);
    }
}

/// The region as the server keys it: A to Z lower-cased, every blank removed.
std::string normalizedRegion(std::string_view region)
{
    std::string out;
    for (const char c : region) {
        // The cast to unsigned char is required: std::isspace has undefined behaviour for negative
        // values, which a plain char takes for bytes above 127 where char is signed.
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            continue;
        }
        // Lower-cases by arithmetic instead of std::tolower, so the result does not depend on the
        // locale and bytes outside A to Z are copied unchanged. "West Europe" becomes
        // "westeurope": W gives w, the blank is dropped, E gives e.
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Spreads the PaaS result over three places: the host's PaaS block, the older type and memory
// limit fields directly in the message, and the process instance's own block. Vendor and memory
// limit are independent: either one is enough for a host block, but the process block needs a
// vendor.
void addPaasFields(const Builder& b, Topology__OsiInformation& message,
                   Topology__ProcessGroupInstance& instance,
                   const virtualization::paas::PAAS_VENDOR_DATA& paas)
{
    using virtualization::paas::PAAS_VENDOR;
    const bool hasVendor = paas.vendor != PAAS_VENDOR::UNKNOWN;
    const auto vendorType =
        protocolNumber<Protocols__Global__PAASVENDORTYPE>(static_cast<int>(paas.vendor), 11);
    // Needs both an Azure vendor and the site data, because the branches below dereference the
    // optional without testing it again.
    const bool azureSite = (paas.vendor == PAAS_VENDOR::AZURE_WEBSITES ||
                            paas.vendor == PAAS_VENDOR::AZURE_FUNCTIONS) &&
                           paas.azureWebsites.has_value();
    // A container with a 512 MiB limit and no recognised vendor gets a block with memorylimit 512
    // and no type. With neither piece of information no block is created.
    if (hasVendor || paas.memoryLimitMiB != 0) {
        UnpackedMessagePointer<Topology__PaasInfo> info(PaasInfoMessage::create(b.allocator));
        if (hasVendor) {
            info->has_type = 1;
            info->type = vendorType;
        }
        if (paas.memoryLimitMiB != 0) {
            info->has_memorylimit = 1;
            info->memorylimit = paas.memoryLimitMiB;
        }
        if (azureSite) {
            // With an empty region the case stays selected without a record; the encoder
            // leaves it out.
            info->vendor_info_case = TOPOLOGY__PAAS_INFO__VENDOR_INFO_AZURE_WEBSITE_INFO;
            const virtualization::paas::azure::AzureWebsitesData& site = *paas.azureWebsites;
            if (!site.regionName.empty()) {
                // The text and the id are both taken from the normalised form, so "West Europe"
                // and "westeurope" lead to one region id. Hashing the raw name would split them.
                const std::string region = normalizedRegion(site.regionName);
                UnpackedMessagePointer<Topology__AzureWebsiteInfo> website(
                    AzureWebsiteInfoMessage::create(b.allocator));
                website->regionnamestring =
                    b.text(region, util::ccsid::UTF8, "regionnamestring", ZQ_OSI_SITE_THROTTLE());
                website->has_regionnameid = 1;
                website->regionnameid = murmurId(region);
                website->has_sku = 1;
                website->sku =
                    protocolNumber<Protocols__Global__AZUREWSSKU>(static_cast<int>(site.sku), 6);
                website->has_computemode = 1;
                website->computemode = protocolNumber<Protocols__Global__AZUREWSCOMPUTEMODE>(
                    static_cast<int>(site.computeMode), 2);
                info->azurewebsiteinfo = website.release();
            }
        }
        message.paasinfo = info.release();
    }
    // The limit is repeated outside the PaaS block, in the message's own field. Both copies come
    // from the same value and have to stay equal.
    if (paas.memoryLimitMiB != 0) {
        message.has_paasmemorylimit = 1;
        message.paasmemorylimit = paas.memoryLimitMiB;
    }
    // Up to here a memory limit alone was enough. The type and the process-specific block below
    // make sense for a known vendor, so the function stops without one.
    if (!hasVendor) {
        return;
    }
    message.has_paastype = 1;
    message.paastype = vendorType;
    // Created for any known vendor, and left empty unless it is an Azure site with data. The
    // presence of the block itself is therefore not a sign of Azure.
    UnpackedMessagePointer<Topology__ProcessSpecificPaasInfo> processInfo(
        ProcessPaasInfoMessage::create(b.allocator));
    if (azureSite) {
        const virtualization::paas::azure::AzureWebsitesData& site = *paas.azureWebsites;
        UnpackedMessagePointer<Topology__ProcessSpecificAzureWebsiteInfo> website(
            ProcessAzureWebsiteMessage::create(b.allocator));
        if (!site.hostName.empty()) {
            website->hostname =
                b.text(site.hostName, util::ccsid::UTF8, "hostname", ZQ_OSI_SITE_THROTTLE());
        }
        if (!site.siteName.empty()) {
            website->sitename =
                b.text(site.siteName, util::ccsid::UTF8, "sitename", ZQ_OSI_SITE_THROTTLE());
        }
        // protobuf-c encodes a oneof member according to its case number. Setting the pointer
        // without the case would leave the record out of the encoded message.
        processInfo->vendor_info_case =
            TOPOLOGY__PROCESS_SPECIFIC_PAAS_INFO__VENDOR_INFO_AZURE_INFO;
        processInfo->azureinfo = website.release();
    }
    instance.paasinfo = processInfo.release();
}

// Adds the Cloud Foundry application instance to the message and links the process instance to it
// by id. It does nothing for other vendors or without Cloud Foundry data, and a failed id
// calculation costs just these fields, not the whole message.
void addCloudFoundryFields(const Builder& b, Topology__OsiInformation& message,
                           Topology__ProcessGroupInstance& instance, const OsiProcessBlock& process,
                           const virtualization::paas::PAAS_VENDOR_DATA& paas)
{
    if (paas.vendor != virtualization::paas::PAAS_VENDOR::CLOUD_FOUNDRY ||
        !paas.cloudFoundry.has_value()) {
        return;
    }
    // A copy, since the instance index may be blanked below while the detection result is shared
    // and const.
    virtualization::paas::cf::CloudFoundryData data = *paas.cloudFoundry;
    // By default every instance of an application shares one instance id.
    if (!b.flag("optionIncludeInstanceIndexForCloudFoundryIdCalcNative", false)) {
        data.instanceIndex = std::string();
    }
    virtualization::paas::cf::CloudFoundryAppInstance app;
    try {
        // The application name comes from the process-group result, not from the PaaS data, and is
        // passed as a null pointer when that result had none.
        app = virtualization::paas::cf::calcCloudFoundryAppInstance(
            process.cloudFoundryAppName ? process.cloudFoundryAppName->c_str() : nullptr, data);
    } catch (const util::BaseException& e) {
        // The failure is logged as a warning and the function returns before it has touched the
        // message or the instance, so no half-filled Cloud Foundry entry can remain.
        if (util::Log::isLoggable(b.log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(b.log, util::Log::LEVEL_WARNING, "{}", e.what());
        }
        return;
    }
    UnpackedMessagePointer<Topology__CloudFoundryAppInstance> entry(
        CloudFoundryAppInstanceMessage::create(b.allocator));
    Topology__CloudFoundryAppInstance& e = *entry;
    e.cfappinstanceid = static_cast<std::int64_t>(app.instanceId);
    e.cfappid = static_cast<std::int64_t>(app.applicationId);
    e.cfspaceid = static_cast<std::int64_t>(app.spaceId);
    // Tests for presence, not for emptiness: a value that is present but empty is still sent as an
    // empty string. The throttle is passed in so that each field keeps its own warning state.
    const auto set = [&](Protocols__Dispatching__String*& field,
                         const std::optional<std::string>& value, const char* label,
                         util::LogThrottle& throttle) {
        if (value.has_value()) {
            field = b.text(*value, b.textCcsid, label, throttle);
        }
    };
    set(e.cfverbatimappid, app.verbatimAppId, "cfverbatimappid", ZQ_OSI_SITE_THROTTLE());
    set(e.cfappname, app.applicationName, "cfappname", ZQ_OSI_SITE_THROTTLE());
    set(e.cfverbatimspaceid, app.verbatimSpaceId, "cfverbatimspaceid", ZQ_OSI_SITE_THROTTLE());
    set(e.cfspacename, app.spaceName, "cfspacename", ZQ_OSI_SITE_THROTTLE());
    set(e.cforganizationname, app.organizationName, "cforganizationname", ZQ_OSI_SITE_THROTTLE());
    set(e.cforganizationid, app.organizationId, "cforganizationid", ZQ_OSI_SITE_THROTTLE());
    UnpackedMessagePointer<Topology__CloudFoundryInfo> info(
        CloudFoundryInfoMessage::create(b.allocator));
    // Copies the id while the entry is still owned here; the append on the next line hands the
    // entry over to the message. The shared id is what ties the process instance to its
    // application instance.
    info->cfappinstanceid = e.cfappinstanceid;
    b.append(message.cfappinstances, message.n_cfappinstances, entry);
    instance.cfinfo = info.release();
}

// ---- Container group instance ----------------------------------------------------------------

void appendIdMetadataEntry(const Builder& b, Topology__IdMetadataEntry**& array, std::size_t& count,
                           const PgIdItem& item);

/// The containerization type of the process-group library's container type number, with its
/// text; absent type numbers have no protocol value.
std::pair<std::optional<Protocols__Global__CONTAINERIZATIONTYPE>, const char*>
containerizationOf(std::int32_t containerType)
{
    switch (containerType) {
    case 1:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_DOCKER, "docker"};
    case 3:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_CRIO, "cri-o"};
    case 4:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_GARDEN, "garden"};
    case 5:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_BOSHBPM,
                "boshbpm"};
    case 6:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_CONTAINERD_CRI,
                "containerd"};
    case 7:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_WINC, "winc"};
    case 8:
        return {PROTOCOLS__GLOBAL__CONTAINERIZATION__TYPE__CONTAINERIZATION_TYPE_PODMAN, "podman"};
    default:
        // Types such as 0, 2 or 9 land here. The caller then sends the text "unknown" and leaves
        // the enum field unset.
        return {std::nullopt, "unknown"};
    }
}

// Describes the container group the process belongs to, or returns null when the process-group
// result has no such group. The record is returned to the caller, not appended, because security
// contexts and primary tags are still added to it later in the build.
UnpackedMessagePointer<Topology__ContainerGroupInstance>
containerGroupInstance(const Builder& b, const OsiBuildInput& input)
{
    const ::ProcessGroupIdResult* result =
        input.process != nullptr ? input.process->result : nullptr;
    // Both lists must have items: a group without instance items, or the reverse, counts as no
    // container group at all.
    if (result == nullptr || itemCount(result->cgItems) == 0 || itemCount(result->cgiItems) == 0) {
        return nullptr;
    }
    UnpackedMessagePointer<Topology__ContainerGroupInstance> container(
        ContainerGroupInstanceMessage::create(b.allocator));
    Topology__ContainerGroupInstance& c = *container;
    c.cgid = static_cast<std::int64_t>(result->cgId);
    c.cgiid = static_cast<std::int64_t>(result->cgiId);
    // strnlen bounds the read at PG_NAME_SIZE, so a name that fills its whole buffer without a
    // terminating zero is still read within it.
    c.cgname = b.text(std::string_view(result->cgName, strnlen(result->cgName, PG_NAME_SIZE)),
                      b.textCcsid, "cgname", ZQ_OSI_SITE_THROTTLE());
    c.cginame = b.text(std::string_view(result->cgiName, strnlen(result->cgiName, PG_NAME_SIZE)),
                       b.textCcsid, "cginame", ZQ_OSI_SITE_THROTTLE());
    // Links the container to this process through the process group instance id. The field holds
    // plain numbers, hence the overload that takes a value instead of an owning pointer.
    MessageBase::appendRepeated(b.allocator, c.pgiids, c.n_pgiids,
                                static_cast<std::int64_t>(result->groupInstanceId),
                                RepeatedGrowth::BLOCKS_OF_EIGHT);
    if (input.withIdMetadata) {
        UnpackedMessagePointer<Topology__CgIdMetadataEntries> entries(
            CgIdMetadataEntriesMessage::create(b.allocator));
        Topology__CgIdMetadataEntries& e = *entries;
        // Ignored items, those that did not count for the id, go to the shared othermetadata list;
        // the others go to the list given by the caller. Unlike the sorting in buildIdMetadata,
        // nothing is left out here as a duplicate.
        const auto sort = [&](const PgIdItemList& list, Topology__IdMetadataEntry**& array,
                              std::size_t& count) {
            for (std::uint64_t i = 0; i < itemCount(list); ++i) {
                if (list.items[i].ignored != 0) {
                    appendIdMetadataEntry(b, e.othermetadata, e.n_othermetadata, list.items[i]);
                } else {
                    appendIdMetadataEntry(b, array, count, list.items[i]);
                }
            }
        };
        sort(result->cgItems, e.groupidmetadataentry, e.n_groupidmetadataentry);
        sort(result->cgiItems, e.instanceexclusiveidmetadataentry,
             e.n_instanceexclusiveidmetadataentry);
        c.idmetadata = entries.release();
    }
    c.has_containerorchestrationtype = 1;
    c.containerorchestrationtype = ::resourceattributes::findProcessGroupItem(*result);
    if (!b.flag("debugDisableVarnholdexEnrichmentNative", false)) {
        c.has_varnholdexcontainerid = 1;
        c.varnholdexcontainerid = static_cast<std::int64_t>(result->containerVarnholdexId);
    }
    // Without a container id no properties record is sent, even if a container type was detected.
    if (!input.container.id.empty()) {
        UnpackedMessagePointer<Topology__ContainerProperties> properties(
            ContainerPropertiesMessage::create(b.allocator));
        properties->physicalcontainerid =
            b.text(input.container.id, b.textCcsid, "physicalcontainerid", ZQ_OSI_SITE_THROTTLE());
        const auto [type, typeText] = containerizationOf(input.container.type);
        if (type.has_value()) {
            properties->has_containerizationtype = 1;
            properties->containerizationtype = *type;
        }
        properties->containerizationtypestring =
            b.text(typeText, b.textCcsid, "containerizationtypestring", ZQ_OSI_SITE_THROTTLE());
        b.append(c.percontainerproperties, c.n_percontainerproperties, properties);
    }
    return container;
}

/// The container group instance of the message; null while there is none.
UnpackedMessagePointer<Topology__ContainerGroupInstance>
buildContainerGroupInstance(const Builder& b, const OsiBuildInput& input)
{
    return containerGroupInstance(b, input);
}

void addAdditionalHardwareInformation(const Builder& b, Topology__OsiInformation& message,
                                      AdditionalHardwareInformationProvider* provider)
{
    const osapi::Info* info = b.agent.getOsInfo();
    if (provider == nullptr || info == nullptr) {
        return;
    }
    // The agent's log is handed to the provider when the debug switch is on; otherwise the
    // provider gets a null log.
    util::Log* log = b.flag("debugOsiInfoHardwareInformation", false) ? b.log : nullptr;
    provider->addTo(message, *info, osapi::info::ProcessorSources{}, log, b.allocator,
                    b.flag("debugUpdateAdditionalHardwareInformationEveryCallNative", false));
}

// Sends the total memory, leaving it out when the host's memory was not read at init or the
// current usage cannot be read. The usage is queried again at each build, so the total is the
// present one and not the value from init.
void addMemory(const Builder& b, Topology__OsiInformation& message, const OsiHostReadings& host)
{
    const osapi::Info* info = b.agent.getOsInfo();
    if (!host.systemMemory.has_value() || info == nullptr) {
        return;
    }
    osapi::info::MemoryUsage usage;
    if (info->systemMemoryAvailableAndReclaimable(*host.systemMemory, usage).isError()) {
        return;
    }
    const auto total = static_cast<std::uint64_t>(usage.total().get());
    UnpackedMessagePointer<Topology__OsiMemory> memory(MemoryMessage::create(b.allocator));
    memory->has_memorytotal = 1;
    memory->memorytotal = total;
    // The same total goes into the memory block and into the message's own physicalmemory field,
    // so the two agree within one message.
    message.memory = memory.release();
    message.has_physicalmemory = 1;
    message.physicalmemory = total;
}

// Fills the identity of this process: ids from the agent, names and type from the block fixed at
// construction. The volatile flag, PaaS data, metadata and tags are added later by other steps.
void fillProcessGroupInstance(const Builder& b, Topology__ProcessGroupInstance& instance,
                              const OsiProcessBlock& process, bool varnholdex)
{
    instance.processgroupinstanceid = b.agent.getProcessGroupInstanceId();
    if (varnholdex) {
        instance.has_varnholdexprocessid = 1;
        // Copies the field set just above, so that assignment has to stay in front of this block.
        instance.varnholdexprocessid = instance.processgroupinstanceid;
    }
    instance.has_processgroupid = 1;
    instance.processgroupid = b.agent.getProcessGroupId();
    instance.has_processgrouptype = 1;
    instance.processgrouptype = static_cast<Protocols__Global__ProcessType>(process.processType);
    instance.has_processgroupbitness = 1;
    instance.processgroupbitness = static_cast<Protocols__Global__BITNESS>(process.bitness);
    instance.processgroupinstancename = b.text(process.groupInstanceName, b.textCcsid,
                                               "processgroupinstancename", ZQ_OSI_SITE_THROTTLE());
    instance.processgroupname =
        b.text(process.groupName, b.textCcsid, "processgroupname", ZQ_OSI_SITE_THROTTLE());
    // Labelled UTF-8, while the names around it use the agent's text CCSID. The field is left
    // unset when the process-group result had no main class.
    if (process.javaMainClass.has_value()) {
        instance.javamainclass = b.text(*process.javaMainClass, util::ccsid::UTF8, "javamainclass",
                                        ZQ_OSI_SITE_THROTTLE());
    }
    instance.processgroupnodename =
        b.text(process.nodeName, b.textCcsid, "processgroupnodename", ZQ_OSI_SITE_THROTTLE());
    if (process.environmentId.has_value()) {
        instance.environmentid =
            b.text(*process.environmentId, b.textCcsid, "environmentid", ZQ_OSI_SITE_THROTTLE());
    }
}

bool sameKeyAndQualifier(const PgIdItemList& list, const PgIdItem& item) noexcept
{
    for (std::uint64_t i = 0; i < itemCount(list); ++i) {
        // The item's text is not compared: two items with the same key and index count as the same
        // even if their values differ.
        if (list.items[i].key == item.key && list.items[i].index == item.index) {
            return true;
        }
    }
    return false;
}

// Appends one item of the process-group result as a key and value pair. Both the process and the
// container metadata go through here, so the masking of the command line holds for both.
void appendIdMetadataEntry(const Builder& b, Topology__IdMetadataEntry**& array, std::size_t& count,
                           const PgIdItem& item)
{
    UnpackedMessagePointer<Topology__IdMetadataEntry> entry(
        IdMetadataEntryMessage::create(b.allocator));
    entry->key = static_cast<Protocols__Global__PGIDCALCINPUTKEY>(item.key);
    // The value is a required field: an item without text is sent with an empty one. The
    // command line may come from a store another process wrote: its secrets never leave.
    std::string_view text = item.text != nullptr ? item.text : "";
    // Declared outside the block because text becomes a view into it. Inside the block it would be
    // destroyed before createString reads the bytes.
    std::string masked;
    if (item.key == PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS) {
        masked = util::maskJoinedCommandLine(text);
        text = masked;
    }
    // Goes straight to createString, not through Builder::text, so a long metadata value produces
    // no size warning.
    entry->value = MessageBase::createString(b.allocator, text.data(), text.size(), b.textCcsid);
    b.append(array, count, entry);
}

/// The boundary, group, instance-exclusive and other entries of the process-group result;
/// null when it has none.
UnpackedMessagePointer<Topology__PgIdMetadataEntries>
buildIdMetadata(const Builder& b, const ::ProcessGroupIdResult& result)
{
    if (itemCount(result.groupItems) == 0 && itemCount(result.nodeItems) == 0 &&
        itemCount(result.cgItems) == 0 && itemCount(result.cgiItems) == 0) {
        return nullptr;
    }
    UnpackedMessagePointer<Topology__PgIdMetadataEntries> entries(
        IdMetadataEntriesMessage::create(b.allocator));
    Topology__PgIdMetadataEntries& e = *entries;
    // Distributes one list. An item that also occurs in the shadowing list is dropped. The
    // remaining ones go to othermetadata if ignored, otherwise to the list given by the caller.
    const auto sort = [&](const PgIdItemList& list, const PgIdItemList* shadowing,
                          Topology__IdMetadataEntry**& array, std::size_t& count) {
        for (std::uint64_t i = 0; i < itemCount(list); ++i) {
            const PgIdItem& item = list.items[i];
            // Runs before the ignored test, so a shadowed item is not sent as other metadata
            // either. Example: if cgItems holds key 5 with index 0, a group item with key 5 and
            // index 0 is skipped, while key 5 with index 1 is kept.
            if (shadowing != nullptr && sameKeyAndQualifier(*shadowing, item)) {
                continue;
            }
            if (item.ignored != 0) {
                appendIdMetadataEntry(b, e.othermetadata, e.n_othermetadata, item);
            } else {
                appendIdMetadataEntry(b, array, count, item);
            }
        }
    };
    // The container lists are the boundary and are sent in full. The process's group items are
    // then reduced by cgItems, and its node items by cgiItems, so an item shared with the
    // container appears once, on the boundary side.
    sort(result.cgItems, nullptr, e.boundarygroupidmetadataentry, e.n_boundarygroupidmetadataentry);
    sort(result.groupItems, &result.cgItems, e.groupidmetadataentry, e.n_groupidmetadataentry);
    sort(result.cgiItems, nullptr, e.instanceexclusiveboundaryidmetadataentry,
         e.n_instanceexclusiveboundaryidmetadataentry);
    sort(result.nodeItems, &result.cgiItems, e.instanceexclusiveidmetadataentry,
         e.n_instanceexclusiveidmetadataentry);
    return entries;
}

void appendNetworkInterface(const Builder& b, Topology__OsiInformation& message,
                            const osapi::info::NetworkInterface& netif, bool varnholdex)
{
    UnpackedMessagePointer<Topology__OsiNetworkIfc> ifc(NetworkIfcMessage::create(b.allocator));
    ifc->name = b.text(netif.name, util::ccsid::UTF8, "name", ZQ_OSI_SITE_THROTTLE());
    // A speed of 0 means it is not known; the field is then left unset instead of reporting a link
    // without bandwidth.
    if (netif.speedBitsPerSecond != 0) {
        ifc->has_speed = 1;
        ifc->speed = netif.speedBitsPerSecond;
    }
    // The id is derived from the host id and the interface name. It stays the same over restarts
    // and address changes, and a renamed interface counts as a new one.
    ifc->networkifcid = metrics::deriveEntityId(b.agent.getOsiId(), netif.name);
    if (varnholdex) {
        ifc->has_varnholdexnetworkifcid = 1;
        ifc->varnholdexnetworkifcid = ifc->networkifcid;
    }
    // An interface without a valid MAC address is still reported, just without that field.
    if (netif.mac.isValid()) {
        UnpackedMessagePointer<Protocols__Messages__MAC> mac(MacMessage::create(b.allocator));
        communication::copyToMessageBytes(mac->value, b.allocator,
                                          reinterpret_cast<const char*>(netif.mac.bytes.data()),
                                          netif.mac.bytes.size());
        ifc->macaddress = mac.release();
    }
    for (const osapi::info::IpAddress& address : netif.ipList) {
        UnpackedMessagePointer<Protocols__Messages__Ip> ip(IpMessage::create(b.allocator));
        // A named local, because the pointer below refers to its bytes until they are copied. An
        // IPv4 address is thus sent as the 4 bytes of this integer in their order in memory.
        std::uint32_t v4 = address.v4();
        const char* bytes = address.isV6() ? reinterpret_cast<const char*>(address.v6().data())
                                           : reinterpret_cast<const char*>(&v4);
        communication::copyToMessageBytes(ip->value, b.allocator, bytes,
                                          address.isV6() ? address.v6().size() : sizeof v4);
        b.append(ifc->ipaddresses, ifc->n_ipaddresses, ip);
    }
    b.append(message.networkinterface, message.n_networkinterface, ifc);
}

/// The agent's primary fields and tags; nothing while it stops, when they are switched off, or
/// without resource attributes.
std::optional<resourceattributes::ResourceAttributes::PrimaryFieldsAndTags>
primaryFieldsAndTags(const Builder& b)
{
    const resourceattributes::ResourceAttributes* attributes =
        b.agent.getIdentificationResourceAttributes();
    // The shutdown test comes first, and a null attributes pointer is ruled out before the call
    // below dereferences it.
    if (b.agent.isShuttingDown() || b.flag("debugDisablePrimaryQuarnFieldsAndTagsNative", false) ||
        attributes == nullptr) {
        return std::nullopt;
    }
    return attributes->getPrimaryFieldsAndTags(b.log);
}

// The single security context fields are deprecated in the schema, yet receivers still read them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void addSecurityContextsAndCosts(const Builder& b, Topology__OsiInformation& message,
                                 Topology__ProcessGroupInstance& instance,
                                 Topology__ContainerGroupInstance* container)
{
    const resourceattributes::ResourceAttributes* attributes =
        b.agent.getIdentificationResourceAttributes();
    if (attributes == nullptr) {
        return;
    }
    // The one value found by this lookup is written to host, process and container alike, and each
    // gets a string of its own, since every message owns the strings it points to.
    if (const resourceattributes::AttributeValue* context =
            attributes->findAttribute(SECURITY_CONTEXT_KEY, true)) {
        const basics::string::EncodedString& v = context->value;
        message.securitycontext =
            b.text({v.data(), v.length()}, v.ccsid(), "securitycontext", ZQ_OSI_SITE_THROTTLE());
        instance.securitycontext =
            b.text({v.data(), v.length()}, v.ccsid(), "securitycontext", ZQ_OSI_SITE_THROTTLE());
        if (container != nullptr) {
            container->securitycontext = b.text({v.data(), v.length()}, v.ccsid(),
                                                "securitycontext", ZQ_OSI_SITE_THROTTLE());
        }
    }
    // Primary values come before secondary ones. A context present in both tables is sent twice,
    // since nothing here removes duplicates.
    for (const resourceattributes::AttributeTable* table :
         {&attributes->primary(), &attributes->secondary()}) {
        const resourceattributes::AttributeTable::Values* values =
            table->find(SECURITY_CONTEXT_KEY);
        if (values == nullptr) {
            continue;
        }
        for (const resourceattributes::AttributeValue& value : *values) {
            const basics::string::EncodedString& v = value.value;
            if (v.length() == 0) {
                continue;
            }
            // Makes a new string on each call for the same ownership reason as above. The throttle
            // is passed in so that the host, process and container lists warn separately.
            const auto appendTo = [&](Protocols__Dispatching__String**& array, std::size_t& count,
                                      util::LogThrottle& throttle) {
                UnpackedMessagePointer<Protocols__Dispatching__String> s(
                    b.text({v.data(), v.length()}, v.ccsid(), "securitycontexts", throttle));
                b.append(array, count, s);
            };
            appendTo(message.securitycontexts, message.n_securitycontexts, ZQ_OSI_SITE_THROTTLE());
            appendTo(instance.securitycontexts, instance.n_securitycontexts,
                     ZQ_OSI_SITE_THROTTLE());
            if (container != nullptr) {
                appendTo(container->securitycontexts, container->n_securitycontexts,
                         ZQ_OSI_SITE_THROTTLE());
            }
        }
    }
    KeyValueFactory factory(b.allocator);
    // Attributes the agent does not have are skipped. The others are added under their own key to
    // the host message and not to the process or container instance.
    for (const char* key : {"zq.cost.costcenter", "zq.cost.product", "gcp.location",
                            "gcp.resource.type", "gcp.zone", "gcp.asset.type"}) {
        if (const resourceattributes::AttributeValue* value =
                attributes->findAttribute(key, true)) {
            const basics::string::EncodedString& v = value->value;
            b.appendKeyValue(
                message.varnholdexfields, message.n_varnholdexfields,
                factory.create(key, std::string_view(v.data(), v.length()), v.ccsid()));
        }
    }
}

#pragma GCC diagnostic pop

// Sends the primary fields and tags with the host, and the tags additionally with the process and
// the container. It must run while instance and container are still held by the caller.
void addPrimaryFieldsAndTags(const Builder& b, Topology__OsiInformation& message,
                             Topology__ProcessGroupInstance& instance,
                             Topology__ContainerGroupInstance* container)
{
    const auto fields = primaryFieldsAndTags(b);
    if (!fields.has_value()) {
        return;
    }
    KeyValueFactory factory(b.allocator);
    for (const auto& [key, value] : *fields) {
        // The prefix has 12 characters, so the size test reads "at least 12". A key
        // "primary_tags.team" goes to process, container and host; a key "team" goes to the host
        // alone.
        if (key.size() > PRIMARY_TAGS_PREFIX.size() - 1 && key.starts_with(PRIMARY_TAGS_PREFIX)) {
            b.appendKeyValue(instance.varnholdexfields, instance.n_varnholdexfields,
                             factory.create(key, std::string_view(value)));
            if (container != nullptr) {
                b.appendKeyValue(container->varnholdexfields, container->n_varnholdexfields,
                                 factory.create(key, std::string_view(value)));
            }
        }
        b.appendKeyValue(message.varnholdexfields, message.n_varnholdexfields,
                         factory.create(key, std::string_view(value)));
    }
}

/// The names of the keys of the process's own hashed items, without duplicates, by key.
KeyValueFactory::KeyValuePointer idKeysEntry(const Builder& b, const ::ProcessGroupIdResult* result)
{
    // The set removes duplicates and sorts by number: group items with keys 7 and 3 and a node
    // item with key 3 give the order 3, 7. This keeps the entry stable between builds whatever the
    // order of the items.
    std::set<std::uint32_t> keys;
    if (result != nullptr) {
        for (const PgIdItemList* list : {&result->groupItems, &result->nodeItems}) {
            for (std::uint64_t i = 0; i < itemCount(*list); ++i) {
                // Ignored items did not take part in the id, so their keys are left out.
                if (list->items[i].ignored == 0) {
                    keys.insert(list->items[i].key);
                }
            }
        }
    }
    KeyValueFactory factory(b.allocator);
    KeyValueFactory::ArrayValuePointer array = factory.createArray();
    // Shared by the lookups of the loop, so a name has to be used before the next key is looked
    // up. A key without a name is skipped.
    char buffer[128];
    for (const std::uint32_t key : keys) {
        if (const char* name = pg_getGroupIdItemName(key, 0, buffer)) {
            factory.appendText(*array, name, util::ccsid::UTF8);
        }
    }
    // The entry is created even when no key was collected; its array is then empty.
    return factory.create("process.metadata.id_keys", std::move(array));
}

void addUptime(const Builder& b, Topology__OsiInformation& message)
{
    const osapi::Info* info = b.agent.getOsInfo();
    std::chrono::system_clock::time_point boot;
    if (info == nullptr || info->systemTimeStartup(boot).isError()) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    // The system clock can be set back to before the recorded boot time. The difference would then
    // be negative and turn into a huge number in the unsigned field, so no uptime is sent.
    // Otherwise the seconds are cut off, not rounded: 90.9 seconds give 90.
    if (now > boot) {
        message.has_uptime = 1;
        message.uptime = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - boot).count());
    }
}

} // namespace

// Builds the complete message, or returns null without allocating anything when an input or
// cluster time is not available. The result and the two instances are held by owning pointers, so
// an exception from the allocator releases what was built.
OsiInformationPointer buildOsiInformation(MessageAllocator& allocator, const OsiBuildInput& input)
{
    if (input.agent == nullptr || input.host == nullptr || input.process == nullptr) {
        return nullptr;
    }
    IAgentModule& agent = *input.agent;
    util::Log* log = agent.getLog();
    util::IClockProvider* clock = agent.getClockProvider();
    // Checked before the message is created, so waiting for cluster time uses no message buffers.
    // An agent without a clock provider is treated like an unsynchronised one.
    if (clock == nullptr || !clock->isSynchronized()) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_FINE)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_FINE,
                "{}: Cluster time not yet available. Discarding OsiInformation message...",
                "operator()");
        }
        return nullptr;
    }
    const Builder b{allocator, agent, log, static_cast<std::uint16_t>(agent.getCcsid())};
    const OsiHostReadings& host = *input.host;
    const OsiProcessBlock& process = *input.process;
    const bool varnholdex = !b.flag("debugDisableVarnholdexEnrichmentNative", false);

    OsiInformationPointer message(OsiInformationMessage::create(allocator));
    Topology__OsiInformation& m = *message;
    m.osid = agent.getOsiId();
    const bool standalone = agent.isStandalone();
    const bool inContainer = agent.isRunningInContainer();
    const bool cloudNative = agent.isCloudNativeDeployment();
    const bool sameTenant = agent.isSameTenantAsOsAgent();
    m.has_isstandalone = 1;
    m.isstandalone = standalone;
    m.has_isrunningincontainer = 1;
    m.isrunningincontainer = inContainer;
    m.has_iscloudnativefullstack = 1;
    m.iscloudnativefullstack = cloudNative;
    m.has_reportstosametenantasosagent = 1;
    m.reportstosametenantasosagent = sameTenant;
    // A standalone agent in a container reports the host id only where the host's own OS agent
    // does not (cloud-native full stack reporting to the same tenant).
    if (varnholdex && (!standalone || !inContainer || (cloudNative && sameTenant))) {
        m.has_varnholdexhostid = 1;
        m.varnholdexhostid = m.osid;
    }
    if (b.flag("debugStandaloneEnableSendingHostGroup", true)) {
        const std::string hostGroup = agent.getHostGroup();
        if (!hostGroup.empty()) {
            m.hostgroup = b.text(hostGroup, b.textCcsid, "hostgroup", ZQ_OSI_SITE_THROTTLE());
        }
    }
    m.has_timestamp = 1;
    m.timestamp = static_cast<std::uint64_t>(clock->now().time_since_epoch().count() / 1000000);
    if (!host.osInstanceName.empty()) {
        m.osinstancename =
            b.text(host.osInstanceName, b.textCcsid, "osinstancename", ZQ_OSI_SITE_THROTTLE());
    }
    m.has_ostype = 1;
    m.ostype = PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_LINUX;
    m.has_osarchitecture = 1;
    m.osarchitecture = PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_X86;
    // Here and for the two core counts, 0 means the value was not read at init, and the field
    // stays unset instead of reporting 0.
    if (host.osBitness != 0) {
        m.has_osbitness = 1;
        m.osbitness = static_cast<Protocols__Global__BITNESS>(host.osBitness);
    }
    m.osversion = b.text(host.osVersion, b.textCcsid, "osversion", ZQ_OSI_SITE_THROTTLE());
    if (host.cpuCores != 0) {
        m.has_cpucores = 1;
        m.cpucores = static_cast<std::uint32_t>(host.cpuCores);
    }
    if (host.logicalCpuCores != 0) {
        m.has_logicalcpucores = 1;
        m.logicalcpucores = static_cast<std::uint32_t>(host.logicalCpuCores);
    }
    // The agent's own cloud result: the module's copy may still be waiting for it.
    const std::shared_ptr<const virtualization::cloud::CLOUD_DATA> agentCloud =
        agent.tryGetCloudData();
    OsiInfoModule::addDisks(m, agent, allocator, agentCloud.get(), input.debugLog);
    addMemory(b, m, host);

    UnpackedMessagePointer<Topology__ProcessGroupInstance> instance(
        ProcessGroupInstanceMessage::create(allocator));
    fillProcessGroupInstance(b, *instance, process, varnholdex);

    const Configuration* configuration = agent.getConfiguration();
    // An explicit setting wins over detection and gives process and host the same value. With AUTO
    // the PaaS result decides, and there the two may differ. With AUTO and no PaaS result, both
    // fields stay unset.
    if (configuration != nullptr &&
        configuration->volatileProcessGroup != util::ThreeStateOption::AUTO) {
        const bool isVolatile = configuration->volatileProcessGroup == util::ThreeStateOption::YES;
        instance->has_isvolatile = 1;
        instance->isvolatile = isVolatile;
        m.has_isvolatile = 1;
        m.isvolatile = isVolatile;
    } else if (input.paas != nullptr) {
        instance->has_isvolatile = 1;
        instance->isvolatile = input.paas->processVolatile;
        m.has_isvolatile = 1;
        m.isvolatile = input.paas->hostVolatile;
    }

    if (input.cloud != nullptr) {
        addCloudFields(b, m, *input.cloud);
    }
    if (input.hypervisor != nullptr) {
        addHypervisorType(b, m, *input.hypervisor);
    }
    if (input.paas != nullptr) {
        addPaasFields(b, m, *instance, *input.paas);
        addCloudFoundryFields(b, m, *instance, process, *input.paas);
    }
    // The metadata goes out when the module's hourly gate let this build through. buildIdMetadata
    // may return null, and releasing that leaves the field unset.
    if (input.withIdMetadata && process.result != nullptr) {
        instance->idmetadata = buildIdMetadata(b, *process.result).release();
    }
    for (const auto& [name, netif] : host.networkInterfaces) {
        appendNetworkInterface(b, m, netif, varnholdex);
    }
    // Built ahead of the security contexts and primary tags, which add their fields to it through
    // container.get(). It may be null from here on.
    UnpackedMessagePointer<Topology__ContainerGroupInstance> container =
        buildContainerGroupInstance(b, input);
    if (!b.flag("disableOsiInfoHardwareInformation", false)) {
        addAdditionalHardwareInformation(b, m, input.hardware);
    }

    KeyValueFactory factory(allocator);
    // With the switch off the name is an empty string, and the host.name entry is still added with
    // it.
    const std::string semanticHostName =
        b.flag("debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative", true)
            ? agent.getIdentificationHostName()
            : std::string();
    b.appendKeyValue(m.varnholdexfields, m.n_varnholdexfields,
                     factory.create("host.name", std::string_view(semanticHostName)));
    m.sourcesender = MessageBase::createString(allocator, SOURCE_SENDER, std::strlen(SOURCE_SENDER),
                                               util::ccsid::UTF8);

    // This call and the next write into the instance and the container, so they have to stay above
    // the appends that hand both over to the message.
    addSecurityContextsAndCosts(b, m, *instance, container.get());
    addPrimaryFieldsAndTags(b, m, *instance, container.get());
    b.appendKeyValue(instance->varnholdexfields, instance->n_varnholdexfields,
                     factory.create("process.containerized", inContainer));
    b.appendKeyValue(instance->varnholdexfields, instance->n_varnholdexfields,
                     idKeysEntry(b, process.result));

    // From here on the message owns the instance, and the local pointer must not be used to add
    // further fields.
    b.append(m.processgroupinstances, m.n_processgroupinstances, instance);
    if (container != nullptr) {
        b.append(m.containergroupinstances, m.n_containergroupinstances, container);
    }
    addUptime(b, m);
    return message;
}

// Reads the mounts anew at each call and appends one record per disk. The disk's own serial is
// replaced where the cloud metadata knows the disk. If both Google and Azure mappings matched,
// Azure would win because it is applied last.
void OsiInfoModule::addDisks(Message& message, IAgentModule& agent, MessageAllocator& allocator,
                             const virtualization::cloud::CLOUD_DATA* cloud,
                             const util::DebugLog* debugLog)
{
    const osapi::Info* info = agent.getOsInfo();
    if (info == nullptr) {
        return;
    }
    util::Log* log = agent.getLog();
    util::RuntimeConfig& runtime = agent.getRuntimeConfig();
    const osapi::FilterRules rules(&runtime, log);
    const osapi::MountsSettings settings{
        runtime.registerBoolean(osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, false),
        runtime.registerString(osapi::MountsSettings::ALLOW_NETWORK_FILESYSTEM, ""),
        runtime.registerBoolean(osapi::MountsSettings::REPORT_DISK_SERIAL, true)};
    // One mount point per device, and only disks with a size.
    const osapi::MountsFlags flags{osapi::MountsFlags::OneMountPerDevice |
                                   osapi::MountsFlags::OnlyMountsWithSpace};
    osapi::info::DiskSet disks;
    // Returns before anything was appended, so a failed reading leaves the message's disk list as
    // it was.
    if (info->systemMounts(flags, rules, settings, disks).isError()) {
        return;
    }
    const bool debug = util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG);

    const bool hasGce = cloud != nullptr && cloud->gceMetadata.has_value();
    const std::vector<virtualization::cloud::gce::GceDisk> noGceDisks;
    // Binds a reference instead of copying the list. The empty fallback is a named vector so that
    // both branches are lvalues of the same type and the reference stays valid to the end of the
    // function.
    const std::vector<virtualization::cloud::gce::GceDisk>& gceDisks =
        hasGce ? cloud->gceMetadata->disks : noGceDisks;
    const bool gceMapping = !gceDisks.empty();
    if (debug) {
        util::DebugLog::logFormatted(
            debugLog, util::Log::LEVEL_DEBUG,
            "OsiInfoModule::addDisks hasGcpDiskMapping={} gcpDiskCount={} cloudDataPresent={} "
            "gceMetadataPresent={}",
            gceMapping, gceDisks.size(), cloud != nullptr, hasGce);
    }
    const virtualization::cloud::azure::AzureDiskMappings azure =
        cloud != nullptr && cloud->azureMetadata.has_value()
            ? virtualization::cloud::azure::getAzureDiskMappings(*cloud->azureMetadata)
            : virtualization::cloud::azure::AzureDiskMappings{};

    // The message builder of this file, not the module's builder type.
    const ::agent::module::Builder b{allocator, agent, log, static_cast<std::uint16_t>(agent.getCcsid())};
    const bool varnholdex = !b.flag("debugDisableVarnholdexEnrichmentNative", false);
    for (const osapi::info::Disk& disk : disks) {
        const osapi::info::Disk::Mount& mount = disk.mount;
        UnpackedMessagePointer<Topology__OsiDisk> entry(OsiDiskMessage::create(allocator));
        Topology__OsiDisk& d = *entry;
        // The id depends on the host id and the mount point, not on the serial. Replacing the
        // serial with a cloud identity below therefore does not change the disk's id.
        d.diskid = diskIdOfMountPoint(agent.getOsiId(), mount.mountPoint);
        if (varnholdex) {
            d.has_varnholdexdiskid = 1;
            d.varnholdexdiskid = d.diskid;
        }
        d.name = b.text(mount.mountPoint, util::ccsid::UTF8, "name", ZQ_OSI_SITE_THROTTLE());
        d.has_total = 1;
        d.total = static_cast<std::uint64_t>(disk.space.total.get());
        d.verbatimfilesystemtype = b.text(mount.fileSystemType, util::ccsid::UTF8,
                                          "verbatimfilesystemtype", ZQ_OSI_SITE_THROTTLE());

        std::string serial = disk.serial;
        // A negative number means the physical disk is not known. It is excluded here so that it
        // cannot be compared with an index from the metadata.
        if (gceMapping && mount.physicalDiskNumber >= 0) {
            const auto found = std::find_if(gceDisks.begin(), gceDisks.end(), [&](const auto& g) {
                return g.index == mount.physicalDiskNumber;
            });
            // An entry with an empty device name does not count as a match, and the disk keeps the
            // serial it was read with.
            if (found != gceDisks.end() && !found->deviceName.empty()) {
                if (debug) {
                    util::DebugLog::logFormatted(
                        debugLog, util::Log::LEVEL_DEBUG,
                        "OsiInfoModule::addDisks GCP match mountPoint='{}' physicalDiskNumber={} "
                        "ioctlSerialId='{}' -> deviceName='{}'",
                        mount.mountPoint, mount.physicalDiskNumber, serial, found->deviceName);
                }
                serial = found->deviceName;
            }
        }
        // Azure: the device first, then the physical disk number, then the LUN.
        const auto azureByKey = [&](const char* keyName, const std::string& key) {
            const auto found = azure.deviceToDiskId.find(key);
            if (key.empty() || found == azure.deviceToDiskId.end()) {
                return false;
            }
            if (debug) {
                util::DebugLog::logFormatted(
                    debugLog, util::Log::LEVEL_DEBUG,
                    "OsiInfoModule::addDisks Azure match mountPoint='{}' {}='{}' "
                    "originalSerialId='{}' -> azureResourceId='{}'",
                    mount.mountPoint, keyName, key, disk.serial, found->second);
            }
            serial = found->second;
            return true;
        };
        // The order of the tests is the order of precedence, and the first match ends the search.
        // With no match for the device name, physical disk number 2 is looked up as the text "2".
        // If that fails too and scsiLun is 1, the LUN map is searched for 1. Negative numbers skip
        // their step.
        if (!azureByKey("deviceName",
                        virtualization::cloud::azure::getBaseDeviceName(mount.deviceName)) &&
            !(mount.physicalDiskNumber >= 0 &&
              azureByKey("physicalDiskNumber", std::to_string(mount.physicalDiskNumber))) &&
            mount.scsiLun >= 0) {
            if (const auto found = azure.lunToDiskId.find(mount.scsiLun);
                found != azure.lunToDiskId.end()) {
                if (debug) {
                    util::DebugLog::logFormatted(
                        debugLog, util::Log::LEVEL_DEBUG,
                        "OsiInfoModule::addDisks Azure match mountPoint='{}' scsiLun='{}' "
                        "originalSerialId='{}' -> azureResourceId='{}'",
                        mount.mountPoint, mount.scsiLun, disk.serial, found->second);
                }
                serial = found->second;
            }
        }
        // Without a serial from the host or the cloud the field stays unset; the disk itself is
        // still reported.
        if (!serial.empty()) {
            d.serialid = b.text(serial, util::ccsid::UTF8, "serialid", ZQ_OSI_SITE_THROTTLE());
        }
        b.append(message.diskusage, message.n_diskusage, entry);
    }
}

} // namespace agent::module
