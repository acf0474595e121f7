#include <correlation/SqlNormalizingTask.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/node/Node.h>

#include <util/normalizer/sql/INormalizer.h>

#include <memory>
#include <string>

namespace correlation {

namespace {

// The normaliser reads bytes of an ASCII-compatible encoding; wide texts are only cut.
bool isWideCcsid(std::uint16_t ccsid) noexcept
{
    return ccsid == 1200 || ccsid == 1201 || ccsid == 1202 || ccsid == 1203 || ccsid == 1204 ||
           ccsid == 1205 || ccsid == 13488 || ccsid == 17584;
}

void normalizeStatement(Correlation& correlation, SQLAttachment& sql)
{
    const util::HashableString& statement = sql.statement();
    if (sql.isStatementReused() || statement.empty()) {
        return;
    }
    const std::int32_t limit = sql.maxLength() > 0 ? sql.maxLength() : 0;
    const std::string whole(statement.bytes());
    const std::uint16_t ccsid = statement.ccsid();
    util::HashableString result;
    if (!sql.normalize() || isWideCcsid(ccsid)) {
        result = correlation.createHashableString(ccsid, whole.data(), whole.size(), limit);
    } else {
        std::string normalized;
        correlation.getSqlNormalizer().normalize(
            whole.c_str(), limit > 0 ? static_cast<std::size_t>(limit) : whole.size(), true,
            normalized);
        result = correlation.createHashableString(ccsid, normalized.data(), normalized.size(),
                                                  limit);
    }
    if (!isWideCcsid(ccsid)) {
        sql.setMethodType(static_cast<std::int32_t>(
            Correlation::classifySqlStatement(whole.data(), whole.size())));
    }
    if (sql.cacheKey() != 0) {
        correlation.sqlCache().insert(sql.cacheKey(), SqlCache::Entry{result, sql.definingOperation()});
    }
    // Normalising a normalised statement gives it back unchanged, so a node that is sent
    // again in a later cycle keeps its text.
    sql.setStatement(std::move(result));
}

} // namespace

void normalizeSqlStatements(Correlation& correlation, std::vector<Node*>& nodes)
{
    for (Node* node : nodes) {
        if (node == nullptr || node->done) {
            continue;
        }
        const std::shared_ptr<Attachment> attachment = node->getAttachment(attachmenttype::SQL);
        if (attachment == nullptr || attachment->getType() != attachmenttype::SQL) {
            continue;
        }
        AttachmentLockGuard lock(attachment.get());
        normalizeStatement(correlation, static_cast<SQLAttachment&>(*attachment));
    }
}

} // namespace correlation
