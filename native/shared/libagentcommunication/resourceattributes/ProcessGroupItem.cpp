/*
 * Derives the orchestration type of a process from the items of its process-group result. One pass
 * over the group items and one over the node items only remember candidates; the decision is taken
 * afterwards, so the order of items of different kinds has no influence on it. The chain of
 * conditions is the order of precedence, and each branch sets the type together with the item that
 * decided it.
 */
#include <resourceattributes/ProcessGroupItem.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace resourceattributes {

namespace {

// Each of these keys alone is enough for the serverless type, even next to a pod or a container
// item.
constexpr std::array<std::uint32_t, 10> INSTANCE_KEYS = {
    PG_ID_CALC_INPUT_KEY_GAE_INSTANCE,
    PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN,
    PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_ID,
    PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_INSTANCE_ID,
    PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_REPLICA_NAME,
    PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_INSTANCEID,
    PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_REPLICAID,
    PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_REVISION,
    PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_EXECUTION,
    PG_ID_CALC_INPUT_KEY_HEROKU_DYNO,
};

// The items a list really holds (a count beyond the array is not believed).
std::uint64_t itemCount(const PgIdItemList& list)
{
    return std::min<std::uint64_t>(list.count, MAX_ITEM_ENTRIES);
}

// Asked for container items only; the other kinds count by their key, even with a null or empty
// value.
bool hasValue(const PgIdItem& item)
{
    return item.value != nullptr && item.value[0] != '\0';
}

} // namespace

Protocols__Global__CONTAINERORCHESTRATIONTYPE findProcessGroupItem(
    const util::ProcessGroupIdResult& result, const PgIdItem** item)
{
    const PgIdItem* serviceFabric = nullptr;
    const PgIdItem* springApps = nullptr;
    // A later item with the same key replaces the earlier one, here and for the pod, Cloud Foundry
    // and instance items below.
    for (std::uint64_t i = 0; i < itemCount(result.groupItems); ++i) {
        const PgIdItem& candidate = result.groupItems.items[i];
        if (candidate.key == PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_CODEPACKAGENAME) {
            serviceFabric = &candidate;
        } else if (candidate.key == PG_ID_CALC_INPUT_KEY_AZURE_SPRING_APPLICATION_NAME) {
            springApps = &candidate;
        }
    }
    const PgIdItem* container = nullptr;
    const PgIdItem* pod = nullptr;
    const PgIdItem* cloudFoundry = nullptr;
    const PgIdItem* instance = nullptr;
    for (std::uint64_t i = 0; i < itemCount(result.nodeItems); ++i) {
        const PgIdItem& candidate = result.nodeItems.items[i];
        switch (candidate.key) {
        case PG_ID_CALC_INPUT_KEY_CONTAINER_NAME:
        case PG_ID_CALC_INPUT_KEY_CONTAINER_ID:
            // The first container item with a value stays.
            if (container == nullptr || !hasValue(*container)) {
                container = &candidate;
            }
            break;
        case PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME:
            pod = &candidate;
            break;
        case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID:
            cloudFoundry = &candidate;
            break;
        default:
            if (std::find(INSTANCE_KEYS.begin(), INSTANCE_KEYS.end(), candidate.key) !=
                INSTANCE_KEYS.end()) {
                instance = &candidate;
            }
            break;
        }
    }

    using Type = Protocols__Global__CONTAINERORCHESTRATIONTYPE;
    const PgIdItem* decidedBy = nullptr;
    Type type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE;
    // Must be tested before the plain instance case: the type is the same, but without an instance
    // item the code package name still decides.
    if (serviceFabric != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS;
        decidedBy = instance != nullptr ? instance : serviceFabric;
    } else if (springApps != nullptr && pod != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS;
        decidedBy = pod;
    } else if (instance != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS;
        decidedBy = instance;
    } else if (pod != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES;
        decidedBy = pod;
    } else if (cloudFoundry != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_CLOUD_FOUNDRY;
        decidedBy = cloudFoundry;
    } else if (container != nullptr) {
        type = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_PURE_DOCKER;
        decidedBy = container;
    }
    // Written for the NONE type too, so the caller's pointer never keeps an old value.
    if (item != nullptr) {
        *item = decidedBy;
    }
    return type;
}

} // namespace resourceattributes
