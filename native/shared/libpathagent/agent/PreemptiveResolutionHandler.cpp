#include <agent/PreemptiveResolutionHandler.h>

#include <agent/ConcurrentCachedStrings.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/ConfigNodeReference.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protostream/Protostream.h>
#include <protostream/dataresolution/DataResolutionResponse.proto.h>

#include <exception>
#include <mutex>
#include <vector>

namespace agent {

namespace {

using basics::string::EncodedString;
using protostream::protocols::dispatching::StringEncoder;
using protostream::protocols::messages::MethodMetaDataContentEncoder;
using protostream::protocols::messages::MethodMetaDataResponseEncoder;
using protostream::protocols::messages::StringResponseEncoder;

constexpr const char* kPreemptMethods = "booleanMap/subpathsender.preemptMethods";
constexpr const char* kPreemptStrings = "booleanMap/subpathsender.preemptStrings";

void writeEncodedString(StringEncoder&& encoder, const EncodedString& text)
{
    encoder.writeValue(text.bytes());
    if (text.ccsid() != util::ccsid::UTF8) {
        encoder.writeCcsid(text.ccsid());
    }
}

// One record, its fields in their logical order. The buffer is written back to front, so on
// the wire they come in reverse: the signature (first parameter first) up to the method id.
void writeMethodMetaData(MethodMetaDataContentEncoder& content,
                         const instrumentation::core::MethodDescriptor& descriptor,
                         std::vector<EncodedString>& signature)
{
    content.writeMethodId(descriptor.getMethodId());
    writeEncodedString(content.startMethodName(), descriptor.getMethodName());
    content.writeClassId(instrumentation::core::computeClassId(descriptor));
    writeEncodedString(content.startClassName(), descriptor.getClassName());
    content.writeIsNoParamMethod(descriptor.isNoParamMethod());
    content.writeIsNoReturnValueMethod(descriptor.isNoReturnValueMethod());
    content.writeIsAgentMethod(descriptor.isAgentMethod());
    if (const EncodedString& fileName = descriptor.getFileName(); !fileName.empty()) {
        writeEncodedString(content.startFileName(), fileName);
    }
    if (const EncodedString& basePath = descriptor.getBasePath(); !basePath.empty()) {
        writeEncodedString(content.startBasePath(), basePath);
    }
    if (!descriptor.isNoReturnValueMethod()) {
        writeEncodedString(content.startReturnType(), descriptor.getReturnType());
    }
    if (!descriptor.isNoParamMethod()) {
        signature.clear();
        descriptor.getSignature(signature);
        for (auto it = signature.rbegin(); it != signature.rend(); ++it) {
            writeEncodedString(content.startSignature(), *it);
        }
    }
}

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

PreemptiveResolutionHandler::PreemptiveResolutionHandler(Services services)
    : m_log(services.log), m_methodRegistry(UTIL_REQUIRE_NOT_NULL(services.methodRegistry)),
      m_cachedStrings(services.cachedStrings),
      m_configHub(UTIL_REQUIRE_NOT_NULL(services.configHub)),
      m_allocator(UTIL_REQUIRE_NOT_NULL(services.allocator)), m_send(std::move(services.send)),
      m_preemptByDefault(services.preemptByDefault)
{
    if (!m_send) {
        UTIL_THROW(util::IllegalArgumentException("Illegal argument"));
    }
    config::structured::ConfigHive& hive =
        m_configHub->resolveHive(config::structured::CONFIG_HIVE_1);
    hive.registerProvider(this);
    try {
        hive.registerListener(this);
    } catch (...) {
        hive.unregisterProvider(this);
        throw;
    }
}

PreemptiveResolutionHandler::~PreemptiveResolutionHandler()
{
    try {
        config::structured::ConfigHive& hive =
            m_configHub->resolveHive(config::structured::CONFIG_HIVE_1);
        hive.unregisterProvider(this);
        hive.unregisterListener(this);
        if (m_cachedStrings != nullptr) {
            m_cachedStrings->removeStringListener(listenerId());
        }
        m_methodRegistry->removeListener(this);
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "PreemptiveResolutionHandler destructor");
    }
}

void PreemptiveResolutionHandler::provideConfig(
    config::structured::ConfigMapper& mapper,
    const config::structured::ConfigNodeReference& /*source*/)
{
    const bool preempt = m_preemptByDefault;
    mapper.mapBoolWithDefault(kPreemptMethods, kPreemptMethods, preempt);
    mapper.mapBoolWithDefault(kPreemptStrings, kPreemptStrings, preempt);
    if (preempt) {
        util::Log::logMessage(m_log, util::Log::LEVEL_INFO,
                              "Preempting string and method metadata.");
    }
}

void PreemptiveResolutionHandler::onConfigChanged(
    const config::structured::ConfigNodeReference& config)
{
    const bool methods = config.getBool(kPreemptMethods);
    if (m_methodsEnabled.exchange(methods) != methods) {
        if (methods) {
            m_methodRegistry->addListener(this,
                                          [this](instrumentation::core::MethodDescriptorPtr added) {
                                              onMethodAdded(std::move(added));
                                          });
        } else {
            m_methodRegistry->removeListener(this);
        }
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "Preempting method metadata %s",
                             methods ? "enabled" : "disabled");
    }
    if (m_cachedStrings == nullptr) {
        return;
    }
    const bool strings = config.getBool(kPreemptStrings);
    if (m_stringsEnabled.exchange(strings) != strings) {
        if (strings) {
            m_cachedStrings->addStringListener(
                listenerId(),
                [this](std::uint64_t id, std::shared_ptr<const util::HashableString> text) {
                    onStringAdded(static_cast<std::int64_t>(id), std::move(text));
                });
        } else {
            m_cachedStrings->removeStringListener(listenerId());
        }
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "Preempting strings %s",
                             strings ? "enabled" : "disabled");
    }
}

void PreemptiveResolutionHandler::onMethodAdded(
    instrumentation::core::MethodDescriptorPtr descriptor)
{
    std::lock_guard guard(m_lock);
    m_pendingMethods.insert(std::move(descriptor));
}

void PreemptiveResolutionHandler::onStringAdded(std::int64_t id,
                                                std::shared_ptr<const util::HashableString> text)
{
    std::lock_guard guard(m_lock);
    m_pendingStrings.insert_or_assign(id, std::move(text));
}

void PreemptiveResolutionHandler::flush()
{
    PendingMethods methods;
    PendingStrings strings;
    {
        std::lock_guard guard(m_lock);
        methods.swap(m_pendingMethods);
        strings.swap(m_pendingStrings);
    }
    // A kind that fails goes back to the pending ones: dropping it would leave the server
    // without the texts of ids it never asks for again.
    if (!methods.empty()) {
        try {
            sendMethods(methods);
        } catch (...) {
            const std::string reason = describe(std::current_exception());
            const std::size_t count = methods.size();
            {
                std::lock_guard guard(m_lock);
                m_pendingMethods.merge(methods);
            }
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Preemptive resolution: sending the metadata of {} methods "
                                    "failed, kept for the next flush: {}",
                                    count, reason);
        }
    }
    if (!strings.empty()) {
        try {
            sendStrings(strings);
        } catch (...) {
            const std::string reason = describe(std::current_exception());
            const std::size_t count = strings.size();
            {
                std::lock_guard guard(m_lock);
                // A string added for the same id meanwhile is newer and stays.
                m_pendingStrings.merge(strings);
            }
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Preemptive resolution: sending {} strings failed, kept for "
                                    "the next flush: {}",
                                    count, reason);
        }
    }
}

void PreemptiveResolutionHandler::sendMethods(const PendingMethods& methods)
{
    m_buffer.clear();
    {
        MethodMetaDataResponseEncoder response(m_buffer);
        for (const instrumentation::core::MethodDescriptorPtr& descriptor : methods) {
            MethodMetaDataContentEncoder content = response.startMethodMetadata();
            writeMethodMetaData(content, *descriptor, m_signature);
        }
    }
    sendBuffer(PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION);
}

void PreemptiveResolutionHandler::sendStrings(const PendingStrings& strings)
{
    m_buffer.clear();
    {
        StringResponseEncoder response(m_buffer);
        for (const auto& [id, pointer] : strings) {
            StringEncoder entry = response.startMessage();
            const util::HashableString& text = *pointer;
            if (!text.empty() || text.hash() != 0) {
                entry.writeValue(text.bytes());
                if (text.ccsid() != util::ccsid::UTF8) {
                    entry.writeCcsid(text.ccsid());
                }
                if (text.truncated()) {
                    entry.writeTruncated(true);
                }
            }
            entry.writeHash(static_cast<std::uint64_t>(id));
        }
    }
    sendBuffer(PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION);
}

void PreemptiveResolutionHandler::sendBuffer(std::int32_t contentType)
{
    communication::SerializedUniqueMessage message =
        protostream::makeSerializedUniqueMessage(m_buffer, *m_allocator, contentType);
    m_buffer.clear();
    m_send(std::move(message));
}

} // namespace agent
