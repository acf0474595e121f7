#include <agent/module/OsiInformation.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/module/AdditionalHardwareInformationProvider.h>
#include <agent/module/KeyValueFactory.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/Info.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/LogThrottle.h>
#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>

#include <protocols/messages/Ip.pb-c.h>
#include <protocols/messages/MAC.pb-c.h>
#include <topology/IdMetadataEntry.pb-c.h>
#include <topology/OsiMemory.pb-c.h>
#include <topology/OsiNetworkIfc.pb-c.h>
#include <topology/PgIdMetadataEntries.pb-c.h>
#include <topology/ProcessGroupInstance.pb-c.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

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

constexpr std::int64_t TWELVE_HOURS_NANOS = 12LL * 3600 * 1000000000;
constexpr const char* SOURCE_SENDER = "vostrelan_codemodule";
constexpr const char* SECURITY_CONTEXT_KEY = "zq.security_context";
constexpr std::string_view PRIMARY_TAGS_PREFIX = "primary_tags";

// The size warning's throttle of one call site: each expansion is a lambda of its own type,
// so each site keeps its own thread-local state.
#define ZQ_OSI_SITE_THROTTLE()                                                                    \
    ([]() -> util::LogThrottle& {                                                                 \
        static thread_local util::LogThrottle throttle(TWELVE_HOURS_NANOS);                       \
        return throttle;                                                                          \
    }())

/// The state of one build: the allocator, the agent's log and CCSID.
struct Builder {
    MessageAllocator& allocator;
    IAgentModule& agent;
    util::Log* log;
    std::uint16_t textCcsid;

    /// A String of the text; an oversized text goes whole, after the throttled warning.
    Protocols__Dispatching__String* text(std::string_view value, std::uint16_t ccsid,
                                         const char* label, util::LogThrottle& throttle) const
    {
        if (value.size() > OSI_TEXT_WARNING_LIMIT && log != nullptr && throttle.shouldLog() &&
            util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            const std::string note = throttle.occurrenceNote();
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "OSIInfo field {} with value's length {} exceeds the limit of {} bytes{}{}", label,
                value.size(), OSI_TEXT_WARNING_LIMIT, note.empty() ? "" : " ", note);
        }
        return MessageBase::createString(allocator, value.data(), value.size(), ccsid);
    }

    bool flag(const char* name, bool defaultValue) const
    {
        return agent.getRuntimeConfig().registerBoolean(name, defaultValue).get();
    }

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

std::uint64_t itemCount(const PgIdItemList& list) noexcept
{
    return list.count < MAX_ITEM_ENTRIES ? list.count : MAX_ITEM_ENTRIES;
}

// Hooks of the platform, disk, container and hardware blocks: they add nothing yet.

void addCloudFields(const Builder&, Topology__OsiInformation&,
                    const virtualization::cloud::CLOUD_DATA&)
{
}

void addHypervisorType(const Builder&, Topology__OsiInformation&,
                       const virtualization::hypervisor::HYPERVISOR_DATA&)
{
}

void addPaasFields(const Builder&, Topology__OsiInformation&, Topology__ProcessGroupInstance&,
                   const virtualization::paas::PAAS_VENDOR_DATA&)
{
}

void addCloudFoundryFields(const Builder&, Topology__OsiInformation&,
                           Topology__ProcessGroupInstance&, const OsiProcessBlock&,
                           const virtualization::paas::PAAS_VENDOR_DATA&)
{
}

void addDisks(const Builder&, Topology__OsiInformation&, const virtualization::cloud::CLOUD_DATA*)
{
}

/// The container group instance of the message; null while there is none.
UnpackedMessagePointer<Topology__ContainerGroupInstance>
buildContainerGroupInstance(const Builder&, const OsiBuildInput&)
{
    return nullptr;
}

void addAdditionalHardwareInformation(const Builder& b, Topology__OsiInformation& message,
                                      AdditionalHardwareInformationProvider* provider)
{
    const osapi::Info* info = b.agent.getOsInfo();
    if (provider == nullptr || info == nullptr) {
        return;
    }
    util::Log* log = b.flag("debugOsiInfoHardwareInformation", false) ? b.log : nullptr;
    provider->addTo(message, *info, osapi::info::ProcessorSources{}, log, b.allocator,
                    b.flag("debugUpdateAdditionalHardwareInformationEveryCallNative", false));
}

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
    message.memory = memory.release();
    message.has_physicalmemory = 1;
    message.physicalmemory = total;
}

void fillProcessGroupInstance(const Builder& b, Topology__ProcessGroupInstance& instance,
                              const OsiProcessBlock& process, bool varnholdex)
{
    instance.processgroupinstanceid = b.agent.getProcessGroupInstanceId();
    if (varnholdex) {
        instance.has_varnholdexprocessid = 1;
        instance.varnholdexprocessid = instance.processgroupinstanceid;
    }
    instance.has_processgroupid = 1;
    instance.processgroupid = b.agent.getProcessGroupId();
    instance.has_processgrouptype = 1;
    instance.processgrouptype = static_cast<Protocols__Global__ProcessType>(process.processType);
    instance.has_processgroupbitness = 1;
    instance.processgroupbitness = static_cast<Protocols__Global__BITNESS>(process.bitness);
    instance.processgroupinstancename =
        b.text(process.groupInstanceName, b.textCcsid, "processgroupinstancename",
               ZQ_OSI_SITE_THROTTLE());
    instance.processgroupname =
        b.text(process.groupName, b.textCcsid, "processgroupname", ZQ_OSI_SITE_THROTTLE());
    if (process.javaMainClass.has_value()) {
        instance.javamainclass = b.text(*process.javaMainClass, util::ccsid::UTF8, "javamainclass",
                                        ZQ_OSI_SITE_THROTTLE());
    }
    instance.processgroupnodename =
        b.text(process.nodeName, b.textCcsid, "processgroupnodename", ZQ_OSI_SITE_THROTTLE());
    if (process.environmentId.has_value()) {
        instance.environmentid = b.text(*process.environmentId, b.textCcsid, "environmentid",
                                        ZQ_OSI_SITE_THROTTLE());
    }
}

bool sameKeyAndQualifier(const PgIdItemList& list, const PgIdItem& item) noexcept
{
    for (std::uint64_t i = 0; i < itemCount(list); ++i) {
        if (list.items[i].key == item.key && list.items[i].index == item.index) {
            return true;
        }
    }
    return false;
}

void appendIdMetadataEntry(const Builder& b, Topology__IdMetadataEntry**& array,
                           std::size_t& count, const PgIdItem& item)
{
    UnpackedMessagePointer<Topology__IdMetadataEntry> entry(
        IdMetadataEntryMessage::create(b.allocator));
    entry->key = static_cast<Protocols__Global__PGIDCALCINPUTKEY>(item.key);
    // The value is a required field: an item without text is sent with an empty one.
    const std::string_view text = item.text != nullptr ? item.text : "";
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
    const auto sort = [&](const PgIdItemList& list, const PgIdItemList* shadowing,
                          Topology__IdMetadataEntry**& array, std::size_t& count) {
        for (std::uint64_t i = 0; i < itemCount(list); ++i) {
            const PgIdItem& item = list.items[i];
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
    sort(result.cgItems, nullptr, e.boundarygroupidmetadataentry,
         e.n_boundarygroupidmetadataentry);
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
    if (netif.speedBitsPerSecond != 0) {
        ifc->has_speed = 1;
        ifc->speed = netif.speedBitsPerSecond;
    }
    ifc->networkifcid = metrics::deriveEntityId(b.agent.getOsiId(), netif.name);
    if (varnholdex) {
        ifc->has_varnholdexnetworkifcid = 1;
        ifc->varnholdexnetworkifcid = ifc->networkifcid;
    }
    if (netif.mac.isValid()) {
        UnpackedMessagePointer<Protocols__Messages__MAC> mac(MacMessage::create(b.allocator));
        communication::copyToMessageBytes(mac->value, b.allocator,
                                          reinterpret_cast<const char*>(netif.mac.bytes.data()),
                                          netif.mac.bytes.size());
        ifc->macaddress = mac.release();
    }
    for (const osapi::info::IpAddress& address : netif.ipList) {
        UnpackedMessagePointer<Protocols__Messages__Ip> ip(IpMessage::create(b.allocator));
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
    if (const resourceattributes::AttributeValue* context =
            attributes->findAttribute(SECURITY_CONTEXT_KEY, true)) {
        const basics::string::EncodedString& v = context->value;
        message.securitycontext = b.text({v.data(), v.length()}, v.ccsid(), "securitycontext",
                                         ZQ_OSI_SITE_THROTTLE());
        instance.securitycontext = b.text({v.data(), v.length()}, v.ccsid(), "securitycontext",
                                          ZQ_OSI_SITE_THROTTLE());
        if (container != nullptr) {
            container->securitycontext = b.text({v.data(), v.length()}, v.ccsid(),
                                                "securitycontext", ZQ_OSI_SITE_THROTTLE());
        }
    }
    for (const resourceattributes::AttributeTable* table :
         {&attributes->primary(), &attributes->secondary()}) {
        const resourceattributes::AttributeTable::Values* values = table->find(SECURITY_CONTEXT_KEY);
        if (values == nullptr) {
            continue;
        }
        for (const resourceattributes::AttributeValue& value : *values) {
            const basics::string::EncodedString& v = value.value;
            if (v.length() == 0) {
                continue;
            }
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
    for (const char* key : {"zq.cost.costcenter", "zq.cost.product", "gcp.location",
                            "gcp.resource.type", "gcp.zone", "gcp.asset.type"}) {
        if (const resourceattributes::AttributeValue* value = attributes->findAttribute(key, true)) {
            const basics::string::EncodedString& v = value->value;
            b.appendKeyValue(message.varnholdexfields, message.n_varnholdexfields,
                             factory.create(key, std::string_view(v.data(), v.length()), v.ccsid()));
        }
    }
}

#pragma GCC diagnostic pop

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
    std::set<std::uint32_t> keys;
    if (result != nullptr) {
        for (const PgIdItemList* list : {&result->groupItems, &result->nodeItems}) {
            for (std::uint64_t i = 0; i < itemCount(*list); ++i) {
                if (list->items[i].ignored == 0) {
                    keys.insert(list->items[i].key);
                }
            }
        }
    }
    KeyValueFactory factory(b.allocator);
    KeyValueFactory::ArrayValuePointer array = factory.createArray();
    char buffer[128];
    for (const std::uint32_t key : keys) {
        if (const char* name = pg_getGroupIdItemName(key, 0, buffer)) {
            factory.appendText(*array, name, util::ccsid::UTF8);
        }
    }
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
    if (now > boot) {
        message.has_uptime = 1;
        message.uptime = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - boot).count());
    }
}

} // namespace

OsiInformationPointer buildOsiInformation(MessageAllocator& allocator, const OsiBuildInput& input)
{
    if (input.agent == nullptr || input.host == nullptr || input.process == nullptr) {
        return nullptr;
    }
    IAgentModule& agent = *input.agent;
    util::Log* log = agent.getLog();
    util::IClockProvider* clock = agent.getClockProvider();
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
    addDisks(b, m, input.cloud);
    addMemory(b, m, host);

    UnpackedMessagePointer<Topology__ProcessGroupInstance> instance(
        ProcessGroupInstanceMessage::create(allocator));
    fillProcessGroupInstance(b, *instance, process, varnholdex);

    const Configuration* configuration = agent.getConfiguration();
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
    if (input.withIdMetadata && process.result != nullptr) {
        instance->idmetadata = buildIdMetadata(b, *process.result).release();
    }
    for (const auto& [name, netif] : host.networkInterfaces) {
        appendNetworkInterface(b, m, netif, varnholdex);
    }
    UnpackedMessagePointer<Topology__ContainerGroupInstance> container =
        buildContainerGroupInstance(b, input);
    if (!b.flag("disableOsiInfoHardwareInformation", false)) {
        addAdditionalHardwareInformation(b, m, input.hardware);
    }

    KeyValueFactory factory(allocator);
    const std::string semanticHostName =
        b.flag("debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative", true)
            ? agent.getIdentificationHostName()
            : std::string();
    b.appendKeyValue(m.varnholdexfields, m.n_varnholdexfields,
                     factory.create("host.name", std::string_view(semanticHostName)));
    m.sourcesender = MessageBase::createString(allocator, SOURCE_SENDER,
                                               std::strlen(SOURCE_SENDER), util::ccsid::UTF8);

    addSecurityContextsAndCosts(b, m, *instance, container.get());
    addPrimaryFieldsAndTags(b, m, *instance, container.get());
    b.appendKeyValue(instance->varnholdexfields, instance->n_varnholdexfields,
                     factory.create("process.containerized", inContainer));
    b.appendKeyValue(instance->varnholdexfields, instance->n_varnholdexfields,
                     idKeysEntry(b, process.result));

    b.append(m.processgroupinstances, m.n_processgroupinstances, instance);
    if (container != nullptr) {
        b.append(m.containergroupinstances, m.n_containergroupinstances, container);
    }
    addUptime(b, m);
    return message;
}

} // namespace agent::module
