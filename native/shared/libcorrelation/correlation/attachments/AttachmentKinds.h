#pragma once

// The attachment kinds the tracing core itself names (the request and call kinds have headers
// of their own beside this one). The type ids and the table of every kind, and the common part
// of the kinds below, are generated from the kind files in codegen/attachments; the kinds not
// built yet stay in the table, and the pool refuses their type ids until their sensors come.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/attachments/DatabaseVocabulary.h>
#include <correlation/attachments/generated/AzureFunctionsServiceAttachmentFields.h>
#include <correlation/attachments/generated/ConnectionPoolAttachmentFields.h>
#include <correlation/attachments/generated/SQLAttachmentFields.h>
#include <correlation/attachments/generated/UnitTestAttachmentFields.h>

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace correlation {

/// The kind the tests use: an integer (0), a text (1) and a host name (2).
class UnitTestAttachment final : public generated::UnitTestAttachmentFields {
public:
    std::string toString() const override;

    std::int64_t number() const noexcept { return m_number; }
    const util::HashableString& text() const noexcept { return m_text; }
    const util::HashableString& host() const noexcept { return m_host; }
};

/// The entry of an Azure Functions invocation: site (0), class (1) and function (2) names.
/// The correlation mirrors each onto the current node as a resource attribute.
class AzureFunctionsServiceAttachment final
    : public generated::AzureFunctionsServiceAttachmentFields {
public:
    std::string toString() const override;
    /// Site and function name.
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 82: the marker 1 and the names, each name sent once.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
};

/// The database a node talks to: pool, database, URL, instance, collection, users, type, the
/// call's method type and the aggregation mechanism that decides how its calls group. The
/// host (5) is the field that host-name processing resolves, unless the sensor marked it not
/// resolvable (31) or the topology (15) is local.
class ConnectionPoolAttachment final : public generated::ConnectionPoolAttachmentFields {
public:
    static constexpr ATTACHMENT_FIELD_ID HOST_FIELD = DBHOST;
    static constexpr ATTACHMENT_FIELD_ID PORT_FIELD = DBPORTNO;

    /// "serviceType=…, methodType=…, poolName=…, …"; captured texts by length and hash.
    std::string toString() const override;
    /// Offers its propagated span attribute while the correlation propagates span attributes.
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// Pool, database and method type, plus what the aggregation mechanism groups by; computed
    /// once (0 means not yet).
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// The rest bucket of an aggregation: an undefined connection service type.
    void makeOthersEntry() override { m_serviceType = 200; }
    /// The ConnectionPoolAttachmentMessage (node field 18); the SDS version only while unsent.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    bool getHostname(util::HashableString& hostname) const override;
    bool hasResolvedHost() const noexcept override;
    /// Keeps one item per distinct address list: an item whose addresses are contained in
    /// another's is replaced by the larger one.
    void setResolvedHost(std::shared_ptr<const util::IpContainer> addresses) override;
    void setPortNo(std::int32_t port) override { m_portNo = port; }
    std::string getIpContainerString() const override;
    /// "db.operation.name" of the method type, while span attributes propagate.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;
    bool keepsFieldsAfterSpanCopy() const noexcept override { return true; }
    /// The server, db.* and the agent's own pool attributes.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    /// The database service type derived from the method type; -1 until derived.
    std::int32_t serviceType() const noexcept { return m_serviceType; }
    /// Derives the service type from the method type. True when the method type has an entry
    /// of the vocabulary; a method type without one gives 200 (and marks the attachment
    /// changed), one of 232 and above leaves the service type as it is; both answer false.
    bool deriveServiceType() noexcept;
    /// Whether a service type can still be derived and has not been: the node's aggregation
    /// waits for it while the node holds an SQL attachment too.
    bool isServiceTypeOpen() const noexcept { return m_serviceType == -1 && m_methodType < 232; }
    /// False when the sensor asked for the agent's other behaviour (1).
    bool usesDefaultBehaviour() const noexcept { return m_agentBehaviour != 1; }

    std::int64_t integerField(ATTACHMENT_FIELD_ID id) const noexcept
    {
        return id == TOPOLOGY ? m_topology : integer(id);
    }
    const util::HashableString& textField(ATTACHMENT_FIELD_ID id) const noexcept
    {
        return id == URL ? m_url : id == DBHOST ? m_dbHost : text(id);
    }
    /// The host text kept apart from resolution (local topology or marked not resolvable).
    const std::optional<util::HashableString>& unresolvableHost() const noexcept
    {
        return m_unresolvableHost;
    }
    const std::vector<std::shared_ptr<const util::IpContainer>>& hostItems() const noexcept
    {
        return m_hostItems;
    }

private:
    friend std::shared_ptr<Attachment> cloneConnectionPoolAttachment(
        const ConnectionPoolAttachment& source, Correlation& correlation);

    /// The URL (its credentials removed), the host, the topology and the host's resolvability.
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::int32_t m_serviceType = -1;
    std::int32_t m_topology = 0;
    util::HashableString m_url;
    util::HashableString m_dbHost;
    std::optional<util::HashableString> m_unresolvableHost;
    mutable std::uint64_t m_aggregationHash = 0;
    std::vector<std::shared_ptr<const util::IpContainer>> m_hostItems;
    bool m_unsent = true;
};

/// A new connection-pool attachment from the correlation's pool with every field, the host
/// state and the version of `source`; null when the pool refuses or copying fails.
std::shared_ptr<Attachment> cloneConnectionPoolAttachment(const ConnectionPoolAttachment& source,
                                                          Correlation& correlation);

/// The statement and method type of one database call.
class SQLAttachment final : public generated::SQLAttachmentFields {
public:
    static constexpr ATTACHMENT_FIELD_ID STATEMENT_FIELD = STATEMENT;
    static constexpr ATTACHMENT_FIELD_ID METHOD_TYPE_FIELD = METHOD_TYPE;

    /// The data a normalised statement carries from the cache.
    using DefiningOperation = std::shared_ptr<const std::string>;

    void applyCorrelationSettings(const Correlation& correlation) override;
    std::string toString() const override;
    /// "db.operation.name" with the defining operation, while the correlation propagates span
    /// attributes and the statement has one.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;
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

    /// The database service type; -1 until derived (the record then carries the method type).
    std::int32_t serviceType() const noexcept { return m_serviceType; }
    /// Derives the service type once the node holds a connection pool too: 100 when the pool
    /// carries a service type already, else the method type's entry of the vocabulary, the
    /// DynamoDB and Cosmos DB groups, or 100. Method types above 231 change nothing.
    void deriveServiceType(bool poolHasServiceType) noexcept;
    /// False only while the correlation waits for the service type of a MongoDB find (method
    /// type 31) that has none yet.
    bool isReadyForSending(const Correlation& correlation) const noexcept;

private:
    /// Bind values and keys are only counted here.
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    bool m_statementReused = false;
    bool m_splitPrepareAggregation = true;
    std::int32_t m_maxLength = 4096;
    std::int32_t m_serviceType = -1;
    bool m_serviceTypeSent = false;
    std::uint32_t m_bindValueCount = 0;
    std::uint32_t m_bindKeyCount = 0;
    std::uint64_t m_cacheKey = 0;
    DefiningOperation m_definingOperation;
};

/// A new attachment of the kind, or null for a type id without one.
std::unique_ptr<Attachment> constructAttachment(std::int32_t type);

} // namespace correlation
