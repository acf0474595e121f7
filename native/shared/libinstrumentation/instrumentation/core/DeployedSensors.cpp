#include <instrumentation/core/DeployedSensors.h>

#include <instrumentation/core/IMethodRegistry.h>
#include <util/protobuf/EmbeddedStringCache.h>

#include <protocols/messages/deployedsensors/InstrumentedMethod.pb-c.h>
#include <protocols/messages/deployedsensors/InstrumentedMethodUsingStringCache.pb-c.h>
#include <protocols/messages/deployedsensors/MethodMetaData.pb-c.h>
#include <protocols/messages/deployedsensors/MethodMetaDataUsingStringCache.pb-c.h>
#include <protocols/messages/shared/EmbeddedStringCache.pb-c.h>

#include <mutex>

namespace instrumentation::core {

namespace {

using agent::communication::MessageAllocator;
using agent::communication::MessageBase;
using agent::communication::UnpackedMessagePointer;
using basics::string::EncodedString;
using InstrumentedMethod = Protocols__Messages__Deployedsensors__InstrumentedMethod;
using InstrumentedMethodUsingCache =
    Protocols__Messages__Deployedsensors__InstrumentedMethodUsingStringCache;
using DeployedMetaData = Protocols__Messages__Deployedsensors__MethodMetaData;
using DeployedMetaDataUsingCache =
    Protocols__Messages__Deployedsensors__MethodMetaDataUsingStringCache;
using SensorMap = std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>;

// Class and file names go into a reply only when they hold text.
bool isListedName(const EncodedString& name)
{
    return name.ccsid() != util::ccsid::CCSID_INVALID && !name.empty();
}

// Calls list with the descriptor and sensor-name ids of each recorded method the registry
// knows, in the map's order, at most limit times. Returns whether a further method the
// registry knows was left out, so that a reply of exactly limit methods is not marked cut.
template <class List>
bool listKnownMethods(const SensorMap& methods, IMethodRegistry& registry, std::size_t limit,
                      List&& list)
{
    std::size_t listed = 0;
    for (const auto& [methodId, sensorIds] : methods) {
        const MethodDescriptorPtr descriptor = registry.getMethod(methodId);
        if (!descriptor) {
            continue;
        }
        if (listed == limit) {
            return true;
        }
        list(*descriptor, sensorIds);
        ++listed;
    }
    return false;
}

} // namespace

DeployedSensors::DeployedSensors()
{
    m_methods.max_load_factor(1.0F);
}

DeployedSensors::~DeployedSensors() = default;

void DeployedSensors::registerInstrumentedMethod(std::uint64_t methodId,
                                                 const std::set<std::string>& sensorNames)
{
    std::lock_guard lock(m_lock);
    std::vector<std::uint16_t> ids;
    ids.reserve(sensorNames.size());
    for (const std::string& name : sensorNames) {
        ids.push_back(m_sensorNames.put(name));
    }
    // The first registration stays; the names of a later one remain interned all the same.
    m_methods.try_emplace(methodId, std::move(ids));
}

bool DeployedSensors::isRegistered(std::uint64_t methodId)
{
    std::lock_guard lock(m_lock);
    return m_methods.contains(methodId);
}

Protocols__Messages__Deployedsensors__DeployedSensorsResponse* DeployedSensors::handleRequest(
    IMethodRegistry& registry,
    const agent::communication::MessageContext<DeployedSensorsRequestMessage>& request,
    MessageAllocator& allocator)
{
    std::lock_guard lock(m_lock);
    UnpackedMessagePointer<Response> response(
        MessageAllocator::allocateMessage<
            Response, protocols__messages__deployedsensors__deployed_sensors_response__init>(
            allocator));
    const bool truncated = request->has_canhandlestringcache && request->canhandlestringcache
                               ? buildResponseUsingStringCache(registry, *response, allocator)
                               : buildResponse(registry, *response, allocator);
    if (truncated) {
        response->has_istruncated = 1;
        response->istruncated = 1;
    }
    return response.release();
}

bool DeployedSensors::buildResponse(IMethodRegistry& registry, Response& response,
                                    MessageAllocator& allocator)
{
    std::vector<EncodedString> signature;
    return listKnownMethods(
        m_methods, registry, MAX_METHODS,
        [&](const MethodDescriptor& descriptor, const std::vector<std::uint16_t>& sensorIds) {
            UnpackedMessagePointer<InstrumentedMethod> method(
                MessageAllocator::allocateMessage<
                    InstrumentedMethod,
                    protocols__messages__deployedsensors__instrumented_method__init>(allocator));
            auto* metaData = MessageAllocator::allocateMessage<
                DeployedMetaData, protocols__messages__deployedsensors__method_meta_data__init>(
                allocator);
            method->methodmetadata = metaData;
            metaData->methodname = MessageBase::createString(allocator, descriptor.getMethodName());
            // Every parameter type, whatever the method's flags say, up to its first zero byte.
            descriptor.getSignature(signature);
            for (const EncodedString& type : signature) {
                UnpackedMessagePointer<Protocols__Dispatching__String> entry(
                    MessageBase::createCString(allocator, type));
                MessageBase::appendRepeated(allocator, metaData->parametertype,
                                            metaData->n_parametertype, entry);
            }
            metaData->returntype = MessageBase::createString(allocator, descriptor.getReturnType());
            if (const EncodedString& className = descriptor.getClassName();
                isListedName(className)) {
                metaData->classname = MessageBase::createString(allocator, className);
            }
            if (const EncodedString& fileName = descriptor.getFileName(); isListedName(fileName)) {
                metaData->filename = MessageBase::createString(allocator, fileName);
            }
            for (const std::uint16_t id : sensorIds) {
                const std::string& name = m_sensorNames.get(id);
                UnpackedMessagePointer<Protocols__Dispatching__String> sensor(
                    MessageBase::createString(allocator, name.data(), name.size(),
                                              util::ccsid::UTF8));
                MessageBase::appendRepeated(allocator, method->sensor, method->n_sensor, sensor);
            }
            MessageBase::appendRepeated(allocator, response.instrumentedmethod,
                                        response.n_instrumentedmethod, method);
        });
}

bool DeployedSensors::buildResponseUsingStringCache(IMethodRegistry& registry, Response& response,
                                                    MessageAllocator& allocator)
{
    util::protobuf::EmbeddedStringCache cache;
    std::vector<EncodedString> signature;
    const bool truncated = listKnownMethods(
        m_methods, registry, MAX_METHODS_USING_STRING_CACHE,
        [&](const MethodDescriptor& descriptor, const std::vector<std::uint16_t>& sensorIds) {
            UnpackedMessagePointer<InstrumentedMethodUsingCache> method(
                MessageAllocator::allocateMessage<
                    InstrumentedMethodUsingCache,
                    protocols__messages__deployedsensors__instrumented_method_using_string_cache__init>(
                    allocator));
            auto* metaData = MessageAllocator::allocateMessage<
                DeployedMetaDataUsingCache,
                protocols__messages__deployedsensors__method_meta_data_using_string_cache__init>(
                allocator);
            method->methodmetadata = metaData;
            metaData->has_methodname = 1;
            metaData->methodname = cache.put(descriptor.getMethodName());
            descriptor.getSignature(signature);
            for (const EncodedString& type : signature) {
                MessageBase::appendRepeated(allocator, metaData->parametertype,
                                            metaData->n_parametertype, cache.put(type));
            }
            metaData->has_returntype = 1;
            metaData->returntype = cache.put(descriptor.getReturnType());
            if (const EncodedString& className = descriptor.getClassName();
                isListedName(className)) {
                metaData->has_classname = 1;
                metaData->classname = cache.put(className);
            }
            if (const EncodedString& fileName = descriptor.getFileName(); isListedName(fileName)) {
                metaData->has_filename = 1;
                metaData->filename = cache.put(fileName);
            }
            for (const std::uint16_t id : sensorIds) {
                MessageBase::appendRepeated(
                    allocator, method->sensor, method->n_sensor,
                    cache.put(EncodedString(m_sensorNames.get(id), util::ccsid::UTF8)));
            }
            MessageBase::appendRepeated(allocator, response.instrumentedmethodusingcache,
                                        response.n_instrumentedmethodusingcache, method);
        });
    response.stringcache = cache.createMessage(allocator).release();
    return truncated;
}

} // namespace instrumentation::core
