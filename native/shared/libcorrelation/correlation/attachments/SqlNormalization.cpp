// Statement normalisation of SQL attachments on the sending side: document-store statements
// lose their values, SQL statements their literals (cached by statement key, so a statement
// seen again is not normalised again), and the statement's defining operation is kept for the
// span attributes. Connection operations found on the way go to the node's connection pool.

#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/attachments/StatementMasking.h>
#include <correlation/node/Node.h>

#include <util/IStringCache.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>
#include <util/normalizer/sql/INormalizer.h>

#include <array>
#include <memory>
#include <string>

namespace correlation {

namespace sqlnormalization {

bool isDocumentStore(std::int32_t methodType) noexcept
{
    return (methodType >= 30 && methodType <= 55) || (methodType >= 300 && methodType <= 303);
}

/// Agents of this type send their statements as text, never by string-cache key.
constexpr std::int32_t AGENT_TYPE_INLINE_STATEMENTS = 10;

bool isCosmosDb(std::int32_t methodType) noexcept
{
    return methodType >= 200 && methodType <= 231;
}

/// The Cosmos DB operation of method types 200 to 231.
constexpr std::array<const char*, 32> COSMOS_OPERATIONS = {
    "ReadItem",       "QueryItem",        "CreateItem",      "UpsertItem",
    "ReplaceItem",    "PatchItem",        "DeleteItem",      "BatchItem",
    "ReadContainer",  "QueryContainer",   "ReplaceContainer", "CreateContainer",
    "DeleteContainer", "ReadDatabase",    "WriteDatabase",   "DeleteDatabase",
    "ReadUser",       "CreateUser",       "QueryUser",       "UpsertUser",
    "ReplaceUser",    "DeleteUser",       "ReadConflict",    "DeleteConflict",
    "QueryOffer",     "ReplaceOffer",     "ReadAccount",     "ExecuteStoredProcedure",
    "ReadScript",     "WriteScript",      "ReadEncryptionKey", "WriteEncryptionKey"};

/// The operation word of the method type; empty without one.
std::string operationWord(std::int32_t methodType)
{
    const std::optional<std::string_view> word = operationNameOfMethodType(methodType);
    return word ? std::string(*word) : std::string();
}

/// Prepares and result-set calls name their own operation, whatever the statement does.
bool namesOwnOperation(std::int32_t methodType) noexcept
{
    return methodType == 1 || methodType == 2 || (methodType >= 9 && methodType <= 11);
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

/// Aggregation mechanisms whose statements are document-store queries in an SQL dialect.
bool usesDocumentDialect(std::int32_t mechanism) noexcept
{
    return mechanism == 2 || mechanism == 4 || mechanism == 5 || mechanism == 6;
}

} // namespace sqlnormalization

std::int32_t getAggregationMechanism(const Node* node)
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    const std::shared_ptr<Attachment> attachment =
        node->getAttachment(attachmenttype::CONNECTION_POOL);
    const auto* pool = dynamic_cast<const ConnectionPoolAttachment*>(attachment.get());
    if (pool == nullptr) {
        return 0; // DB_AGGREGATION_MECHANISM_UNDEFINED
    }
    AttachmentLockGuard lock(attachment.get());
    return static_cast<std::int32_t>(
        pool->integerField(ConnectionPoolAttachment::AGGREGATION_MECHANISM));
}

void propagateConnectionOperation(Correlation& correlation, std::int32_t methodType, Node* node)
{
    if ((methodType != 12 && methodType != 13 && methodType != 14) || node == nullptr) {
        return;
    }
    const std::shared_ptr<Attachment> attachment =
        node->getAttachment(attachmenttype::CONNECTION_POOL);
    auto* pool = dynamic_cast<ConnectionPoolAttachment*>(attachment.get());
    if (pool == nullptr) {
        return;
    }
    std::shared_ptr<Attachment> copy;
    {
        AttachmentLockGuard lock(attachment.get());
        if (pool->connectionOperationType() != 0) {
            return;
        }
        if (!pool->isUnsent()) {
            // What was sent stays as it was: the operation goes out with a copy of its own.
            copy = cloneConnectionPoolAttachment(*pool, correlation);
            auto* fresh = dynamic_cast<ConnectionPoolAttachment*>(copy.get());
            if (fresh == nullptr) {
                return;
            }
            fresh->setConnectionOperationType(methodType);
            fresh->setChanged(true);
        } else {
            pool->setConnectionOperationType(methodType);
            pool->setChanged(true);
        }
    }
    if (copy != nullptr) {
        static_cast<void>(node->addAttachment(correlation, nullptr, std::move(copy), false));
    }
}

void SQLAttachment::truncateStatement(const Correlation& correlation)
{
    if (m_statement.empty()) {
        return; // a statement held as a key only has no text to cut
    }
    const bool wasTruncated = m_statement.truncated();
    util::HashableString cut = correlation.createHashableString(
        m_statement.ccsid(), m_statement.data(), m_statement.length(), m_maxLength);
    cut.setTruncated(cut.truncated() || wasTruncated);
    cut.setUnavailable(m_statement.unavailable());
    m_statement = std::move(cut);
}

void SQLAttachment::classifyFrom(Correlation& correlation, const util::HashableString& statement,
                                 Node* node)
{
    if (m_methodType != 0) {
        return;
    }
    m_methodType = static_cast<std::int32_t>(
        Correlation::classifySqlStatement(statement.data(), statement.length()));
    propagateConnectionOperation(correlation, m_methodType, node);
}

void SQLAttachment::normalizeStatement(Correlation& correlation, Node* node)
{
    using namespace sqlnormalization;
    if (!m_normalize) {
        // Only cut, at every call.
        truncateStatement(correlation);
        setChanged(true);
        return;
    }
    if (m_normalized) {
        return;
    }
    const bool keyOnly = m_statement.empty() && m_statement.hash() != 0;
    if (!keyOnly) {
        if (m_statement.empty()) {
            return;
        }
        if (isDocumentStore(m_methodType)) {
            truncateStatement(correlation);
            const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
            if (settings.enhancedMongoDbMasking) {
                m_statement = maskStatementValues(
                    m_statement, static_cast<std::uint8_t>(settings.mongoDbNormalizationFlags.get()));
            }
        } else {
            normalizeSql(correlation, node);
        }
        setChanged(true);
    }
    useStringCache(correlation, keyOnly);
    if (isCosmosDb(m_methodType)) {
        m_definingOperation = COSMOS_OPERATIONS[static_cast<std::size_t>(m_methodType - 200)];
    }
    m_normalized = true;
}

void SQLAttachment::useStringCache(Correlation& correlation, bool keyOnly)
{
    util::IStringCache& strings = correlation.stringCache();
    if (strings.isInlineStrings()) {
        // The keys resolve here: a statement given by key goes out as its text when cached.
        if (keyOnly) {
            if (std::shared_ptr<const util::HashableString> text =
                    strings.get(m_statement.hash())) {
                m_statement = *text;
            }
        }
        return;
    }
    if (keyOnly || m_statement.empty() ||
        static_cast<std::int32_t>(correlation.agentType()) ==
            sqlnormalization::AGENT_TYPE_INLINE_STATEMENTS) {
        return;
    }
    const std::uint64_t key = m_statement.getHash();
    const std::uint64_t kept =
        strings.put(key, std::make_unique<const util::HashableString>(m_statement));
    // A statement the cache refused keeps its text rather than becoming a key nobody knows.
    if (kept != 0) {
        m_statement = util::HashableString(basics::string::EncodedString(), kept);
        setChanged(true);
    }
}

void SQLAttachment::normalizeSql(Correlation& correlation, Node* node)
{
    using namespace sqlnormalization;
    // The key the sensor named the statement by was derived once, when it was given; the
    // statement's own key is derived here, by the same rule.
    const std::uint64_t cacheKey = m_cacheKey != 0 ? m_cacheKey : cacheKeyOf(m_statement.getHash());
    SqlCache& cache = correlation.sqlCache();
    if (const std::shared_ptr<const SqlCache::Entry> entry = cache.find(cacheKey)) {
        m_statement = entry->statement;
        classifyFrom(correlation, m_statement, node);
        m_definingOperation =
            namesOwnOperation(m_methodType) ? operationWord(m_methodType) : entry->definingOperation;
        return;
    }
    // The normaliser reads UTF-8; a text that does not convert is only cut.
    basics::string::EncodedString utf8;
    if (util::encoding::convert::tryTo(
            basics::string::EncodedStringView(m_statement.bytes(), m_statement.ccsid()),
            util::ccsid::UTF8, utf8) != 0) {
        truncateStatement(correlation);
        return;
    }
    const bool dialect = usesDocumentDialect(getAggregationMechanism(node));
    // Without a limit of its own the normaliser reads the whole text.
    const std::size_t limit = m_maxLength >= 1 ? static_cast<std::size_t>(m_maxLength) + 1
                                               : utf8.length() + 1;
    std::string normalized;
    std::string operation;
    correlation.getSqlNormalizer().normalize(utf8.text().c_str(), limit, dialect, normalized,
                                             &operation);
    m_statement = correlation.createHashableString(util::ccsid::UTF8, normalized.data(),
                                                   normalized.size(), m_maxLength);
    classifyFrom(correlation, m_statement, node);
    operation = operation.empty() ? operationWord(m_methodType) : upperCase(std::move(operation));
    cache.insert(cacheKey, SqlCache::Entry{m_statement.getHash(), m_statement, operation});
    m_definingOperation = namesOwnOperation(m_methodType) ? operationWord(m_methodType) : operation;
}

void SQLAttachment::applyCacheEntry(const SqlCache::Entry& entry)
{
    m_statement = entry.statement;
    m_definingOperation = entry.definingOperation;
    if (m_methodType == 0) {
        m_methodType = static_cast<std::int32_t>(
            Correlation::classifySqlStatement(entry.statement.data(), entry.statement.length()));
    }
    m_normalized = true;
    setChanged(true);
}

} // namespace correlation
