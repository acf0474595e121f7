// The statement field of SQL attachments: stored cut to its limit with the method type of its
// first keyword, or taken from the cache of normalised statements by the sensor's hash.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/FastAccessUse.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <cstring>
#include <exception>

namespace correlation {

namespace {

// Numbers written to the attachment field that `methodTypeField` names, chosen by
// classifySqlStatement. EXECUTE doubles as the fallback for text whose keyword is not recognised;
// UNDEFINED is kept for null or empty text.
enum SqlMethodType : std::uint32_t {
    UNDEFINED = 0,
    EXECUTE = 3,
    EXECUTE_BATCH = 5,
    EXECUTE_QUERY = 6,
    EXECUTE_UPDATE = 7,
    CONNECTION_COMMIT = 13,
    CONNECTION_ROLLBACK = 14,
};

// Folds a..z only and ignores the locale, so digits, blanks and bytes above 127 come back
// unchanged.
char upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whether the bytes from `offset` are `word`, ignoring ASCII case; false past the end.
bool follows(const char* bytes, std::size_t length, std::size_t offset, const char* word) noexcept
{
    // Only the text is folded to upper case, so `word` has to be passed in upper case already.
    const std::size_t n = std::strlen(word);
    // Tested before a byte is read, as the text need not end in a zero. Length 5, offset 4 and
    // "CT" give 6 > 5, hence false.
    if (offset + n > length) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (upper(bytes[offset + i]) != word[i]) {
            return false;
        }
    }
    return true;
}

std::string sqlHex(std::uint64_t value)
{
    return logging::getHexString(value);
}

// Takes the whole text, not the part cut to the attachment's limit, so the log lines show what the
// caller passed.
std::string statementText(const char* bytes, std::size_t length, std::uint16_t ccsid)
{
    return logging::getCapturedStringText(
        util::HashableString(basics::string::EncodedString(bytes, length, ccsid)));
}

} // namespace

// Decides by the first four bytes, then by the rest of the keyword those bytes announce. The
// keyword has to start at byte 0: " SELECT 1" begins with " SEL" and yields EXECUTE. What follows
// the keyword is not examined.
std::uint32_t Correlation::classifySqlStatement(const char* bytes, std::size_t length) noexcept
{
    if (bytes == nullptr || length == 0) {
        return UNDEFINED;
    }
    // `head` below reads four bytes, so shorter text is answered here: "GO" is EXECUTE.
    if (length < 4) {
        return EXECUTE;
    }
    char head[5] = {upper(bytes[0]), upper(bytes[1]), upper(bytes[2]), upper(bytes[3]), 0};
    const std::string_view first(head, 4);
    if (first == "BEGI") {
        // "BEGIN BATCH" has 11 bytes, 4 in `first` and 7 compared here. A plain "BEGIN" starts a
        // block or transaction and stays EXECUTE.
        return length > 10 && follows(bytes, length, 4, "N BATCH") ? EXECUTE_BATCH : EXECUTE;
    }
    if (first == "SELE") {
        return length > 5 && follows(bytes, length, 4, "CT") ? EXECUTE_QUERY : EXECUTE;
    }
    // SHOW, like DROP below, is complete after four letters, so no remainder is compared.
    if (first == "SHOW") {
        return EXECUTE_QUERY;
    }
    if (first == "INSE") {
        return length > 5 && follows(bytes, length, 4, "RT") ? EXECUTE_UPDATE : EXECUTE;
    }
    // UPDATE, CREATE and DELETE all end in "TE" after their first four letters and can share one
    // comparison.
    if (first == "UPDA" || first == "CREA" || first == "DELE") {
        return length > 5 && follows(bytes, length, 4, "TE") ? EXECUTE_UPDATE : EXECUTE;
    }
    if (first == "DROP") {
        return EXECUTE_UPDATE;
    }
    if (first == "COMM") {
        return length > 5 && follows(bytes, length, 4, "IT") ? CONNECTION_COMMIT : EXECUTE;
    }
    if (first == "ROLL") {
        return length >= 8 && follows(bytes, length, 4, "BACK") ? CONNECTION_ROLLBACK : EXECUTE;
    }
    return EXECUTE;
}

// True means stored or deliberately dropped, false means the call could not be carried out. The
// ignored handle is tested first, so it yields true even with a limit below 1, while a missing or
// invalid handle yields false even when path creation is disabled.
bool Correlation::setSqlAttachmentField(HTrelline path, HAttachment handle,
                                        ATTACHMENT_FIELD_ID field, std::uint16_t ccsid,
                                        const char* bytes, std::size_t length,
                                        std::uint64_t hash, std::int32_t methodTypeField,
                                        std::int32_t lengthLimit, bool normalization)
{
    if (handle == IGNORED_ATTACHMENT) {
        return true;
    }
    if (handle == NO_ATTACHMENT || handle == INVALID_ATTACHMENT || lengthLimit < 1) {
        return false;
    }
    if (isPathCreationDisabled()) {
        return true;
    }
    // With the length at zero, the strings built below and the classification treat a null pointer
    // as empty text.
    if (bytes == nullptr) {
        length = 0;
    }
    // Shared by the direct access and the path lookup; it takes no lock itself, so each route has
    // to provide the access to the attachment before calling it.
    auto store = [&](Attachment& attachment) {
        // The static_cast below is valid only for attachments of the SQL type.
        if (attachment.getType() != attachmenttype::SQL) {
            return false;
        }
        auto& sql = static_cast<SQLAttachment&>(attachment);
        try {
            // Limit, normalisation flag and hash are handed over in both configurations, before
            // the statement itself.
            sql.setSqlOptions(lengthLimit, normalization, hash);
            if (m_debugFlags.logAttachmentCreation.get()) {
                // Written before the classification below, so the method type shown is not yet the
                // one this call finds.
                util::Log::logFormatted(
                    &m_log, util::Log::LEVEL_DEBUG,
                    "setSqlAttachmentField: {} to '{}' methodTypeField({}) sqlHash({}) "
                    "normalization({}) methodType({})",
                    logging::formatAttachment(&sql), statementText(bytes, length, ccsid),
                    methodTypeField, sqlHex(hash), normalization, methodTypeName(sql.methodType()));
            }
            // The configuration picks the branch, not the `normalization` argument, which is only
            // passed on to the options. When it is on, no method type is set here.
            if (!m_config.current().sqlNormalization) {
                sql.setStatement(createHashableString(ccsid, bytes, length, lengthLimit));
                // -1 means that the sensor has no method type field. The uncut bytes are
                // classified, so "SELECT 1" with a limit of 3 still gives EXECUTE_QUERY.
                if (methodTypeField != -1) {
                    sql.setField(*this, methodTypeField,
                                 AttachmentValue::integer(classifySqlStatement(bytes, length)));
                }
            } else {
                // Normalised later on the sending side, which needs the whole text.
                sql.setStatement(
                    util::HashableString(basics::string::EncodedString(bytes, length, ccsid)));
            }
            // Reached only after the statement and the method type went in without an exception.
            sql.setUpdated();
            return true;
        } catch (const std::exception& e) {
            // The exception ends here and becomes false; options set before it are not rolled
            // back.
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                        "setSqlAttachmentField: {} to '{}' Error({})",
                                        logging::formatAttachment(&sql),
                                        statementText(bytes, length, ccsid), e.what());
            }
            return false;
        }
    };
    if (path == DIRECT_ACCESS_PATH) {
        return useFastAccess(handle, [&](Attachment& attachment, HTrelline) {
            return store(attachment);
        });
    }
    if (handle::namesNoSlot(path)) {
        return true;
    }
    if (path == 0) {
        return false;
    }
    // Declared before the attachment lock, so on return the lock is released first and the path
    // guard last. Both are held while `store` runs.
    PathAccessGuard guard;
    AttachmentLockGuard lock;
    SubPath* subPath = nullptr;
    bool result = false;
    Attachment* attachment =
        findForUpdate(path, handle, field, "setSqlAttachmentField", guard, lock, subPath, result);
    // Without an attachment, findForUpdate has left the answer for the caller in `result`.
    if (attachment == nullptr) {
        return result;
    }
    return store(*attachment);
}

// Only a hash arrives, no text, so false on a cache miss tells the caller that nothing was stored.
// Unlike setSqlAttachmentField, disabled path creation is tested first and gives true even for an
// invalid handle.
bool Correlation::setReusedSqlAttachmentField(HTrelline path, HAttachment handle,
                                              ATTACHMENT_FIELD_ID field,
                                              std::uint64_t externalHash)
{
    if (isPathCreationDisabled() || handle == IGNORED_ATTACHMENT) {
        return true;
    }
    if (handle == NO_ATTACHMENT || handle == INVALID_ATTACHMENT) {
        return false;
    }
    auto reuse = [&](Attachment& attachment) {
        if (attachment.getType() != attachmenttype::SQL) {
            return false;
        }
        auto& sql = static_cast<SQLAttachment&>(attachment);
        // The key is derived as setSqlOptions derives the one the normalised statement is
        // cached under, so a statement normalised once is found by its hash.
        const std::shared_ptr<const SqlCache::Entry> entry =
            m_sqlCache->find(sql.cacheKeyOf(externalHash));
        // On a miss the attachment is neither changed nor marked as updated.
        if (!entry) {
            if (m_debugFlags.logAttachmentCreation.get()) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                        "setReusedSqlAttachmentField: {} externalSqlHash({}) "
                                        "methodType({}) no cached SQL entry found",
                                        logging::formatAttachment(&sql), sqlHex(externalHash),
                                        methodTypeName(sql.methodType()));
            }
            return false;
        }
        // `entry` shares ownership, so the statement stays readable for the log line below even if
        // the cache drops it meanwhile.
        sql.applyCacheEntry(*entry);
        sql.setUpdated();
        if (m_debugFlags.logAttachmentCreation.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "setReusedSqlAttachmentField: {} to '{}' field({}) "
                                    "externalSqlHash({}) methodType({}) definingSqlOperation({})",
                                    logging::formatAttachment(&sql),
                                    logging::getCapturedStringText(entry->statement), field,
                                    sqlHex(externalHash), methodTypeName(sql.methodType()),
                                    entry->definingOperation);
        }
        return true;
    };
    if (path == DIRECT_ACCESS_PATH) {
        return useFastAccess(handle, [&](Attachment& attachment, HTrelline) {
            return reuse(attachment);
        });
    }
    if (handle::namesNoSlot(path)) {
        return true;
    }
    if (path == 0) {
        return false;
    }
    // Declared outside the block so that it outlives the path guard and still covers the call of
    // `reuse`.
    AttachmentLockGuard lock;
    Attachment* attachment = nullptr;
    {
        PathAccessGuard guard;
        SubPath* subPath = nullptr;
        bool result = false;
        attachment = findForUpdate(path, handle, field, "setReusedSqlAttachmentField", guard,
                                   lock, subPath, result);
        if (attachment == nullptr) {
            return result;
        }
        // The path guard goes before the cache is consulted; the attachment lock stays.
    }
    return reuse(*attachment);
}

} // namespace correlation
