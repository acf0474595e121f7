#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/ServiceAttachments.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

namespace correlation {

namespace {

std::string describe(const util::HashableString& value)
{
    return logging::getCapturedStringText(value);
}

// The service types of the DynamoDB and Cosmos DB method types, which have no entry of their
// own; 100 (undefined) for every other method type.
std::int32_t cloudDatabaseServiceType(std::int32_t methodType) noexcept
{
    if (methodType >= 110 && methodType <= 113) {
        return 600;
    }
    if (methodType >= 114 && methodType <= 117) {
        return 601;
    }
    if (methodType >= 118 && methodType <= 122) {
        return 602;
    }
    switch (methodType) {
    case 200:
    case 201:
    case 208:
    case 209:
    case 213:
    case 216:
    case 218:
    case 222:
    case 224:
    case 226:
    case 228:
    case 230:
        return 500;
    case 207:
    case 227:
        return 502;
    default:
        break;
    }
    return methodType >= 202 && methodType <= 231 ? 501 : 100;
}

} // namespace

std::string UnitTestAttachment::toString() const
{
    return fmt::format("number={}, text={}, host={}", m_number, describe(m_text), describe(m_host));
}

std::string AzureFunctionsServiceAttachment::toString() const
{
    return fmt::format("siteName={}, functionName={}, className={}", describe(m_siteName),
                       describe(m_functionName), describe(m_className));
}

sampling::SamplingKey AzureFunctionsServiceAttachment::getSamplingKey() const
{
    return serviceSamplingKey({&m_siteName, &m_functionName});
}

void AzureFunctionsServiceAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startAzureFunctionsServiceAttachment();
        message.writeMarker(1);
        message.writeSiteName(m_siteName);
        message.writeFunctionName(m_functionName);
        message.writeClassName(m_className);
    }
    clearWrittenFields(context.final);
}

void SQLAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    (void)value.getString();
    if (field == BIND_VALUES) {
        ++m_bindValueCount;
    } else {
        ++m_bindKeyCount;
    }
}

void SQLAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_splitPrepareAggregation = correlation.config().current().splitDbPrepareExecutionAggregation;
    setSpanAttributePropagation(correlation.config().getSpanAttributePropagationSet() != nullptr);
}

std::optional<Attachment::PropagatedSpanAttribute> SQLAttachment::getPropagatedSpanAttribute() const
{
    if (!isSpanAttributePropagation() || !m_definingOperation || m_definingOperation->empty()) {
        return std::nullopt;
    }
    SpanAttributes attributes;
    static_cast<void>(attributes.add(util::HashableString("db.operation.name"),
                                     CaptureValue(util::HashableString(*m_definingOperation)),
                                     SpanAttributes::Overwrite));
    return PropagatedSpanAttribute{std::move(attributes), SpanAttributes::Overwrite};
}

void SQLAttachment::deriveServiceType(bool poolHasServiceType) noexcept
{
    if (m_methodType > 231) {
        return;
    }
    if (poolHasServiceType) {
        m_serviceType = 100;
    } else if (const std::optional<std::int32_t> entry = serviceTypeOfMethodType(m_methodType)) {
        m_serviceType = *entry;
    } else {
        m_serviceType = cloudDatabaseServiceType(m_methodType);
    }
    setChanged(true);
}

bool SQLAttachment::isReadyForSending(const Correlation& correlation) const noexcept
{
    return !correlation.config().current().waitForMongoDbFindServiceType || m_methodType != 31 ||
           m_serviceType != -1;
}

std::uint64_t SQLAttachment::cacheKeyOf(std::uint64_t hash) const noexcept
{
    if (hash == 0) {
        return 0;
    }
    const bool resultSet = m_methodType >= 9 && m_methodType <= 11;
    const bool prepare = (m_methodType == 1 || m_methodType == 2) && m_splitPrepareAggregation;
    return resultSet || prepare ? hash + static_cast<std::uint64_t>(m_methodType) : hash;
}

void SQLAttachment::setSqlOptions(std::int32_t maxLength, bool normalize,
                                  std::uint64_t hash) noexcept
{
    m_maxLength = maxLength;
    m_normalize = normalize;
    m_cacheKey = cacheKeyOf(hash);
}

void SQLAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Written back to front: on the wire round trips come first and the service type last.
    auto message = context.nodeEncoder->startSql();
    if (!m_serviceTypeSent) {
        message.writeServiceType(m_serviceType != -1 ? m_serviceType : m_methodType);
        m_serviceTypeSent = true;
    }
    message.writeSql(m_statement);
    m_statement = util::HashableString();
    if (m_rowsReturned != -1) {
        message.writeRowsReturned(m_rowsReturned);
        m_rowsReturned = -1;
    }
    if (m_fetchSize != -1) {
        message.writeResultsetFetchSize(m_fetchSize);
        m_fetchSize = -1;
    }
    if (m_roundTrips != -1) {
        message.writeRoundtrips(m_roundTrips);
        m_roundTrips = -1;
    }
}

std::string SQLAttachment::toString() const
{
    return fmt::format("methodType={}, sqlStatement={}, rows={}, fetchsize={}, roundtrips={}",
                       methodTypeName(m_methodType), describe(m_statement), m_rowsReturned,
                       m_fetchSize, m_roundTrips);
}

} // namespace correlation
