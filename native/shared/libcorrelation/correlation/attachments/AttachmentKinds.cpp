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

std::string ConnectionPoolAttachment::toString() const
{
    return fmt::format("pool={}, db={}, host={}, methodType={}", describe(m_name), describe(m_db),
                       describe(m_dbHost), m_methodType);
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

} // namespace correlation
