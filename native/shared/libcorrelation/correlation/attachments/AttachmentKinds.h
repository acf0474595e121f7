#pragma once

// The attachment kinds the tracing core itself names (the request and call kinds have headers
// of their own beside this one). The remaining kinds of the catalogue join
// with their own sensors; the pool refuses their type ids until then.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AutosensorAttachment.h>

#include <util/HashableString.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

/// Type ids of the kinds named by the tracing core.
namespace attachmenttype {
inline constexpr std::int32_t AUTOSENSOR = 2;
inline constexpr std::int32_t EXCEPTION = 20;
inline constexpr std::int32_t WEB_REQUEST = 22;
inline constexpr std::int32_t CLIENT_WEB_REQUEST = 24;
inline constexpr std::int32_t SQL = 27;
inline constexpr std::int32_t CONNECTION_POOL = 28;
inline constexpr std::int32_t CUSTOM_SERVICE = 33;
inline constexpr std::int32_t REMOTE_CALL_SERVER = 93;
inline constexpr std::int32_t UNIT_TEST = 99;
inline constexpr std::int32_t AZURE_FUNCTIONS_SERVICE = 111;
// Node aggregation and attachment processing.
inline constexpr std::int32_t SERVICE_CALL_ATTRIBUTES = 35;
inline constexpr std::int32_t UPLINK = 103;
// The request and call kinds the trace model's counters and span kinds name.
inline constexpr std::int32_t MESSAGING_CLIENT = 30;
inline constexpr std::int32_t REMOTE_CALL_CLIENT = 92;
inline constexpr std::int32_t FAAS_INVOCATION = 119;
} // namespace attachmenttype

/// The kind the tests use: an integer (0), a text (1) and a host name (2).
class UnitTestAttachment final : public Attachment {
public:
    UnitTestAttachment() { setHostnameFields(2, 2); }
    const char* getName() const noexcept override { return "TestAttachment"; }
    std::int32_t getType() const noexcept override { return attachmenttype::UNIT_TEST; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;

    std::int64_t number() const noexcept { return m_number; }
    const util::HashableString& text() const noexcept { return m_text; }
    const util::HashableString& host() const noexcept { return m_host; }

private:
    std::int64_t m_number = 0;
    util::HashableString m_text;
    util::HashableString m_host;
};

/// The entry of an Azure Functions invocation: site (0), class (1) and function (2) names.
class AzureFunctionsServiceAttachment final : public Attachment {
public:
    const char* getName() const noexcept override { return "AzureFunctionsServiceAttachment"; }
    std::int32_t getType() const noexcept override
    {
        return attachmenttype::AZURE_FUNCTIONS_SERVICE;
    }
    bool isEntryOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return m_fields.at(id); }

private:
    std::array<util::HashableString, 3> m_fields;
};

/// The database a node talks to. Integer and text fields by their ids; the host (5) is the
/// field that host-name processing resolves.
class ConnectionPoolAttachment final : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID HOST_FIELD = 5;
    static constexpr ATTACHMENT_FIELD_ID PORT_FIELD = 13;
    static constexpr ATTACHMENT_FIELD_ID LAST_FIELD = 31;

    ConnectionPoolAttachment();
    const char* getName() const noexcept override { return "ConnectionPoolAttachment"; }
    std::int32_t getType() const noexcept override { return attachmenttype::CONNECTION_POOL; }
    bool isEntryOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;

    std::int64_t integerField(ATTACHMENT_FIELD_ID id) const { return m_integers.at(id); }
    const util::HashableString& textField(ATTACHMENT_FIELD_ID id) const { return m_texts.at(id); }

private:
    static bool isTextField(ATTACHMENT_FIELD_ID id) noexcept;
    std::array<std::int64_t, LAST_FIELD + 1> m_integers{};
    std::array<util::HashableString, LAST_FIELD + 1> m_texts;
};

/// The statement and method type of one database call.
class SQLAttachment final : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID STATEMENT_FIELD = 0;
    static constexpr ATTACHMENT_FIELD_ID METHOD_TYPE_FIELD = 3;

    /// The data a normalised statement carries from the cache.
    using DefiningOperation = std::shared_ptr<const std::string>;

    const char* getName() const noexcept override { return "SQLAttachment"; }
    std::int32_t getType() const noexcept override { return attachmenttype::SQL; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    void applyCorrelationSettings(const Correlation& correlation) override;
    std::string toString() const override;
    std::int32_t getSpanKind() const noexcept override { return 3; }
    /// The SqlAttachment record: the service type once (the method type while none is
    /// derived), the statement, rows, fetch size and round trips, each consumed when written.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    /// The cache key of a statement hash under the current method type: the hash plus the
    /// method type for the result-set kinds (and for prepares when those aggregate apart);
    /// the hash otherwise; 0 for hash 0.
    std::uint64_t cacheKeyOf(std::uint64_t hash) const noexcept;

    const util::HashableString& statement() const noexcept { return m_statement; }
    void setStatement(util::HashableString statement) { m_statement = std::move(statement); }
    bool isStatementReused() const noexcept { return m_statementReused; }
    void setStatementReused(bool reused) noexcept { m_statementReused = reused; }
    std::int32_t maxLength() const noexcept { return m_maxLength; }
    bool normalize() const noexcept { return m_normalize; }
    std::uint64_t cacheKey() const noexcept { return m_cacheKey; }
    /// The limit, the normalisation wish and the cache key of a statement hash.
    void setSqlOptions(std::int32_t maxLength, bool normalize, std::uint64_t hash) noexcept;
    std::int32_t methodType() const noexcept { return m_methodType; }
    void setMethodType(std::int32_t methodType) noexcept { m_methodType = methodType; }
    const DefiningOperation& definingOperation() const noexcept { return m_definingOperation; }
    void setDefiningOperation(DefiningOperation operation)
    {
        m_definingOperation = std::move(operation);
    }
    std::int32_t rowsReturned() const noexcept { return m_rowsReturned; }
    /// Adds rows a result set read: a count not below 0 replaces an unset (negative) count or
    /// is added to it.
    void addRowsReturned(std::int32_t rows) noexcept
    {
        if (rows >= 0) {
            m_rowsReturned = m_rowsReturned < 0 ? rows : m_rowsReturned + rows;
        }
    }
    std::int32_t fetchSize() const noexcept { return m_fetchSize; }
    void setFetchSize(std::int32_t fetchSize) noexcept { m_fetchSize = fetchSize; }

private:
    bool m_normalize = true;
    bool m_statementReused = false;
    bool m_splitPrepareAggregation = true;
    std::int32_t m_rowsReturned = -1;
    std::int32_t m_fetchSize = -1;
    std::int32_t m_roundTrips = -1;
    std::int32_t m_maxLength = 4096;
    std::int32_t m_methodType = 0;
    std::int32_t m_serviceType = -1;
    bool m_serviceTypeSent = false;
    std::uint32_t m_bindValueCount = 0;
    std::uint32_t m_bindKeyCount = 0;
    std::uint64_t m_cacheKey = 0;
    util::HashableString m_statement;
    DefiningOperation m_definingOperation;
};

/// The name of an SQL method type ("EXECUTE_QUERY"); "UNDEFINED_VALUE" for a number without
/// one here.
const char* sqlMethodTypeName(std::int32_t methodType) noexcept;

/// A new attachment of the kind, or null for a type id without one.
std::unique_ptr<Attachment> constructAttachment(std::int32_t type);

} // namespace correlation
