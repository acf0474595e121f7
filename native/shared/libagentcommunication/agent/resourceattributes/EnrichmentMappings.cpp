#include <agent/resourceattributes/EnrichmentMappings.h>

#include <agent/IAgentModule.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <util/RuntimeConfig.h>

#include <mutex>

namespace agent::resourceattributes {

namespace {

struct MappingStore {
    std::mutex mutex;
    std::int64_t revision = 0;
    std::shared_ptr<const AgentEnrichmentMappingList> mappings;
};

/// Made at first use, and never destroyed: periodic tasks may still run while the process
/// ends.
MappingStore& mappingStore()
{
    static MappingStore* store = new MappingStore();
    return *store;
}

communication::EnrichmentDebugLogger loggerOf(IAgentModule& module)
{
    return communication::EnrichmentDebugLogger(
        module.getLog(), module.getRuntimeConfig().registerBoolean(DEBUG_SWITCH, false));
}

} // namespace

RequestCreator createAgentEnrichmentMappingsRequestCreator(IAgentModule& module)
{
    return [logger = loggerOf(module)](communication::MessageAllocator& allocator) {
        return communication::createAgentEnrichmentMappingsRequest(
            detail::storedAgentEnrichmentMappingsRevision(), allocator, logger);
    };
}

ResponseHandler createAgentEnrichmentMappingsResponseHandler(IAgentModule& module)
{
    return [logger = loggerOf(module)](
               const communication::MessageContext<
                   communication::AgentEnrichmentMappingsResponseMessage>& response) {
        auto result = communication::handleAgentEnrichmentMappingsResponse(
            communication::AgentEnrichmentMappingsRequest::ResponseContextType(
                response, response.getErrorCode()),
            logger);
        // Revision 0 is what a response without a revision counts as: it carries nothing the
        // agent could ask after.
        if (!result || result->first == 0) {
            return;
        }
        auto mappings =
            std::make_shared<const AgentEnrichmentMappingList>(std::move(result->second));
        MappingStore& store = mappingStore();
        std::lock_guard lock(store.mutex);
        store.revision = result->first;
        store.mappings = std::move(mappings);
    };
}

std::shared_ptr<const AgentEnrichmentMappingList> getAgentEnrichmentMappings()
{
    MappingStore& store = mappingStore();
    std::lock_guard lock(store.mutex);
    return store.mappings;
}

bool registerPeriodicAgentEnrichmentMappingsRequest(IAgentModule& module)
{
    if (module.getRuntimeConfig().registerBoolean(DISABLE_OPTION, false).get()) {
        return false;
    }
    communication::PeriodicMessageCenter* center = module.tryGetPeriodicMessageCenter();
    if (center == nullptr) {
        return false;
    }
    RequestCreator creator = createAgentEnrichmentMappingsRequestCreator(module);
    ResponseHandler handler = createAgentEnrichmentMappingsResponseHandler(module);
    communication::PeriodicMessageCenter::RequestOptions options;
    options.name = PERIODIC_REQUEST_NAME;
    center->registerPeriodicRequest(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_ENRICHMENT_MAPPINGS,
        [creator](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            return &creator(allocator)->base;
        },
        [handler](const communication::BaseMessageContext& answer) {
            handler(communication::MessageContext<
                    communication::AgentEnrichmentMappingsResponseMessage>(answer));
        },
        communication::AgentEnrichmentMappingsResponseMessage::descriptor(), options, {});
    return true;
}

namespace detail {

std::int64_t storedAgentEnrichmentMappingsRevision()
{
    MappingStore& store = mappingStore();
    std::lock_guard lock(store.mutex);
    return store.revision;
}

void setAgentEnrichmentMappingsForTesting(std::int64_t revision, AgentEnrichmentMappingList mappings)
{
    auto stored = std::make_shared<const AgentEnrichmentMappingList>(std::move(mappings));
    MappingStore& store = mappingStore();
    std::lock_guard lock(store.mutex);
    store.revision = revision;
    store.mappings = std::move(stored);
}

void resetAgentEnrichmentMappingsForTesting()
{
    MappingStore& store = mappingStore();
    std::lock_guard lock(store.mutex);
    store.revision = 0;
    store.mappings.reset();
}

} // namespace detail

} // namespace agent::resourceattributes
