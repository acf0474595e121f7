#pragma once

// The attachment kinds the tracing core itself names (the request and call kinds have headers
// of their own beside this one). The type ids and the table of every kind, and the common part
// of the kinds below, are generated from the kind files in codegen/attachments; the kinds not
// built yet stay in the table, and the pool refuses their type ids until their sensors come.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/attachments/DatabaseVocabulary.h>
#include <correlation/attachments/SqlCache.h>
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

/// The outcome of one unit test run: failed (0; any non-zero integer is true), failure message
/// (1), parameters (2), test run UUID (3), class name (4) and test name (5).
class UnitTestAttachment final : public generated::UnitTestAttachmentFields {
public:
    /// "failed=…, failureMessage=…, parameters=…, testRunUUID=…, className=…, testName=…";
    /// captured texts by length and hash.
    std::string toString() const override;
    /// Node field 66: failed always, the texts that are set. A running node's message is
    /// followed by a reset, so that the next one carries only what was set since; the finished
    /// node's keeps its values.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    bool failed() const noexcept { return m_failed; }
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
    /// A service type that a rule decided (DynamoDB aggregation).
    void setServiceType(std::int32_t serviceType) noexcept { m_serviceType = serviceType; }
    /// Derives the service type from the method type. True when the method type has an entry
    /// of the vocabulary; a method type without one gives 200 (and marks the attachment
    /// changed), one of 232 and above leaves the service type as it is; both answer false.
    bool deriveServiceType() noexcept;
    /// Whether a service type can still be derived and has not been: the node's aggregation
    /// waits for it while the node holds an SQL attachment too.
    bool isServiceTypeOpen() const noexcept { return m_serviceType == -1 && m_methodType < 232; }
    /// False when the sensor asked for the agent's other behaviour (1).
    bool usesDefaultBehaviour() const noexcept { return m_agentBehaviour != 1; }
    /// The connection operation (method type 12, 13 or 14) an SQL statement of the node showed;
    /// 0 none.
    std::int32_t connectionOperationType() const noexcept { return m_connectionOperationType; }
    void setConnectionOperationType(std::int32_t type) noexcept
    {
        m_connectionOperationType = type;
    }
    /// Not written into a node message yet.
    bool isUnsent() const noexcept { return m_unsent; }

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
    std::int32_t m_connectionOperationType = 0;
};

/// A new connection-pool attachment from the correlation's pool with every field, the host
/// state and the version of `source`; null when the pool refuses or copying fails.
std::shared_ptr<Attachment> cloneConnectionPoolAttachment(const ConnectionPoolAttachment& source,
                                                          Correlation& correlation);

/// The aggregation mechanism of the node's connection-pool attachment (0, undefined, without
/// one); it chooses the dialect the node's statement is normalised in. A null node fails the
/// assertion "node!=nullptr".
std::int32_t getAggregationMechanism(const Node* node);
/// A connection operation (method type 12, 13 or 14) that an SQL statement showed goes to the
/// node's connection-pool attachment, unless it has one: into the attachment while it is
/// unsent, else into a fresh copy added to the node, so that what was sent stays as it was.
void propagateConnectionOperation(Correlation& correlation, std::int32_t methodType, Node* node);

/// One database call: the statement, its bind values and keys, the method type, rows, fetch
/// size and round trips. The statement is normalised on the sending side (normalizeStatement)
/// or taken from the cache of normalised statements by the sensor's hash (applyCacheEntry).
class SQLAttachment final : public generated::SQLAttachmentFields {
public:
    static constexpr ATTACHMENT_FIELD_ID STATEMENT_FIELD = STATEMENT;
    static constexpr ATTACHMENT_FIELD_ID METHOD_TYPE_FIELD = METHOD_TYPE;
    /// The statement of the rest bucket of an aggregation.
    static constexpr const char* OTHER_STATEMENTS = "Other statements";

    /// One set of bind values with their keys.
    struct BindValueSet {
        std::vector<util::HashableString> values;
        std::vector<util::HashableString> keys;
    };

    /// As generated; a new statement (field 0) is normalised again.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// "serviceType=…, methodType=…, sqlStatement=…, rows=…, fetchsize=…, roundtrips=…
    /// definingSqlOperation=…"; the statement by length and hash.
    std::string toString() const override;
    /// "db.operation.name" with the defining operation, while the correlation propagates span
    /// attributes and the statement has one.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;
    /// 0 without a method type; else the statement's key, or twice that key plus the method type
    /// for prepares that aggregate apart and for DynamoDB and Cosmos DB calls.
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// The rest bucket of an aggregation: undefined service type, "Other statements".
    void makeOthersEntry() override;
    /// The statement, service type, rows, fetch size, round trips and defining operation; the
    /// statement, rows, fetch size and operation are consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
    /// The SqlAttachment record: the service type once (the method type while none is
    /// derived), the statement, the bind values, rows, fetch size and round trips; the
    /// statement, rows, fetch size and round trips are consumed when written.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    /// The cache key of a statement hash under the current method type: the hash plus the
    /// method type for the result-set kinds (and for prepares when those aggregate apart);
    /// the hash otherwise; 0 for hash 0.
    std::uint64_t cacheKeyOf(std::uint64_t hash) const noexcept;
    /// Normalises the statement once (until a new one is set): document-store statements are
    /// cut and their values masked, SQL statements lose their literals through the correlation's
    /// normaliser, whose result is cached under the statement's cache key; without the
    /// normalisation wish the statement is only cut, at every call.
    void normalizeStatement(Correlation& correlation, Node* node);
    /// The sensor's hash hit the cache: the normalised statement and its operation.
    void applyCacheEntry(const SqlCache::Entry& entry);
    /// After normalising: while strings go by key, the statement is put into the correlation's
    /// string cache and kept as its key; while they go inline, a statement held as a key takes
    /// its cached text back.
    void useStringCache(Correlation& correlation, bool keyOnly);

    const util::HashableString& statement() const noexcept { return m_statement; }
    /// A statement given whole; it is normalised again.
    void setStatement(util::HashableString statement)
    {
        m_statement = std::move(statement);
        m_normalized = false;
    }
    bool isNormalized() const noexcept { return m_normalized; }
    std::int32_t maxLength() const noexcept { return m_maxLength; }
    bool normalize() const noexcept { return m_normalize; }
    std::uint64_t cacheKey() const noexcept { return m_cacheKey; }
    /// The limit, the normalisation wish and the cache key of a statement hash.
    void setSqlOptions(std::int32_t maxLength, bool normalize, std::uint64_t hash) noexcept;
    std::int32_t methodType() const noexcept { return m_methodType; }
    void setMethodType(std::int32_t methodType) noexcept { m_methodType = methodType; }
    const std::string& definingOperation() const noexcept { return m_definingOperation; }
    void setDefiningOperation(std::string operation) { m_definingOperation = std::move(operation); }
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
    std::int32_t roundTrips() const noexcept { return m_roundTrips; }
    const std::optional<std::vector<BindValueSet>>& bindValues() const noexcept
    {
        return m_bindValues;
    }

    /// The database service type; -1 until derived (the record then carries the method type).
    std::int32_t serviceType() const noexcept { return m_serviceType; }
    /// A service type that a rule decided (DynamoDB aggregation).
    void setServiceType(std::int32_t serviceType) noexcept { m_serviceType = serviceType; }
    /// Derives the service type once the node holds a connection pool too: 100 when the pool
    /// carries a service type already, else the method type's entry of the vocabulary, the
    /// DynamoDB and Cosmos DB groups, or 100. Method types above 231 change nothing.
    void deriveServiceType(bool poolHasServiceType) noexcept;
    /// False only while the correlation waits for the service type of a MongoDB find (method
    /// type 31) that has none yet.
    bool isReadyForSending(const Correlation& correlation) const noexcept;

private:
    /// Bind values (1) and keys (7) go into the first set.
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;
    /// Cuts the statement's text to the limit (0: the correlation's).
    void truncateStatement(const Correlation& correlation);
    void normalizeSql(Correlation& correlation, Node* node);
    /// Without a method type, the statement's first keyword gives one.
    void classifyFrom(Correlation& correlation, const util::HashableString& statement, Node* node);

    bool m_normalized = false;
    bool m_splitPrepareAggregation = true;
    std::int32_t m_maxLength = 4096;
    std::int32_t m_serviceType = -1;
    bool m_serviceTypeSent = false;
    bool m_unsent = true;
    /// Sent as the fetch-only mark; nothing sets it yet.
    bool m_fetchOnly = false;
    std::uint64_t m_cacheKey = 0;
    std::optional<std::vector<BindValueSet>> m_bindValues;
    std::string m_definingOperation;
};

/// A new attachment of the kind, or null for a type id without one.
std::unique_ptr<Attachment> constructAttachment(std::int32_t type);

} // namespace correlation
