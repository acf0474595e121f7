// The Correlation's part of the span export: the process Resource, encoded once, and the
// sub-path resource attributes of a path's first message.

#include <correlation/Correlation.h>

#include <correlation/spanprotocol/SpanExportBuilder.h>

#include <agent/communication/MessageAllocator.h>
#include <protostream/OutputBuffer.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>

namespace correlation {

std::string_view
Correlation::getPreSerializedResourcesForSpans(agent::communication::MessageAllocator& allocator,
                                               protostream::OutputBuffer& buffer)
{
    ResourceAttributes attributes;
    std::size_t size = 0;
    {
        // Held while encoding: the Resource is encoded exactly once, whoever asks first.
        util::detail::SpinWordGuard lock(m_processAttributesLock);
        if (m_processAttributesSerialized) {
            return m_processAttributesBytes;
        }
        attributes = std::move(m_processAttributes);
        m_processAttributes.clear();
        const agent::communication::MessageAllocator::AutoPointer bytes =
            span::serializeResource(attributes, allocator, buffer, m_warningLog);
        m_processAttributesBytes.assign(static_cast<const char*>(bytes.data()), bytes.size());
        m_processAttributesSerialized = true;
        size = bytes.size();
    }
    // The bytes never change from here on, so the view stays good without the lock.
    if (size > 0) {
        if (isVerboseSpanLogging() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "Pre-serialized Resources for spans ({} bytes): {}", size,
                                    attributes.toString());
        }
    } else if (!attributes.empty()) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "Failed to serialize Resources for spans: {}",
                                attributes.toString());
    }
    return m_processAttributesBytes;
}

bool Correlation::writeSubPathResourceAttributes(
    protostream::protocols::messages::SubPathMetaDataMessageEncoder& encoder)
{
    return m_subPathResourceAttributes->writeTo(
        encoder, m_config.current().subPathResourceAttributesMaxCount.get(), m_log);
}

bool Correlation::readSpanProtocolLogging(util::RuntimeConfig& config)
{
    return config.registerBoolean("debugLogSpanProtocolNative", false).get();
}

} // namespace correlation
