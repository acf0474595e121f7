#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/attachments/ServiceCallAttributesAttachment.h>
#include <correlation/attachments/UplinkAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/ExceptionAttachment.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

namespace correlation {

namespace {

std::string describe(const util::HashableString& value)
{
    return logging::getCapturedStringText(value);
}

} // namespace

std::string UnitTestAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case 0:
        return "TEST_NUMBER";
    case 1:
        return "TEST_TEXT";
    case 2:
        return "TEST_HOST";
    default:
        return Attachment::getFieldName(field);
    }
}

void UnitTestAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                  const AttachmentValue& value)
{
    switch (field) {
    case 0:
        m_number = value.getInteger();
        break;
    case 1:
        m_text = value.getString();
        break;
    case 2:
        m_host = value.getString();
        break;
    default:
        throwInvalidField(field);
    }
}

std::string UnitTestAttachment::toString() const
{
    return fmt::format("number={}, text={}, host={}", m_number, describe(m_text), describe(m_host));
}

std::string AzureFunctionsServiceAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case 0:
        return "AZURE_FUNCTIONS_SERVICE_SITE_NAME";
    case 1:
        return "AZURE_FUNCTIONS_SERVICE_CLASS_NAME";
    case 2:
        return "AZURE_FUNCTIONS_SERVICE_FUNCTION_NAME";
    default:
        return Attachment::getFieldName(field);
    }
}

void AzureFunctionsServiceAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                               const AttachmentValue& value)
{
    if (field < 0 || field > 2) {
        throwInvalidField(field);
    }
    m_fields[static_cast<std::size_t>(field)] = value.getString();
}

std::string AzureFunctionsServiceAttachment::toString() const
{
    return fmt::format("siteName={}, functionName={}, className={}", describe(m_fields[0]),
                       describe(m_fields[2]), describe(m_fields[1]));
}

namespace {

constexpr std::array<const char*, ConnectionPoolAttachment::LAST_FIELD + 1> CONNECTION_POOL_NAMES{
    "CONNECTION_POOL_SIZE",
    "CONNECTION_POOL_ID",
    "CONNECTION_POOL_NAME",
    "CONNECTION_POOL_DB",
    "CONNECTION_POOL_URL",
    "CONNECTION_POOL_DBHOST",
    "CONNECTION_POOL_DBTYPE",
    "CONNECTION_POOL_POOL_USERNAME",
    "CONNECTION_POOL_PATH",
    "CONNECTION_POOL_TYPE",
    "CONNECTION_POOL_OCCUPIED_POOL_SIZE",
    "CONNECTION_POOL_USERNAME",
    "CONNECTION_POOL_METHOD_TYPE",
    "CONNECTION_POOL_DBPORTNO",
    "CONNECTION_POOL_INSTANCENAME",
    "CONNECTION_POOL_TOPOLOGY",
    "CONNECTION_POOL_AGGREGATION_ID",
    "CONNECTION_POOL_AGGREGATION_MECHANISM",
    "CONNECTION_POOL_COLLECTION_NAME",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
    "CONNECTION_POOL_AGENT_BEHAVIOUR",
    "CONNECTION_POOL_DBHOST_NOT_RESOLVABLE",
};

} // namespace

ConnectionPoolAttachment::ConnectionPoolAttachment()
{
    setHostnameFields(HOST_FIELD, PORT_FIELD);
    for (const ATTACHMENT_FIELD_ID id : {0, 1, 9, 10}) {
        m_integers[static_cast<std::size_t>(id)] = -1;
    }
    m_integers[16] = 1;
}

bool ConnectionPoolAttachment::isTextField(ATTACHMENT_FIELD_ID id) noexcept
{
    switch (id) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 14: case 18: case 31:
        return true;
    default:
        return false;
    }
}

std::string ConnectionPoolAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    if (field >= 0 && field <= LAST_FIELD &&
        CONNECTION_POOL_NAMES[static_cast<std::size_t>(field)] != nullptr) {
        return CONNECTION_POOL_NAMES[static_cast<std::size_t>(field)];
    }
    return Attachment::getFieldName(field);
}

void ConnectionPoolAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                        const AttachmentValue& value)
{
    if (field < 0 || field > LAST_FIELD ||
        CONNECTION_POOL_NAMES[static_cast<std::size_t>(field)] == nullptr) {
        throwInvalidField(field);
    }
    const auto slot = static_cast<std::size_t>(field);
    if (isTextField(field)) {
        m_texts[slot] = value.getString();
    } else {
        m_integers[slot] = value.getInteger();
    }
    setChanged(true);
}

std::string ConnectionPoolAttachment::toString() const
{
    return fmt::format("pool={}, db={}, host={}, methodType={}", describe(m_texts[2]),
                       describe(m_texts[3]), describe(m_texts[HOST_FIELD]), m_integers[12]);
}

std::string SQLAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case 0:
        return "SQL_STATEMENT";
    case 1:
        return "SQL_BIND_VALUES";
    case 2:
        return "SQL_NUM_ROWS_RETURNED";
    case 3:
        return "SQL_METHOD_TYPE";
    case 5:
        return "SQL_RESULTSET_FETCH_SIZE";
    case 6:
        return "SQL_ROUND_TRIPS";
    case 7:
        return "SQL_BIND_KEYS";
    default:
        return Attachment::getFieldName(field);
    }
}

void SQLAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field, const AttachmentValue& value)
{
    switch (field) {
    case 0:
        m_statement = value.getString();
        break;
    case 1:
        (void)value.getString();
        ++m_bindValueCount;
        break;
    case 2:
        m_rowsReturned = static_cast<std::int32_t>(value.getInteger());
        break;
    case 3:
        m_methodType = static_cast<std::int32_t>(value.getInteger());
        break;
    case 5:
        m_fetchSize = static_cast<std::int32_t>(value.getInteger());
        break;
    case 6:
        m_roundTrips = static_cast<std::int32_t>(value.getInteger());
        break;
    case 7:
        (void)value.getString();
        ++m_bindKeyCount;
        break;
    case 8:
        m_normalize = value.getInteger() != 0;
        break;
    default:
        throwInvalidField(field);
    }
    setChanged(true);
}

void SQLAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_splitPrepareAggregation = correlation.config().current().splitDbPrepareExecutionAggregation;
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
    auto message = context.encoder.startSql();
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
        "UNDEFINED",           "PREPARE",
        "PREPARE_CALL",        "EXECUTE",
        "EXECUTE_RS",          "EXECUTE_BATCH",
        "EXECUTE_QUERY",       "EXECUTE_UPDATE",
        "ADD_BATCH",           "RESULTSET_NEXT_TRUE",
        "RESULTSET_NEXT_FALSE", "RESULTSET_CLOSE",
        "CONNECTION_ACQUISITION", "CONNECTION_COMMIT",
        "CONNECTION_ROLLBACK", "CONNECTION_CREATESTATEMENT",
    };
    if (methodType >= 0 && methodType < static_cast<std::int32_t>(NAMES.size())) {
        return NAMES[static_cast<std::size_t>(methodType)];
    }
    return "UNDEFINED_VALUE";
}

std::unique_ptr<Attachment> constructAttachment(std::int32_t type)
{
    switch (type) {
    case attachmenttype::AUTOSENSOR:
        return std::make_unique<AutosensorAttachment>();
    case attachmenttype::SQL:
        return std::make_unique<SQLAttachment>();
    case attachmenttype::CONNECTION_POOL:
        return std::make_unique<ConnectionPoolAttachment>();
    case attachmenttype::UNIT_TEST:
        return std::make_unique<UnitTestAttachment>();
    case attachmenttype::AZURE_FUNCTIONS_SERVICE:
        return std::make_unique<AzureFunctionsServiceAttachment>();
    // The request and call kinds of the harness and the trace model's counters.
    case attachmenttype::WEB_REQUEST:
        return std::make_unique<WebRequestAttachment>();
    case attachmenttype::SERVICE_CALL_ATTRIBUTES:
        return std::make_unique<ServiceCallAttributesAttachment>();
    case attachmenttype::UPLINK:
        return std::make_unique<UplinkAttachment>();
    case attachmenttype::CLIENT_WEB_REQUEST:
        return std::make_unique<ClientWebRequestAttachment>();
    case attachmenttype::EXCEPTION:
        return std::make_unique<ExceptionAttachment>();
    case attachmenttype::MESSAGING_CLIENT:
        return std::make_unique<MessagingClientAttachment>();
    case attachmenttype::REMOTE_CALL_CLIENT:
        return std::make_unique<RemoteCallClientAttachment>();
    case attachmenttype::FAAS_INVOCATION:
        return std::make_unique<FaasInvocationAttachment>();
    default:
        return nullptr;
    }
}

} // namespace correlation
