#include <agent/resourceattributes/detail/CollectionSteps.h>

#include <agent/IAgentModule.h>
#include <agent/communication/VarnholdexId.h>
#include <agent/resourceattributes/CloudAttributes.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

namespace agent::resourceattributes::detail {

namespace {

struct ItemName {
    std::string_view key;
    bool identificationOnly = false;
};

constexpr std::size_t ITEM_NAME_SLOTS = 145;

// Attribute keys of the process-group detection items, by item id; ids without a key stay
// empty. The last rows name instance items that only the identification message carries.
constexpr std::array<ItemName, ITEM_NAME_SLOTS> makeItemNames()
{
    constexpr std::pair<std::uint32_t, std::string_view> KEYS[] = {
        {1, "apache.tomcat.base"},
        {2, "apache.tomcat.home"},
        {3, "websphere.cell.name"},
        {4, "glassfish.domain.name"},
        {5, "weblogic.home"},
        {6, "jboss.mode"},
        {7, "jboss.home"},
        {8, "java.jar.file"},
        {9, "java.main.class"},
        {11, "process.executable.name"},
        {12, "websphere.node.name"},
        {13, "websphere.server.name"},
        {14, "glassfish.instance.name"},
        {15, "weblogic.server.name"},
        {16, "jboss.server.name"},
        {17, "java.jar.path"},
        {18, "process.executable.path"},
        {19, "nodejs.app.name"},
        {20, "nodejs.script.name"},
        {21, "iis.role.name"},
        {22, "iis.app_pool.name"},
        {23, "apache.httpd.config.path"},
        {27, "zq.pg_detection.cluster.id"},
        {28, "zq.pg_detection.node.id"},
        {29, "zq.pg_detection.custom_entry"},
        {30, "container.image.name"},
        {31, "container.name"},
        {32, "container.id"},
        {33, "websphere.cluster.name"},
        {34, "zq.pg_detection.environment.id"},
        {35, "zq.host_group.id"},
        {36, "cloudfoundry.application.name"},
        {37, "cloudfoundry.space.id"},
        {38, "cloudfoundry.space.name"},
        {39, "dotnet.dll.file"},
        {40, "elasticsearch.node.name"},
        {41, "elasticsearch.cluster.name"},
        {42, "cloudfoundry.instance.index"},
        {43, "k8s.namespace.name"},
        {44, "k8s.container.name"},
        {46, "k8s.pod.name"},
        {47, "k8s.pod.uid"},
        {48, "apache.spark.master.ip"},
        {49, "coldfusion.jvm.config.file"},
        {50, "coldfusion.service.name"},
        {53, "cassandra.cluster.name"},
        {54, "java.main.module"},
        {55, "dotnet.dll.path"},
        {56, "aws.ecr.account.id"},
        {57, "aws.ecr.region"},
        {58, "container.image.version"},
        {59, "weblogic.cluster.name"},
        {60, "weblogic.domain.name"},
        {61, "aws.region"},
        {62, "aws.lambda.function.name"},
        {63, "aspnetcore.appl.path"},
        {64, "hybris.config.dir"},
        {65, "hybris.data.dir"},
        {66, "hybris.bin.dir"},
        {67, "nodejs.app.base.dir"},
        {70, "cloudfoundry.application.id"},
        {71, "ibm.zov.integration_node.name"},
        {72, "ibm.zov.integration_server.name"},
        {73, "php.cli.script.path"},
        {74, "php.cli.working.dir"},
        {75, "gcp.project.id"},
        {76, "gcp.app_engine.service"},
        {77, "gcp.app_engine.instance"},
        {78, "ibm.cics.tor"},
        {79, "ibm.cics.aor"},
        {80, "ibm.ims.control"},
        {81, "ibm.ims.mpr"},
        {82, "ibm.ims.connect"},
        {83, "tibco.businessworks.home"},
        {84, "tibco.businessworks.domain.name"},
        {85, "tibco.businessworks.app.space.name"},
        {86, "tibco.businessworks.app.node.name"},
        {87, "ibm.ctg.name"},
        {88, "ibm.ims.soap_gw.name"},
        {89, "equinox.config.path"},
        {90, "softwareag.install.root"},
        {91, "softwareag.product.prop.name"},
        {92, "ibm.cics.region"},
        {93, "aws.ecs.cluster"},
        {94, "aws.ecs.container.name"},
        {96, "aws.ecs.revision"},
        {97, "spring.startup.class"},
        {98, "spring.application.name"},
        {99, "spring.profile.name"},
        {102, "tibco.businessworks_ce.version"},
        {103, "tibco.businessworks_ce.app.name"},
        {105, "go.linkage"},
        {106, "zq.pg_detection.declarative.id"},
        {107, "websphere_liberty.server.name"},
        {109, "gcp.instance.id"},
        {110, "gcp.region"},
        {111, "gcp.cloud_run.service"},
        {114, "adobe.em.service"},
        {115, "adobe.em.env_type"},
        {116, "adobe.em.tier"},
        {117, "adobe.em.program"},
        {120, "k8s.cluster.uid"},
    };
    constexpr std::pair<std::uint32_t, std::string_view> IDENTIFICATION_KEYS[] = {
        {122, "aws.ecs.container.arn"},
        {124, "aws.ecs.docker.name"},
        {126, "azure.web_app.instance.id"},
        {129, "azure.container_app.replica.name"},
        {132, "azure.service_fabric.application.name"},
        {134, "azure.service_fabric.instance.id"},
        {135, "azure.service_fabric.replica.id"},
        {140, "gcp.cloud_run_revision.instance.id"},
        {144, "heroku.dyno.id"},
    };
    std::array<ItemName, ITEM_NAME_SLOTS> names{};
    for (const auto& [id, key] : KEYS) {
        names[id] = {key, false};
    }
    for (const auto& [id, key] : IDENTIFICATION_KEYS) {
        names[id] = {key, true};
    }
    return names;
}

constexpr std::array<ItemName, ITEM_NAME_SLOTS> ITEM_NAMES = makeItemNames();

constexpr AttributeDescriptor descriptorFor(Realm realm)
{
    return {Domain::predefined, realm, 70, Source::processGroupResult};
}

// The items a list really holds (a count beyond the array is not believed).
std::span<const PgIdItem> itemsOf(const PgIdItemList& list)
{
    return {list.items, static_cast<std::size_t>(
                            std::min<std::uint64_t>(list.count, MAX_ITEM_ENTRIES))};
}

std::string_view itemName(std::uint32_t id, CollectFor purpose)
{
    if (id >= ITEM_NAME_SLOTS) {
        return {};
    }
    const ItemName& name = ITEM_NAMES[id];
    if (name.identificationOnly && purpose != CollectFor::IdentificationMessage) {
        return {};
    }
    return name.key;
}

const PgIdItem* firstItem(const PgIdItemList& list, std::uint32_t id)
{
    const auto items = itemsOf(list);
    const auto found =
        std::ranges::find_if(items, [id](const PgIdItem& item) { return item.key == id; });
    return found != items.end() ? &*found : nullptr;
}

class Adder {
public:
    explicit Adder(CollectionContext& context) : m_context(context) {}

    bool add(const std::string& key, std::string_view value, Realm realm,
             std::string_view label = "Resource Attribute from PG Items", std::string_view prefix = {})
    {
        const bool added = m_context.sink.add(
            key, basics::string::EncodedString(std::string(value), UTF8_CCSID),
            descriptorFor(realm), InsertMode::keepExisting);
        if (added && util::Log::isLoggable(m_context.debug, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_context.debug, util::Log::LEVEL_DEBUG, "{}{} [{}:{}]", prefix,
                                    label, key, loggableValue(key, value));
        }
        return added;
    }

private:
    CollectionContext& m_context;
};

} // namespace

void addProcessGroupAttributes(CollectionContext& context)
{
    const ProcessGroupIdResult* result = context.agent.getProcessGroupIdResult();
    if (result == nullptr) {
        return;
    }
    Adder adder(context);
    std::string podUid;
    std::string clusterUid;
    std::string containerName;
    for (const PgIdItemList* list : {&result->groupItems, &result->nodeItems}) {
        for (const PgIdItem& item : itemsOf(*list)) {
            const std::string_view name = itemName(item.key, context.purpose);
            if (name.empty() || item.value == nullptr ||
                !adder.add(std::string(name), item.value, Realm::Process)) {
                continue;
            }
            switch (item.key) {
            case PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID:
                podUid = item.value;
                break;
            case PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID:
                clusterUid = item.value;
                break;
            case PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME:
                containerName = item.value;
                break;
            default:
                break;
            }
        }
    }
    const std::string_view detectedName(
        result->groupName, ::strnlen(result->groupName, sizeof result->groupName));
    adder.add("zq.process_group.detected_name", detectedName, Realm::Process);

    const bool topologyIds =
        !context.runtime.registerBoolean("debugDisableVarnholdexEnrichmentNative", false).get();
    constexpr std::int32_t PROCESS_GROUP = 4;
    constexpr std::int32_t CONTAINER_GROUP = 7;
    constexpr std::int32_t CONTAINER_GROUP_INSTANCE = 8;
    constexpr std::string_view VARNHOLDEX_LABEL = "Varnholdex Attribute from PG Items";
    if (result->cgId != 0) {
        adder.add("zq.entity.container_group", makeEntityId(CONTAINER_GROUP, result->cgId),
                  Realm::Container);
        adder.add("zq.entity.container_group_instance",
                  makeEntityId(CONTAINER_GROUP_INSTANCE, result->cgiId), Realm::Container);
        if (topologyIds) {
            const bool kubernetes = !podUid.empty() && !clusterUid.empty() && !containerName.empty();
            const communication::VarnholdexId id = communication::VarnholdexId::forContainer(
                kubernetes ? pg_calculateContainerVarnholdexId(clusterUid.c_str(), podUid.c_str(),
                                                               containerName.c_str())
                           : result->cgiId);
            adder.add("zq.varnholdex.container", id.toString(), Realm::Container, VARNHOLDEX_LABEL,
                      kubernetes ? "K8s " : "");
        }
        if (context.purpose == CollectFor::IdentificationMessage) {
            const PgIdItem* springConfig =
                firstItem(result->cgItems, PG_ID_CALC_INPUT_KEY_AZURE_SPRING_CLOUD_CONFIG_URI);
            const PgIdItem* pod =
                firstItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME);
            if (springConfig != nullptr && springConfig->text != nullptr && pod != nullptr &&
                pod->value != nullptr) {
                adder.add("k8s.pod.name", pod->value, Realm::Container);
            }
        }
    }
    if (topologyIds) {
        adder.add("zq.varnholdex.process",
                  communication::VarnholdexId::forProcess(result->groupInstanceId).toString(),
                  Realm::Process, VARNHOLDEX_LABEL);
        IAgentModule& agent = context.agent;
        const bool trustworthyHost = !agent.isStandalone() || !agent.isRunningInContainer() ||
                                     (agent.isCloudNativeDeployment() && agent.isSameTenantAsOsAgent());
        if (trustworthyHost) {
            adder.add("zq.varnholdex.host",
                      communication::VarnholdexId::forHost(result->hostId).toString(), Realm::Host,
                      VARNHOLDEX_LABEL);
        }
    }
    if (context.purpose == CollectFor::IdentificationMessage) {
        adder.add("zq.process_group.id", makeEntityId(PROCESS_GROUP, result->groupId),
                  Realm::Process);
    }
}

} // namespace agent::resourceattributes::detail
