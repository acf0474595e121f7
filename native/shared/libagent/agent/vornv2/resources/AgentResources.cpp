/*
 * Builds the dimension sets that describe the monitored process and its surroundings: cloud,
 * container, host, process, general source, custom properties and tags. The three id resources
 * collect their ids once, in the constructor, into m_snapshot; a refresh copies that over
 * m_dimensions and adds at most one looked-up attribute. CloudData asks the agent until there is a
 * record and then stays as it is, and GeneralAttributes is complete after construction.
 * CustomProperties and Tags read their sources at every refresh and skip a bad entry instead of
 * failing.
 */
#include <agent/vornv2/resources/AgentResources.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/StandaloneConfiguration.h>
#include <agent/communication/ProtocolTexts.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/detail/PrettyFunction.h>
#include <vornv2/Exception.h>

#include <zarudazuzidavazir/pg/Enrichment.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <locale>
#include <optional>
#include <string>

namespace agent::vornv2::resources {

using ::resourceattributes::Realm;
using ::vornv2::DimensionTarget;
using ::vornv2::InvalidDataHandler;
using ::vornv2::InvalidKeyHandler;
using ::vornv2::Kvp;

namespace detail {

// Indices of the agent's entity-type table (agent::communication::meTypeNameByIndex).
constexpr std::int32_t HOST_TYPE = 1;
constexpr std::int32_t HOST_GROUP_TYPE = 2;
constexpr std::int32_t PROCESS_GROUP_INSTANCE_TYPE = 3;
constexpr std::int32_t PROCESS_GROUP_TYPE = 4;
constexpr std::int32_t CONTAINER_GROUP_TYPE = 7;
constexpr std::int32_t CONTAINER_GROUP_INSTANCE_TYPE = 8;

// Compared with the type in CloudResourceFacts. A type not listed here, the -1 of an agent without
// platform readers included, sets no dimension and ends in the info line of CloudData::refresh().
constexpr int CLOUD_EC2 = 1;
constexpr int CLOUD_AZURE = 2;
constexpr int CLOUD_GOOGLE_COMPUTE_ENGINE = 5;

// Splits the primary entries into customer and own dimensions and bars tokens of the TAGS setting.
// The dot is part of the match, so a key "primary_tagsx" does not count.
constexpr std::string_view PRIMARY_TAG_PREFIX = "primary_tags.";

/// The text of a detection item: the lists in their fixed order; in the first three an item
/// without text hands the search on to the next list, in the last the first item decides.
std::optional<std::string> detectionItemText(const ::ProcessGroupIdResult* result,
                                             std::uint32_t key)
{
    // Callers may pass the agent's result unchecked: without one there is simply no text.
    if (result == nullptr) {
        return std::nullopt;
    }
    const std::array<const PgIdItemList*, 4> lists = {&result->groupItems, &result->nodeItems,
                                                      &result->cgItems, &result->cgiItems};
    for (std::size_t list = 0; list < lists.size(); ++list) {
        // The recorded count is capped, so a larger one does not lead the loop past
        // MAX_ITEM_ENTRIES items.
        const auto count = std::min<std::uint64_t>(lists[list]->count, MAX_ITEM_ENTRIES);
        for (std::uint64_t i = 0; i < count; ++i) {
            const PgIdItem& item = lists[list]->items[i];
            if (item.key != key) {
                continue;
            }
            if (item.value != nullptr) {
                return std::string(item.value);
            }
            if (list + 1 == lists.size()) {
                return std::nullopt;
            }
            // Only the first item with the key counts within a list; a later duplicate there is
            // not looked at, even if it has text. With a textless item in groupItems and "shop" in
            // nodeItems, the answer is "shop".
            break;
        }
    }
    return std::nullopt;
}

std::string fixedText(const char* text, std::size_t capacity)
{
    // The field need not end in a null character: the length is that of the text before the first
    // one, or the whole capacity if there is none.
    return std::string(text, ::strnlen(text, capacity));
}

void setString(::vornv2::Resource& resource, std::string_view key, std::string value)
{
    // Text set through here is an own dimension; customer dimensions are added directly by the
    // resources that have them.
    resource.addDimension(DimensionTarget::own, key, Kvp(std::move(value)));
}

/// The TAGS setting trimmed of white space at both ends (as the default locale classifies it).
std::string trimmedTagsSetting()
{
    const std::string text = util::environment::getPrefixedVariable("TAGS");
    const std::locale locale;
    const auto blank = [&locale](char c) { return std::isspace(c, locale); };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    // The backward search stops at first, so a text of blanks only gives two equal iterators and
    // an empty string, not a reversed range. " a b " becomes "a b", the inner blank kept.
    const auto last = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(first),
                                       blank)
                          .base();
    return std::string(first, last);
}

} // namespace detail

// ---- CloudData

CloudData::CloudData(gsl::not_null<IAgentModule*> agent)
    : AgentResource(agent, InvalidKeyHandler::normalize, InvalidDataHandler::normalize)
{
}

std::string_view CloudData::name() const
{
    // The class name is cut from __PRETTY_FUNCTION__, which names the function it stands in. That
    // is why every class here has its own copy of this body and cannot inherit one.
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm CloudData::realm() const
{
    return Realm::Host;
}

void CloudData::refresh()
{
    // Once a record was seen, later calls return without reading or logging anything.
    if (m_resolved) {
        return;
    }
    const std::string_view function = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    const auto data = agent().tryGetCloudData();
    // Settled before the record is read: a record that yields no dimension, or has an unknown
    // type, is not asked for again either.
    m_resolved = data != nullptr;
    if (data == nullptr) {
        if (util::Log* debug = debugLog()) {
            util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                    "{}: Cloud data not yet available for agent resources",
                                    function);
        }
    } else {
        const PlatformMetadataReaders readers = getPlatformMetadataReaders();
        PlatformMetadataReaders::CloudResourceFacts facts;
        if (readers.getCloudResourceFacts) {
            facts = readers.getCloudResourceFacts(*data);
        } else {
            // An agent without the platform layer cannot read the record.
            facts.type = -1;
            facts.typeText = "invalid CLOUD_TYPE enum";
        }
        // Empty facts are left out, so a dimension is not added with an empty value.
        const auto setIfAny = [this](std::string_view key, const std::string& value) {
            if (!value.empty()) {
                detail::setString(m_dimensions, key, value);
            }
        };
        if (facts.type == detail::CLOUD_EC2) {
            // A known type whose details are missing sets nothing and, unlike an unknown type,
            // writes no info line.
            if (facts.ec2) {
                setIfAny("aws.availability_zone", facts.ec2->availabilityZone);
                setIfAny("aws.region", facts.ec2->region);
                setIfAny("aws.arn", facts.ec2->instanceArn);
            }
        } else if (facts.type == detail::CLOUD_AZURE) {
            if (facts.azure) {
                setIfAny("azure.location", facts.azure->location);
                setIfAny("azure.resource.id", facts.azure->resourceId);
            }
        } else if (facts.type == detail::CLOUD_GOOGLE_COMPUTE_ENGINE) {
            if (facts.gceFullResourceName) {
                setIfAny("gcp.resource.name", *facts.gceFullResourceName);
            }
        } else {
            // Goes to the agent log whatever the debug setting. As m_resolved is already true, a
            // resource writes this at most once.
            util::Log* log = agent().getLog();
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "{}: No cloud resource data designated for {}", function,
                                        facts.typeText);
            }
        }
    }
    // Also reached while the cloud data is still missing; the line then shows the set unchanged.
    logDimensions(function, false, m_dimensions);
}

// ---- the id resources

SnapshotResource::SnapshotResource(gsl::not_null<IAgentModule*> agent,
                                   InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler)
    : AgentResource(agent, keyHandler, dataHandler), m_snapshot(m_dimensions)
{
}

// Overwrites the whole set, so an attribute added by an earlier refresh does not linger when the
// agent no longer has it. Whatever must survive a refresh has to be in m_snapshot.
void SnapshotResource::restoreSnapshot()
{
    m_dimensions = m_snapshot;
}

ContainerIDs::ContainerIDs(gsl::not_null<IAgentModule*> agent, InvalidKeyHandler keyHandler,
                           InvalidDataHandler dataHandler)
    : SnapshotResource(agent, keyHandler, dataHandler)
{
    const ::ProcessGroupIdResult* result = this->agent().getProcessGroupIdResult();
    // A group id of 0 counts as no container group, and then the instance id is left out too;
    // cgiId is not tested by itself.
    if (result != nullptr && result->cgId != 0) {
        detail::setString(m_snapshot, "zq.entity.container_group",
                          communication::entityIdText(detail::CONTAINER_GROUP_TYPE, result->cgId));
        detail::setString(
            m_snapshot, "zq.entity.container_group_instance",
            communication::entityIdText(detail::CONTAINER_GROUP_INSTANCE_TYPE, result->cgiId));
    }
    // Stands outside the check above because namespace and pod uid do not depend on a container
    // group id.
    if (auto text = detail::detectionItemText(result, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE)) {
        detail::setString(m_snapshot, "k8s.namespace.name", std::move(*text));
    }
    if (auto text = detail::detectionItemText(result, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID)) {
        detail::setString(m_snapshot, "k8s.pod.uid", std::move(*text));
    }
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), true, m_snapshot);
    // Needed for the first set: up to here the ids are only in m_snapshot, and refresh() brings
    // them into m_dimensions. It must come after the last write to the snapshot.
    refresh();
}

std::string_view ContainerIDs::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm ContainerIDs::realm() const
{
    return Realm::Container;
}

void ContainerIDs::refresh()
{
    restoreSnapshot();
    // The answer is not used: without the attribute the restored snapshot is the whole set.
    addResourceAttributeToResource("zq.varnholdex.container");
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), false, m_dimensions);
}

HostIDs::HostIDs(gsl::not_null<IAgentModule*> agent, InvalidKeyHandler keyHandler,
                 InvalidDataHandler dataHandler)
    : SnapshotResource(agent, keyHandler, dataHandler)
{
    const ::ProcessGroupIdResult* result = this->agent().getProcessGroupIdResult();
    if (result != nullptr) {
        detail::setString(m_snapshot, "zq.entity.host",
                          communication::entityIdText(detail::HOST_TYPE, result->hostId));
    }
    // The name comes from the agent itself, so it is set even when there is no detection result
    // and thus no host entity id.
    detail::setString(m_snapshot, "host.name", this->agent().getSemanticHostName());
    const std::string hostGroup =
        result != nullptr ? detail::fixedText(result->hostGroup, sizeof result->hostGroup)
                          : std::string();
    // Group id and group entity go together: both derive from the same text, the entity id from
    // its hash, and an empty text leaves out both.
    if (!hostGroup.empty()) {
        detail::setString(m_snapshot, "zq.host_group.id", hostGroup);
        detail::setString(
            m_snapshot, "zq.entity.host_group",
            communication::entityIdText(detail::HOST_GROUP_TYPE, pg_hashHostGroup(hostGroup.c_str())));
    }
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), true, m_snapshot);
    refresh();
}

std::string_view HostIDs::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm HostIDs::realm() const
{
    return Realm::Host;
}

void HostIDs::refresh()
{
    restoreSnapshot();
    IAgentModule& owner = agent();
    // A standalone agent in a container sees its container as the host, unless it is part of
    // a cloud-native full stack that reports to the OS agent's tenant.
    const bool untrustedHost = owner.isStandalone() && owner.isRunningInContainer() &&
                               !(owner.isCloudNativeDeployment() && owner.isSameTenantAsOsAgent());
    // With a standalone agent in a container, a cloud-native deployment on a different tenant
    // skips the lookup, while one on the same tenant makes it. An agent that is not standalone, or
    // not in a container, makes it regardless of the tenant. When skipped, the set is just the
    // snapshot.
    if (!untrustedHost) {
        addResourceAttributeToResource("zq.varnholdex.host");
    }
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), false, m_dimensions);
}

ProcessIDs::ProcessIDs(gsl::not_null<IAgentModule*> agent, InvalidKeyHandler keyHandler,
                       InvalidDataHandler dataHandler)
    : SnapshotResource(agent, keyHandler, dataHandler)
{
    const ::ProcessGroupIdResult* result = this->agent().getProcessGroupIdResult();
    if (result != nullptr) {
        detail::setString(m_snapshot, "zq.entity.process_group",
                          communication::entityIdText(detail::PROCESS_GROUP_TYPE, result->groupId));
        detail::setString(m_snapshot, "zq.entity.process_group_instance",
                          communication::entityIdText(detail::PROCESS_GROUP_INSTANCE_TYPE,
                                                      result->groupInstanceId));
    }
    // Needs no detection result, so the set has at least the pid. It is stored as a number and
    // read once; refresh() only copies it back.
    m_snapshot.addDimension(DimensionTarget::own, "process.pid",
                            Kvp(static_cast<std::int64_t>(::getpid())));
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), true, m_snapshot);
    refresh();
}

std::string_view ProcessIDs::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm ProcessIDs::realm() const
{
    return Realm::Process;
}

void ProcessIDs::refresh()
{
    restoreSnapshot();
    addResourceAttributeToResource("zq.varnholdex.process");
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), false, m_dimensions);
}

// ---- GeneralAttributes

GeneralAttributes::GeneralAttributes(gsl::not_null<IAgentModule*> agent,
                                     InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler)
    : AgentResource(agent, keyHandler, dataHandler)
{
    // Written straight into m_dimensions, as this resource has no snapshot to restore from.
    const ::ProcessGroupIdResult* result = this->agent().getProcessGroupIdResult();
    if (result != nullptr) {
        detail::setString(m_dimensions, "zq.source_entity",
                          communication::entityIdText(detail::PROCESS_GROUP_INSTANCE_TYPE,
                                                      result->groupInstanceId));
    }
    // The type is a constant of this resource and is set even when the entity id is unknown.
    detail::setString(m_dimensions, "zq.source_entity.type",
                      communication::meTypeNameLowerCase(detail::PROCESS_GROUP_INSTANCE_TYPE));
    detail::setString(m_dimensions, "zq.metrics.source", "vostrelan_codemodule");
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), false, m_dimensions);
}

std::string_view GeneralAttributes::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm GeneralAttributes::realm() const
{
    return Realm::General;
}

// Nothing to renew: the constructor has set everything, and no attribute lookup belongs to this
// resource.
void GeneralAttributes::refresh()
{
}

// ---- CustomProperties

CustomProperties::CustomProperties(gsl::not_null<IAgentModule*> agent)
    : AgentResource(agent, InvalidKeyHandler::normalize, InvalidDataHandler::normalize)
{
}

std::string_view CustomProperties::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm CustomProperties::realm() const
{
    return Realm::Host;
}

void CustomProperties::refresh()
{
    util::Log* log = agent().getLog();
    // A precondition of the refresh: the agent must have a log, even if no property fails.
    Expects(log != nullptr);
    // Local on purpose, as its lifetime marks one refresh: the first refresh with failures may log
    // all of them, later ones none.
    EnrichmentWarnings warnings(*this);
    if (const Configuration* configuration = agent().getConfiguration()) {
        for (const auto& [key, value] : configuration->getTagsMap()) {
            // Inside the loop, so a property that is refused costs only itself and the following
            // ones are still added.
            try {
                m_dimensions.addDimension(DimensionTarget::customer, key, Kvp(value));
            } catch (const ::vornv2::Exception& e) {
                // admit() is asked first, so the one refresh allowed to warn is used up even while
                // the info level is off.
                if (warnings.admit() && util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                            "AgentResource enrich ZQ_CUSTOM_PROP: {}", e.what());
                }
            }
        }
    }
    logDimensions(util::detail::shortFunctionName(__PRETTY_FUNCTION__), false, m_dimensions);
}

// ---- Tags

Tags::Tags(gsl::not_null<IAgentModule*> agent)
    : AgentResource(agent, InvalidKeyHandler::raise, InvalidDataHandler::raise)
{
}

std::string_view Tags::name() const
{
    return util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
}

Realm Tags::realm() const
{
    return Realm::Host;
}

void Tags::refresh()
{
    const std::string_view function = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    // Starts from an empty set with the same log, options and handlers, so tags that have gone
    // from the sources since the last refresh disappear.
    m_dimensions = ::vornv2::Resource(m_dimensions.log(), m_dimensions.options(),
                                      m_dimensions.keyHandler(), m_dimensions.dataHandler());
    util::Log* log = agent().getLog();
    Expects(log != nullptr);
    EnrichmentWarnings warnings(*this);
    // Shared by both sources below, so failures of the primary entries and of the TAGS setting
    // draw on the same allowance.
    const auto warn = [&](std::string_view source, const ::vornv2::Exception& e) {
        if (warnings.admit() && util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "{}: AgentResource enrich from {}: {}", function, source,
                                    e.what());
        }
    };

    if (const auto primary = agent().getPrimaryQuarnEntries()) {
        for (const auto& [key, value] : *primary) {
            // "primary_tags.team" becomes a customer dimension under its full key, prefix
            // included; a key such as "team" becomes an own one.
            const DimensionTarget target = key.starts_with(detail::PRIMARY_TAG_PREFIX)
                                               ? DimensionTarget::customer
                                               : DimensionTarget::own;
            // One bad field must not cost the others, nor every later report.
            try {
                m_dimensions.addDimension(target, key, Kvp(value));
            } catch (const ::vornv2::Exception& e) {
                warn("primary fields and tags", e);
            }
        }
    }

    const std::string tags = detail::trimmedTagsSetting();
    std::size_t start = 0;
    // Splits at single spaces only. "a=1  b" gives "a=1", an empty token and "b"; a tab inside the
    // text stays part of its token.
    while (start < tags.size()) {
        std::size_t end = tags.find(' ', start);
        if (end == std::string::npos) {
            end = tags.size();
        }
        const std::string_view token = std::string_view(tags).substr(start, end - start);
        // Must advance before the continue below, or a skipped token would be read forever. After
        // the last token start is tags.size() + 1, which ends the loop.
        start = end + 1;
        // Keys with the primary prefix are taken from the primary entries alone; such a token is
        // dropped without a warning.
        if (token.empty() || token.starts_with(detail::PRIMARY_TAG_PREFIX)) {
            continue;
        }
        try {
            // The first equals sign divides: "a=b=c" gives key "a" and value "b=c", and "a=" an
            // empty value. A token without one, like "a", is a key with an empty value too.
            const std::size_t equals = token.find('=');
            if (equals == std::string_view::npos) {
                m_dimensions.addDimension(DimensionTarget::customer, token, Kvp(std::string()));
            } else if (token.size() > 1) {
                m_dimensions.addDimension(DimensionTarget::customer, token.substr(0, equals),
                                          Kvp(token.substr(equals + 1)));
            }
        } catch (const ::vornv2::Exception& e) {
            warn("env 'ZQ_TAGS'", e);
        }
    }
    logDimensions(function, false, m_dimensions);
}

} // namespace agent::vornv2::resources
