// The attachment API of the tracing core: creation, handles, field sets, fast access through
// opaque tokens, the cut rule of captured texts and the core's own fast-access table.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CoarseClock.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/SubPathPool.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/attachments/FastAccessUse.h>
#include <correlation/attachments/TextArena.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace correlation {

namespace {

// Added to a sub-path's access word by getAttachmentPtr and taken off again by
// releaseAttachmentPtr or releaseFastAccessAttachments. The sites must use the same amount, or the
// word does not get back to where it was and the path stays in use.
constexpr std::uint32_t NESTED_ACCESS = 0x10001;
// Counts bytes, not characters: textCut compares against it after doubling for two-byte character
// sets, so 65536 leaves room for 32768 two-byte units.
constexpr std::int64_t MAX_STRING_LIMIT = 65536;
// Serves both as the reserve in initializeAttachments and as the hard cap in
// addFastAccessAttachment, so positions run from 0 to 7 and fit the std::int8_t they are cast to.
constexpr std::size_t MAX_FAST_ACCESS_TABLE = 8;

// Such a handle leads to no sub-path, so the API methods answer it with true or IGNORED_ATTACHMENT
// before they would call accessPath.
bool isPassThrough(HTrelline path) noexcept
{
    return handle::namesNoSlot(path);
}

std::string hex(std::int64_t value)
{
    return logging::getHexString(static_cast<std::uint64_t>(value));
}

std::string fieldText(const Attachment& attachment, ATTACHMENT_FIELD_ID field)
{
    return logging::formatAttachment(&attachment) + " field(" + attachment.getFieldName(field) +
           ")";
}

/// The caller's text as a fill keeps it: at most `cut` bytes, in its character set.
TextBytes fillBytes(const TextBytes& text, std::size_t cut) noexcept
{
    // Starting at 0, substr accepts a cut beyond the end and cannot throw. With cut 5, an 8-byte
    // text keeps 5 bytes and has the last member true; a 5-byte text is kept whole with it false,
    // because the comparison is strict.
    return TextBytes{text.text.substr(0, cut), text.charset, text.text.size() > cut};
}

TextBytes fillBytes(const char* text, std::size_t cut) noexcept
{
    // A null pointer becomes an empty text, since building a string_view from null is undefined
    // behaviour.
    return fillBytes(TextBytes{text != nullptr ? std::string_view(text) : std::string_view()}, cut);
}

} // namespace

// Needs m_config and m_attachmentPool in place already: the cache size is read from the first, and
// allocateAttachment takes the connection-pool attachment from the second.
void Correlation::initializeAttachments()
{
    m_fastAccess = std::make_unique<FastAccessRegistry>();
    m_sqlCache = std::make_unique<SqlCache>(m_config.current().sqlNormalizationCacheSize);
    m_subPathResourceAttributes = std::make_unique<SubPathResourceAttributes>();
    m_fastAccessTable.reserve(MAX_FAST_ACCESS_TABLE);
    // The pre-allocation is optional. If it throws, the start goes on with a warning, and
    // getFastAccessAttachment finds no CONNECTION_POOL entry until one is added.
    try {
        addFastAccessAttachment(allocateAttachment(attachmenttype::CONNECTION_POOL));
    } catch (const std::exception& e) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "Correlation: no connection-pool attachment pre-allocated: {}",
                                e.what());
    }
}

// After a fork the child has just the thread that forked. A spin word that another thread held at
// that moment would never be released, so the words are overwritten with 0 instead of being
// unlocked. This has to run in the child before anything there takes one of these locks.
void Correlation::resetAttachmentsAfterFork() noexcept
{
    m_fastAccessTableLock = 0;
    m_processAttributesLock = 0;
    m_pathPool->forEachPathAfterFork(
        [](SubPath& path) { path.resetLocksAfterFork(); });
    m_fastAccess->resetAfterFork();
}

void Correlation::touchPath(SubPath* path) const noexcept
{
    // While nodes are being skipped the activity time stays as it is. Null is accepted because
    // releaseAttachmentPtr passes on whatever accessPath found.
    if (path != nullptr && path->skippedNodeCount() == 0) {
        path->touchCoarseLastActivity(CoarseClock::now());
    }
}

// The result of the pool is used without a test, so a failed allocation has to arrive as an
// exception. getNextNodeEventAttachmentView and initializeAttachments both catch it.
std::shared_ptr<Attachment> Correlation::allocateAttachment(std::int32_t attachmentId)
{
    std::shared_ptr<Attachment> attachment = m_attachmentPool->getAttachment(attachmentId);
    attachment->applyCorrelationSettings(*this);
    // The attachment statistics line counts allocations only while its switch is on.
    if (m_debugFlags.logAttachmentAllocations.get()) {
        m_state->countAttachment(static_cast<std::uint32_t>(attachmentId));
    }
    return attachment;
}

std::shared_ptr<Attachment> Correlation::createAttachment(const AttachmentCreationContext& context)
{
    std::shared_ptr<Attachment> attachment =
        allocateAttachment(static_cast<std::int32_t>(context.attachmentId));
    UTIL_ASSERT_TEXT(attachment != nullptr, "attachment!=nullptr");
    attachment->setSerialNo(context.serialNo);
    attachment->setCreationValue(context.creationValue);
    return attachment;
}

// Finds or creates the attachment staged for the node that comes next on this path. Null means
// that nothing can be attached now. The raw pointer is usable only as long as the path keeps its
// share, because the local shared_ptr ends on return.
Attachment* Correlation::getNextNodeEventAttachmentView(SubPath* path,
                                                        const AttachmentCreationContext& context)
{
    UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
    const auto type = static_cast<std::int32_t>(context.attachmentId);
    // Looked up before any refusal, which makes the call repeatable: asking twice for the same
    // type and serial number gives the same attachment, even if the path has signalled an error in
    // between.
    if (Attachment* staged = path->findNextEventAttachment(type, context.serialNo)) {
        return staged;
    }
    if (path->skippedNodeCount() != 0 || path->isErrorSignalled()) {
        return nullptr;
    }
    if (Node* current = path->pinCurrentNode()) {
        // A node the aggregation marked unused takes nothing more for its serial number.
        const bool unused = current->serialNo == context.serialNo && current->unused;
        // Gives back the use that pinCurrentNode took. The flag is copied beforehand because the
        // node must not be read once the pin is gone; the early return comes after, so no way out
        // leaves the node pinned.
        current->apiUseCount().fetch_sub(1, std::memory_order_acq_rel);
        if (unused) {
            return nullptr;
        }
    }
    try {
        std::shared_ptr<Attachment> attachment = createAttachment(context);
        if (m_debugFlags.logPath.get() || m_debugFlags.logAttachmentCreation.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "getNextNodeEventAttachment: {}, {}", path->getDebugString(),
                                    logging::formatAttachment(attachment.get()));
        }
        // A refusal drops the new attachment with the local shared_ptr. It is registered with the
        // path only after it has been staged, so the path does not list one that belongs to no
        // node.
        if (!path->setNextEventAttachment(attachment, type, false)) {
            if (shallLogWarning()) {
                util::Log::logFormatted(
                    &m_log, util::Log::LEVEL_WARNING,
                    "getNextNodeEventAttachment: Cannot add Attachment to Node: {}, attachment: {}",
                    path->getDebugString(), logging::formatAttachment(attachment.get()));
            }
            return nullptr;
        }
        path->registerAttachment(attachment);
        return attachment.get();
    } catch (const std::exception&) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "getNextNodeEventAttachment: {} allocation of Attachment "
                                    "failed. ATTACHMENT_ID({}), serialNo({})",
                                    path->getDebugString(), context.attachmentId,
                                    context.serialNo);
        }
        // A refused staging leaves the path as it was, whereas an exception also marks the path
        // itself with an error.
        path->signalError();
        return nullptr;
    }
}

// The two answers without an attachment mean different things. IGNORED_ATTACHMENT stands for a
// call that has no effect, and the token methods below accept it as success; NO_ATTACHMENT is a
// failure, and they refuse it.
HAttachment Correlation::getAttachment(HTrelline path, SerialNo serialNo,
                                       std::uint32_t attachmentId, std::int32_t selector,
                                       std::uint32_t creationValue)
{
    if (isPathCreationDisabled() || isPassThrough(path)) {
        return IGNORED_ATTACHMENT;
    }
    if (path == 0) {
        return NO_ATTACHMENT;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "getAttachment");
    if (subPath == nullptr) {
        return NO_ATTACHMENT;
    }
    if (subPath->isIgnored()) {
        return IGNORED_ATTACHMENT;
    }
    const AttachmentCreationContext context{serialNo, attachmentId, creationValue};
    Attachment* attachment = nullptr;
    switch (selector) {
    case ATTACHMENT_OF_NEXT_NODE:
        // Done before the attachment is asked for, so the path counts as active even if nothing
        // can be staged.
        touchPath(subPath);
        attachment = getNextNodeEventAttachmentView(subPath, context);
        break;
    case ATTACHMENT_OF_CURRENT_NODE:
    case ATTACHMENT_OF_SERIAL_NO:
        attachment = getNodeAttachmentForApi(subPath, context, selector);
        break;
    default:
        return NO_ATTACHMENT;
    }
    // The caller gets a handle and not the pointer, because the path guard ends with this return
    // and the pointer was obtained under it.
    return attachment != nullptr ? attachment->handle() : NO_ATTACHMENT;
}

// The order of the tests decides the answer. Path 0 is invalid even while path creation is
// disabled, but then any other path gives true, even together with NO_ATTACHMENT, so that callers
// do not take a switched-off core for an error.
bool Correlation::isValidAttachment(HTrelline path, HAttachment attachment)
{
    if (path == 0) {
        return false;
    }
    if (isPathCreationDisabled() || isPassThrough(path)) {
        return true;
    }
    if (attachment == NO_ATTACHMENT) {
        return false;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "isValidAttachment");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    // A path that is over makes its handles invalid without a look at the attachment table.
    if (subPath->isEnded() || subPath->isTimedOut() || subPath->isStopped()) {
        return false;
    }
    return subPath->attachmentTable().isValid(attachment);
}

// Looks up the path and the attachment for a write. On null, `result` holds the answer the API
// method has to return: true for an ignored path, false if the path or the attachment was not
// found. Otherwise `result` keeps the caller's value. The guard and the lock belong to the caller,
// so both stay held while it writes to the attachment.
Attachment* Correlation::findForUpdate(HTrelline path, HAttachment handle,
                                       ATTACHMENT_FIELD_ID field, const char* apiName,
                                       PathAccessGuard& guard, AttachmentLockGuard& lock,
                                       SubPath*& subPath, bool& result)
{
    subPath = m_accessor->accessPath(*this, path, guard, apiName);
    if (subPath == nullptr) {
        // Field 0 is looked up without a warning. setAttachmentFields passes 0 for an empty list,
        // so such a call fails quietly.
        if (field != 0 && shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "setAttachmentField: {} access not valid, HAttachment({}) "
                                    "field({})",
                                    logging::getPathHandleString(path), hex(handle), field);
        }
        result = false;
        return nullptr;
    }
    if (subPath->isIgnored()) {
        result = true;
        return nullptr;
    }
    Attachment* attachment = subPath->findAttachment(&lock, handle);
    if (attachment == nullptr) {
        if (field != 0 && shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "setAttachmentField: {}, cant find HAttachment({})",
                                    subPath->getDebugString(), hex(handle));
        }
        result = false;
    }
    return attachment;
}

// Runs after the field has been stored, still under the attachment lock. `path` is null for a
// fast-access write; `pathHandle` then leads to the sub-path if sending has to be delayed.
void Correlation::preprocessHostname(Attachment& attachment, ATTACHMENT_FIELD_ID field,
                                     const AttachmentValue& value, SubPath* path,
                                     HTrelline pathHandle)
{
    // NO_FIELD is tested on its own, since otherwise a field number equal to it would match an
    // attachment that has no host-name field.
    if (!value.isString() || attachment.hostnameFieldId() == Attachment::NO_FIELD ||
        attachment.hostnameFieldId() != field || !hasHostnameResolving()) {
        return;
    }
    // With logAttachmentCreation on, setFieldLocked has already written this line for the same
    // field, so it is left out here.
    if (m_debugFlags.logHostResolution.get() && !m_debugFlags.logAttachmentCreation.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "setAttachmentField: {}, {} to {}",
                                path != nullptr ? path->getDebugString() : "DIRECTACCESS",
                                fieldText(attachment, field),
                                logging::getCapturedValueString(value));
    }
    // True means that nothing is left to wait for. On false the sending of the path is delayed by
    // a number of rounds.
    if (hostnameProcessing()->preprocessAttachment(*this, &attachment)) {
        return;
    }
    // The cap is applied before the narrowing: a configured 300 becomes 50, where a bare cast to
    // eight bits would give 44.
    const auto rounds = static_cast<std::uint8_t>(
        std::min<std::uint32_t>(m_config.current().unresolvedHostNameDelayRounds, 50));
    if (path != nullptr) {
        path->setSendDelayRounds(rounds);
        return;
    }
    // A fast-access write comes without a sub-path, so it is looked up by handle. If it is no
    // longer found, no delay is set and the stored field stays.
    PathAccessGuard guard;
    if (SubPath* found = m_accessor->accessPath(*this, pathHandle, guard,
                                                "setAttachmentField(markSendingDelayed)")) {
        found->setSendDelayRounds(rounds);
    }
}

// An instance set in m_hostnameProcessing wins over the shared default. The answer is never null,
// and preprocessHostname calls through it without a test. The acquire load makes the contents of
// an instance published with a release store visible to this thread.
HostnameProcessing* Correlation::hostnameProcessing() const noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const standard = new HostnameProcessing();
    HostnameProcessing* set = m_hostnameProcessing.load(std::memory_order_acquire);
    return set != nullptr ? set : standard;
}

// Returns true both for a stored field and for a call that has no effect because the core or the
// path ignores it. False means that the path, handle or value was refused or that storing failed.
bool Correlation::setAttachmentField(HTrelline path, HAttachment handle,
                                     ATTACHMENT_FIELD_ID field, const AttachmentValue& value)
{
    if (isPathCreationDisabled()) {
        return true;
    }
    // Tested before isPassThrough, so that this special path reaches the token route whatever
    // namesNoSlot says about it. `handle` is then a token from getAttachmentPtr.
    if (path == DIRECT_ACCESS_PATH) {
        return setAttachmentPtrField(handle, field, value);
    }
    if (isPassThrough(path)) {
        return true;
    }
    if (value.getType() == AttachmentValue::Type::UNINITIALIZED || path == 0 ||
        handle == NO_ATTACHMENT) {
        return false;
    }
    PathAccessGuard guard;
    // Declared after the path guard and therefore destroyed before it: the attachment is unlocked
    // while the path is still held.
    AttachmentLockGuard lock;
    SubPath* subPath = nullptr;
    bool result = false;
    Attachment* attachment =
        findForUpdate(path, handle, field, "setAttachmentField", guard, lock, subPath, result);
    if (attachment == nullptr) {
        return result;
    }
    return setFieldLocked(subPath, path, *attachment, field, value);
}

// Writes a list of fields under one lookup and one lock. The return value tells whether the
// attachment was reached; whether a field was stored is in its entry's `set`. With three entries
// of which the second is UNINITIALIZED, the call returns true and leaves true, false, true. Values
// may be moved out, so callers must not read them afterwards.
bool Correlation::setAttachmentFields(HTrelline path, HAttachment handle,
                                      std::span<AttachmentFieldValue> fields)
{
    const auto setAll = [this, fields](SubPath* subPath, HTrelline pathHandle,
                                       Attachment& attachment) {
        for (AttachmentFieldValue& entry : fields) {
            // The type is tested first, so an UNINITIALIZED value does not reach the attachment,
            // and one refused entry does not stop the ones after it.
            entry.set = entry.value.getType() != AttachmentValue::Type::UNINITIALIZED &&
                        setFieldLocked(subPath, pathHandle, attachment, entry.field, entry.value,
                                       &entry.value);
        }
        return true;
    };
    // For the ways out on which no single field was tried: every entry gets the same answer as the
    // call.
    const auto answerAll = [fields](bool answer) {
        for (AttachmentFieldValue& entry : fields) {
            entry.set = answer;
        }
        return answer;
    };
    if (isPathCreationDisabled()) {
        return answerAll(true);
    }
    if (path == DIRECT_ACCESS_PATH) {
        if (handle == IGNORED_ATTACHMENT) {
            return answerAll(true);
        }
        if (handle == NO_ATTACHMENT || handle == INVALID_ATTACHMENT) {
            return answerAll(false);
        }
        const bool found = useFastAccess(handle, [&](Attachment& attachment, HTrelline owner) {
            return setAll(nullptr, owner, attachment);
        });
        // setAll returns true even if it refused some fields. A false from it would lead to
        // answerAll here, which would overwrite the answers already given per entry.
        return found || answerAll(false);
    }
    if (isPassThrough(path)) {
        return answerAll(true);
    }
    if (path == 0 || handle == NO_ATTACHMENT) {
        return answerAll(false);
    }
    PathAccessGuard guard;
    AttachmentLockGuard lock;
    SubPath* subPath = nullptr;
    bool result = false;
    // Used only for the warnings of findForUpdate; 0 for an empty list keeps them silent.
    const ATTACHMENT_FIELD_ID firstField = fields.empty() ? 0 : fields.front().field;
    Attachment* attachment =
        findForUpdate(path, handle, firstField, "setAttachmentField", guard, lock, subPath, result);
    if (attachment == nullptr) {
        return answerAll(result);
    }
    return setAll(subPath, path, *attachment);
}

// The one place where a value record is written, shared by the path route and the token route. The
// attachment must already be locked by the caller. A null `path` marks a fast-access write. A
// non-null `handOver` points to the same object as `value` and allows its contents to be moved.
// Exceptions end here as a logged refusal and false, so the setters do not throw for a bad field.
bool Correlation::setFieldLocked(SubPath* path, HTrelline pathHandle, Attachment& attachment,
                                 ATTACHMENT_FIELD_ID field, const AttachmentValue& value,
                                 AttachmentValue* handOver)
{
    // Made only for a line that is written.
    const auto pathText = [path] {
        return path != nullptr ? path->getDebugString() : std::string("DIRECTACCESS");
    };
    try {
        // The range test keeps the index inside KEYS: field 2 gives "faas.name", and field 3 must
        // not get here. A sub-path is needed because the attribute goes to its current node, so a
        // fast-access write adds none. All of this comes before takeField, which may move the text
        // out of `value`.
        if (path != nullptr && attachment.getType() == attachmenttype::AZURE_FUNCTIONS_SERVICE &&
            field >= 0 && field <= 2) {
            static constexpr const char* KEYS[] = {"azure.site_name", "azure.class_name",
                                                   "faas.name"};
            const util::HashableString& text = value.getString();
            // The path guard is held already: the sub-path takes the attribute directly.
            if (m_config.current().resourceAttributes && !text.empty()) {
                const util::Result added = path->addCurrentNodeResourceAttribute(
                    util::HashableString(KEYS[field]),
                    CaptureValue(util::HashableString(basics::string::EncodedString(
                        text.data(), text.length(), util::ccsid::UTF8))));
                // A failed attribute is only worth a debug line; the field itself is still stored
                // below.
                if (added.isError() && m_debugFlags.logPath.get()) {
                    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                            "addCurrentNodeResourceAttribute: {}, {}: Failed to "
                                            "add an attribute to the current open node: {}",
                                            pathText(), currentNodeText(path, false),
                                            added.message());
                }
            }
        }
        // Written before the store, because after takeField the value may no longer hold anything
        // to show. The port field is also shown when just host resolution is logged.
        if (m_debugFlags.logAttachmentCreation.get() ||
            (m_debugFlags.logHostResolution.get() && field == attachment.portFieldId())) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "setAttachmentField: {}, {} to {}", pathText(),
                                    fieldText(attachment, field),
                                    logging::getCapturedValueString(value));
        }
        // The host-name processing below reads the value of its field again.
        if (handOver != nullptr && field != attachment.hostnameFieldId()) {
            attachment.takeField(*this, field, std::move(*handOver));
        } else {
            attachment.setField(*this, field, value);
        }
        // Set before the host-name processing, which works on the attachment with its new value
        // already in it.
        attachment.setChanged(true);
        preprocessHostname(attachment, field, value, path, pathHandle);
        attachment.setUpdated();
        if (path != nullptr) {
            path->markPathDataUpdated(attachment.getType());
        }
        return true;
    } catch (const std::exception& e) {
        logRefusedField(path, attachment, field, value, e);
        return false;
    }
}

void Correlation::logRefusedField(SubPath* path, const Attachment& attachment,
                                  ATTACHMENT_FIELD_ID field, const AttachmentValue& value,
                                  const std::exception& error)
{
    if (shallLogWarning()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "setAttachmentField: {}, {} to {} Error({})",
                                path != nullptr ? path->getDebugString()
                                                : std::string("DIRECTACCESS"),
                                fieldText(attachment, field),
                                logging::getCapturedValueString(value), error.what());
    }
}

// Fills a web request in one go through a token from getAttachmentPtr. `outcome` is complete on
// every return: either the locked fill answers text by text, or answerAll gives all the same
// answer.
bool Correlation::fillWebRequestEnter(HAttachment token, const WebRequestEnterFill& fill,
                                      WebRequestEnterOutcome& outcome)
{
    const auto answerAll = [&](bool answer) {
        std::fill(std::begin(outcome.texts), std::end(outcome.texts), answer);
        outcome.remoteAddress = answer;
        // A refusal is reported only if there was something to refuse: answer false with two
        // addresses gives true, with none it gives false.
        outcome.forwardedForRefused = !answer && fill.forwardedForCount > 0;
        return answer;
    };
    if (isPathCreationDisabled() || token == IGNORED_ATTACHMENT) {
        return answerAll(true);
    }
    if (token == NO_ATTACHMENT || token == INVALID_ATTACHMENT) {
        return answerAll(false);
    }
    const bool found = useFastAccess(token, [&](Attachment& attachment, HTrelline owner) {
        fillWebRequestEnterLocked(owner, attachment, fill, outcome);
        return true;
    });
    return found || answerAll(false);
}

// Runs while the fast access holds the attachment. How to write is decided once at the top: with a
// non-null `web` each field is stored directly, otherwise each becomes a value record for
// setFieldLocked. A debug switch turned on during the fill therefore shows its lines from the next
// fill on.
void Correlation::fillWebRequestEnterLocked(HTrelline pathHandle, Attachment& attachment,
                                            const WebRequestEnterFill& fill,
                                            WebRequestEnterOutcome& outcome)
{
    WebRequestAttachment* const web = directFillOf(attachment);
    const auto set = [&](ATTACHMENT_FIELD_ID field, auto&& store, auto&& makeValue) {
        return setFillField(pathHandle, attachment, web, field, store, makeValue);
    };
    const std::size_t cut = textCut(util::ccsid::UTF8, fill.limit);
    // Supplies both forms of the same write, of which setFillField normally runs one. The text is
    // cut before either, so both store the same bytes.
    const auto setText = [&](ATTACHMENT_FIELD_ID field, const TextBytes& given) {
        const TextBytes text = fillBytes(given, cut);
        return set(
            field, [&](WebRequestAttachment& w) { w.setText(*this, field, text); },
            [&] { return AttachmentValue::string(text.toHashableString()); });
    };
    // The texts, TEXT_FIELDS and the outcome are parallel arrays: index i has to mean the same
    // field in all three.
    for (std::size_t i = 0; i < WebRequestEnterFill::TEXTS; ++i) {
        outcome.texts[i] = setText(WebRequestEnterFill::TEXT_FIELDS[i], fill.texts[i]);
    }

    outcome.forwardedForRefused = false;
    for (std::size_t i = 0; i < fill.forwardedForCount; ++i) {
        const TextBytes address = fillBytes(fill.forwardedFor[i], cut);
        // Each address is appended on its own, and the first refusal ends the loop. If the second
        // of three is refused, the first stays stored, the third is not tried, and the flag is
        // true.
        if (!set(
                WebRequestAttachment::FORWARDED_FOR,
                [&](WebRequestAttachment& w) { w.appendForwardedFor(address.toHashableString()); },
                [&] { return AttachmentValue::string(address.toHashableString()); })) {
            outcome.forwardedForRefused = true;
            break;
        }
    }
    outcome.remoteAddress = setText(WebRequestAttachment::REMOTE_ADDRESS, fill.remoteAddress);

    // Refused headers or attributes are not part of `outcome`; a refusal shows up in the log only.
    fillWebRequestEntriesLocked(pathHandle, attachment, web,
                                WebRequestAttachment::REQUEST_HEADERS, fill.requestHeaders,
                                fill.requestHeaderCount, fill.limit);
    fillWebRequestEntriesLocked(pathHandle, attachment, web,
                                WebRequestAttachment::REQUEST_ATTRIBUTES, fill.requestAttributes,
                                fill.requestAttributeCount, fill.limit);
}

// Counterpart of fillWebRequestEnter for what is known at the end of the request. True means that
// the token was accepted, not that every header or parameter was stored.
bool Correlation::fillWebRequestExit(HAttachment token, const WebRequestExitFill& fill)
{
    if (isPathCreationDisabled() || token == IGNORED_ATTACHMENT) {
        return true;
    }
    if (token == NO_ATTACHMENT || token == INVALID_ATTACHMENT) {
        return false;
    }
    return useFastAccess(token, [&](Attachment& attachment, HTrelline owner) {
        WebRequestAttachment* const web = directFillOf(attachment);
        fillWebRequestEntriesLocked(owner, attachment, web, WebRequestAttachment::RESPONSE_HEADERS,
                                    fill.responseHeaders, fill.responseHeaderCount, fill.limit);
        fillWebRequestEntriesLocked(owner, attachment, web,
                                    WebRequestAttachment::REQUEST_PARAMETERS,
                                    fill.requestParameters, fill.requestParameterCount, fill.limit);
        return true;
    });
}

// `store` writes straight into the web request, `makeValue` builds the record for the slower route
// or for the refusal line. Being a template defined in this source file, it can be instantiated
// implicitly only by calls made here.
template <typename Store, typename MakeValue>
bool Correlation::setFillField(HTrelline pathHandle, Attachment& attachment,
                               WebRequestAttachment* web, ATTACHMENT_FIELD_ID field, Store&& store,
                               MakeValue&& makeValue)
{
    // As setFieldLocked for a fast-access token; the value is made only when a line shows it.
    if (web == nullptr) {
        return setFieldLocked(nullptr, pathHandle, attachment, field, makeValue());
    }
    try {
        store(*web);
    } catch (const std::exception& e) {
        logRefusedField(nullptr, attachment, field, makeValue(), e);
        return false;
    }
    // These are the steps of setFieldLocked that remain. directFillOf has already ruled out the
    // host-name work and the debug lines that are left out here.
    attachment.setChanged(true);
    attachment.setUpdated();
    return true;
}

// A non-null answer promises that setFieldLocked would do nothing beyond storing the field and
// marking the attachment. The port field counts too, because its writes are logged while host
// resolution is debugged. If setFieldLocked gains another effect for web requests, this test has
// to rule it out as well.
WebRequestAttachment* Correlation::directFillOf(Attachment& attachment) const
{
    auto* web = dynamic_cast<WebRequestAttachment*>(&attachment);
    // What takes a value record: another kind, the debug line of every write, host names.
    const bool direct = web != nullptr && !m_debugFlags.logAttachmentCreation.get() &&
                        attachment.hostnameFieldId() == Attachment::NO_FIELD &&
                        attachment.portFieldId() == Attachment::NO_FIELD;
    return direct ? web : nullptr;
}

// Each entry is an array that ends with a null pointer: first the key, then its values. {"Accept",
// "a", "b", nullptr} makes two writes under one key, and {"Accept", nullptr} makes none. The
// closing null is required, since the inner loop stops at nothing else.
void Correlation::fillWebRequestEntriesLocked(HTrelline pathHandle, Attachment& attachment,
                                              WebRequestAttachment* web,
                                              ATTACHMENT_FIELD_ID field,
                                              const char* const* const* entries,
                                              std::size_t count, std::int32_t limit)
{
    const std::size_t cut = textCut(util::ccsid::UTF8, limit);
    for (std::size_t i = 0; entries != nullptr && i < count; ++i) {
        const char* const* entry = entries[i];
        // Null entries and entries without a key are skipped and the rest still count; a null
        // `entries` ends the outer loop before its first round.
        if (entry == nullptr || entry[0] == nullptr) {
            continue;
        }
        const TextBytes key = fillBytes(entry[0], cut);
        // Each value is one write, as the entry-by-entry interface makes it.
        for (const char* const* value = entry + 1; *value != nullptr; ++value) {
            const TextBytes valueBytes = fillBytes(*value, cut);
            // The answer is not used: a refused value is logged, and the loop goes on with the
            // next one.
            setFillField(
                pathHandle, attachment, web, field,
                [&](WebRequestAttachment& w) {
                    // A further field needs its own case here, because anything not named would be
                    // stored as a request attribute.
                    switch (field) {
                    case WebRequestAttachment::REQUEST_HEADERS:
                        w.addRequestHeader(key, valueBytes);
                        break;
                    case WebRequestAttachment::RESPONSE_HEADERS:
                        w.addResponseHeader(key, valueBytes);
                        break;
                    case WebRequestAttachment::REQUEST_PARAMETERS:
                        w.addRequestParameter(key, valueBytes);
                        break;
                    default: // REQUEST_ATTRIBUTES, the one other field a fill gives
                        w.setRequestAttribute(key, valueBytes);
                        break;
                    }
                },
                [&] {
                    return AttachmentValue::mapEntry(key.toHashableString(),
                                                     valueBytes.toHashableString());
                });
        }
    }
}

// Opens fast access: the returned token reaches the attachment without looking up path and handle
// for each write. Each real token has to be given back with releaseAttachmentPtr, since it
// occupies one of a limited number of entries and keeps the sub-path in use. IGNORED_ATTACHMENT
// occupies nothing.
HAttachment Correlation::getAttachmentPtr(HTrelline path, HAttachment handle)
{
    if (isPathCreationDisabled() || isPassThrough(path)) {
        return IGNORED_ATTACHMENT;
    }
    if (handle == NO_ATTACHMENT || handle == INVALID_ATTACHMENT) {
        return NO_ATTACHMENT;
    }
    if (handle == IGNORED_ATTACHMENT) {
        return IGNORED_ATTACHMENT;
    }
    if (path == 0) {
        return NO_ATTACHMENT;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "getAttachmentPtr");
    if (subPath == nullptr) {
        return NO_ATTACHMENT;
    }
    if (subPath->isIgnored()) {
        return IGNORED_ATTACHMENT;
    }
    // No token is opened on a path that is over, as it would put a new use on it.
    if (subPath->isEnded() || subPath->isTimedOut() || subPath->isStopped()) {
        return NO_ATTACHMENT;
    }
    touchPath(subPath);
    AttachmentLockGuard lock;
    // This share goes to the registry, so the attachment outlives its place in the path for as
    // long as the token is open. After the move below, only the raw pointer may be used here.
    std::shared_ptr<Attachment> owner;
    Attachment* attachment = subPath->findAttachment(&lock, handle, &owner);
    if (attachment == nullptr) {
        return NO_ATTACHMENT;
    }
    // The entry taken here is free, so no other thread waits on its spin word for this
    // attachment's: holding the attachment's word meanwhile cannot deadlock.
    const HAttachment token = m_fastAccess->open(std::move(owner), path, subPath);
    if (token == NO_ATTACHMENT) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "getAttachmentPtr: {}, all {} fast-access entries are open",
                                    subPath->getDebugString(), m_fastAccess->capacity());
        }
        return NO_ATTACHMENT;
    }
    // Stored under the attachment lock and reset to 0, 0 by releaseAttachmentPtr under the same
    // lock.
    attachment->setFastAccess(path, token);
    subPath->markPathDataUpdated(attachment->getType());
    // Counts as a nested API call until releaseAttachmentPtr: the path is not released.
    subPath->accessWord().fetch_add(NESTED_ACCESS, std::memory_order_seq_cst);
    if (m_debugFlags.logPath.get() || m_debugFlags.logAttachmentCreation.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "getAttachmentPtr: {}, HAttachment({},{}) -> DIRECT HAttachment({})",
                                subPath->getDebugString(), attachment->getName(), hex(handle),
                                hex(token));
    }
    return token;
}

// The write passes no sub-path, just the owner's handle, which setFieldLocked needs if a host name
// has to delay the sending.
bool Correlation::setAttachmentPtrField(HAttachment token, ATTACHMENT_FIELD_ID field,
                                        const AttachmentValue& value)
{
    if (token == IGNORED_ATTACHMENT) {
        return true;
    }
    if (token == NO_ATTACHMENT || token == INVALID_ATTACHMENT) {
        return false;
    }
    return useFastAccess(token, [&](Attachment& attachment, HTrelline path) {
        return setFieldLocked(nullptr, path, attachment, field, value);
    });
}

// Closes the token first and then tidies up the attachment and the path. True also covers a late
// release whose attachment is discarded; false means that no access was open under the token.
bool Correlation::releaseAttachmentPtr(HAttachment token)
{
    if (token == NO_ATTACHMENT || token == INVALID_ATTACHMENT) {
        return false;
    }
    if (token == IGNORED_ATTACHMENT) {
        return true;
    }
    FastAccessRegistry::Access closed;
    // Taking the entry out decides who does the rest: a second release of the same token finds
    // nothing, so the use count is not lowered twice. The share received here keeps the attachment
    // alive until the method ends, beyond the lock taken on it below.
    std::shared_ptr<Attachment> attachment = m_fastAccess->close(token, &closed);
    if (!attachment) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "releaseAttachmentPtr: refused DIRECT HAttachment({}): no "
                                    "fast access open under it",
                                    hex(token));
        }
        return false;
    }
    // A discarded attachment is left alone: its fast-access mark is not reset and the path is not
    // touched. Just the use count is still given back below.
    if (closed.discarded) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "Releasing HAttachment {} late, likely due to presence of "
                                "methodExit between getAttachmentPtr and releaseAttachmentPtr. "
                                "Attachment will be discarded",
                                hex(token));
    } else {
        AttachmentLockGuard lock(attachment.get());
        PathAccessGuard guard;
        // May be null if the path ended meanwhile. That is no error, as touchPath accepts null and
        // the mark on the attachment is reset anyway.
        SubPath* path = m_accessor->accessPath(*this, closed.path, guard, "releaseAttachmentPtr");
        if (m_debugFlags.logPath.get() || m_debugFlags.logAttachmentCreation.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "releaseAttachmentPtr: DIRECT HAttachment({}) -> "
                                    "HAttachment({})",
                                    hex(token), hex(attachment->handle()));
        }
        attachment->setFastAccess(0, 0);
        touchPath(path);
    }
    // What the opening counted is counted back on the same sub-path, also when the path ended
    // meanwhile (a lookup by handle would miss it and leave the path in use for ever).
    if (closed.counted != nullptr) {
        closed.counted->accessWord().fetch_sub(NESTED_ACCESS, std::memory_order_seq_cst);
    }
    return true;
}

// Builds a text that remembers whether it was shortened. For ccsid 1201 and limit 100 the cut is
// 200 bytes, so 250 bytes given become 200 with the truncation flag set, and 200 given stay whole
// without it.
util::HashableString Correlation::createHashableString(std::uint16_t ccsid, const char* bytes,
                                                       std::size_t length,
                                                       std::int32_t limit) const
{
    const std::size_t cut = textCut(ccsid, limit);
    // A null pointer counts as an empty text whatever length came with it, which also keeps the
    // truncation flag false.
    if (bytes == nullptr) {
        length = 0;
    }
    const std::size_t kept = std::min(cut, length);
    return util::HashableString(basics::string::EncodedString(bytes, kept, ccsid), 0,
                                cut < length, false);
}

// Gives the cut in bytes, from 1 to 65536. Limit 0 takes the configured limit. The sum is done in
// 64 bits, so doubling a large 32-bit limit cannot overflow.
std::size_t Correlation::textCut(std::uint16_t ccsid, std::int32_t limit) const
{
    std::int64_t cut = limit == 0 ? static_cast<std::int64_t>(
                                        m_config.current().stringTruncationLimit.get())
                                  : limit;
    // The limit counts units of two bytes in these character sets: limit 100 gives 200 bytes here
    // and 100 in others.
    if (ccsid == 1201 || ccsid == 1203 || ccsid == 1205) {
        cut *= 2;
    }
    // Values out of range become the maximum and not the nearest bound: limit -1 gives 65536, and
    // so does 40000 in a two-byte set, because 80000 is too large.
    if (cut < 1 || cut > MAX_STRING_LIMIT) {
        cut = MAX_STRING_LIMIT;
    }
    return static_cast<std::size_t>(cut);
}

// The shared_ptr is copied while the lock is held, so the attachment stays alive for the caller
// even if releaseFastAccessAttachments empties the table right after. Null means that the type has
// no entry.
std::shared_ptr<Attachment> Correlation::getFastAccessAttachment(std::int32_t type) const
{
    util::detail::SpinWordGuard lock(m_fastAccessTableLock);
    const auto it =
        std::find_if(m_fastAccessTable.begin(), m_fastAccessTable.end(),
                     [type](const auto& entry) { return entry.first == type; });
    return it != m_fastAccessTable.end() ? it->second : nullptr;
}

// Takes over one share of the attachment. Nothing is stored, and false returned, for a null
// pointer or once eight entries are in the table.
bool Correlation::addFastAccessAttachment(std::shared_ptr<Attachment> attachment)
{
    if (!attachment) {
        return false;
    }
    util::detail::SpinWordGuard lock(m_fastAccessTableLock);
    if (m_fastAccessTable.size() >= MAX_FAST_ACCESS_TABLE) {
        return false;
    }
    const std::int32_t type = attachment->getType();
    // Taken before the entry is appended, so the old size is its index: with two entries present,
    // the new one gets position 2.
    const auto position = static_cast<std::int8_t>(m_fastAccessTable.size());
    if (type == attachmenttype::WEB_REQUEST) {
        m_fastAccessTablePositions[0] = position;
    } else if (type == attachmenttype::SQL) {
        m_fastAccessTablePositions[1] = position;
    } else if (type == attachmenttype::CONNECTION_POOL) {
        m_fastAccessTablePositions[2] = position;
    }
    // Done before the entry is in the table and under its lock, so no reader of the table gets the
    // attachment without this mark.
    attachment->setGlobal();
    m_fastAccessTable.emplace_back(type, std::move(attachment));
    return true;
}

// Empties the core's own table and closes the tokens still open.
void Correlation::releaseFastAccessAttachments()
{
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> released;
    {
        util::detail::SpinWordGuard lock(m_fastAccessTableLock);
        // The entries are just swapped out under the spin lock. `released` lives until the method
        // ends, so the attachments are destroyed after the lock is free and other threads do not
        // spin meanwhile.
        released.swap(m_fastAccessTable);
        m_fastAccessTablePositions = {-1, -1, -1};
    }
    // Does for each open token what releaseAttachmentPtr would do for the use count; without it
    // these sub-paths would stay in use.
    m_fastAccess->clear([](const FastAccessRegistry::Access& access) {
        if (access.counted != nullptr) {
            access.counted->accessWord().fetch_sub(NESTED_ACCESS, std::memory_order_seq_cst);
        }
    });
}

} // namespace correlation
