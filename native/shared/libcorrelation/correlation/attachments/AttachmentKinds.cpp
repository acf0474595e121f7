#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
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

void ConnectionPoolAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    setSpanAttributePropagation(correlation.config().getSpanAttributePropagationSet() != nullptr);
}

bool ConnectionPoolAttachment::deriveServiceType() noexcept
{
    if (m_methodType >= 232) {
        return false;
    }
    if (const std::optional<std::int32_t> serviceType = serviceTypeOfMethodType(m_methodType)) {
        m_serviceType = *serviceType;
        return true;
    }
    m_serviceType = 200;
    setChanged(true);
    return false;
}

std::string ConnectionPoolAttachment::toString() const
{
    return fmt::format("pool={}, db={}, host={}, methodType={}", describe(m_name), describe(m_db),
                       describe(m_hostname), m_methodType);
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
                       sqlMethodTypeName(m_methodType), describe(m_statement), m_rowsReturned,
                       m_fetchSize, m_roundTrips);
}

const char* sqlMethodTypeName(std::int32_t methodType) noexcept
{
    static constexpr std::array<const char*, 16> NAMES{
        "UNDEFINED",
        "PREPARE",
        "PREPARE_CALL",
        "EXECUTE",
        "EXECUTE_RS",
        "EXECUTE_BATCH",
        "EXECUTE_QUERY",
        "EXECUTE_UPDATE",
        "ADD_BATCH",
        "RESULTSET_NEXT_TRUE",
        "RESULTSET_NEXT_FALSE",
        "RESULTSET_CLOSE",
        "CONNECTION_ACQUISITION",
        "CONNECTION_COMMIT",
        "CONNECTION_ROLLBACK",
        "CONNECTION_CREATESTATEMENT",
    };
    if (methodType >= 0 && methodType < static_cast<std::int32_t>(NAMES.size())) {
        return NAMES[static_cast<std::size_t>(methodType)];
    }
    return "UNDEFINED_VALUE";
}

std::optional<std::int32_t> serviceTypeOfMethodType(std::int64_t methodType) noexcept
{
    switch (methodType) {
    case 1:
        return 105;
    case 2:
    case 3:
        return 102;
    case 4:
    case 6:
        return 104;
    case 7:
        return 103;
    case 12:
        return 201;
    case 13:
        return 202;
    case 14:
        return 203;
    case 31:
    case 33:
    case 49:
    case 53:
        return 300;
    case 32:
    case 35:
    case 36:
    case 37:
    case 38:
    case 52:
    case 54:
    case 55:
        return 301;
    case 30:
    case 34:
    case 39:
    case 40:
    case 41:
        return 302;
    case 51:
        return 303;
    case 50:
        return 50;
    default:
        return std::nullopt;
    }
}

} // namespace correlation
