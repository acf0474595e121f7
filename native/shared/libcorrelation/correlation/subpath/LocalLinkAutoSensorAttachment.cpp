#include <correlation/subpath/LocalLinkAutoSensorAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>

#include <basics/hash/MurmurHash.h>

#include <fmt/format.h>

#include <array>

namespace correlation {

namespace {
constexpr std::uint64_t KEY_SEED = 0xe17a1465;
} // namespace

const char* getSampleTypeName(SampleType type) noexcept
{
    switch (type) {
    case SampleType::UNDEFINED:
        return "SampleType::UNDEFINED";
    case SampleType::DIRECT:
        return "SampleType::DIRECT";
    case SampleType::INDIRECT:
        return "SampleType::INDIRECT";
    }
    return "invalid SampleType enum";
}

std::string AutoSensorContext::toString() const
{
    return fmt::format("AutoSensorContext(value({}),thread({},{}),{},{})",
                       AttachmentValue::getTypeName(value.getType()), threadId,
                       threadName ? logging::getEscapedText(threadName->bytes()) : "empty",
                       creationValue, getSampleTypeName(sampleType));
}

LocalLinkAutoSensorAttachment::LocalLinkAutoSensorAttachment(std::uint16_t linkId,
                                                             const AutoSensorContext& context)
    : localLinkId(linkId), threadId(context.threadId),
      sampleType(static_cast<std::uint8_t>(context.sampleType)), threadName(context.threadName)
{
    attachment.setHandle(Correlation::INVALID_ATTACHMENT);
    attachment.setCreationValue(static_cast<std::uint32_t>(context.creationValue));
}

std::uint64_t LocalLinkAutoSensorAttachment::makeKey(std::uint16_t localLinkId,
                                                     std::uint64_t threadId,
                                                     SampleType sampleType) noexcept
{
    const std::array<std::uint64_t, 2> inner{localLinkId, threadId};
    const std::array<std::uint64_t, 2> outer{
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(sampleType))),
        basics::hash::murmurHash64A(inner.data(), sizeof(inner), KEY_SEED)};
    return basics::hash::murmurHash64A(outer.data(), sizeof(outer), KEY_SEED);
}

} // namespace correlation
