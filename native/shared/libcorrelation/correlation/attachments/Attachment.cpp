#include <correlation/attachments/Attachment.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/detail/AttachmentBlock.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/HashableString.h>
#include <util/IStringCache.h>
#include <util/Log.h>
#include <util/ccsid/Ccsid.h>
#include <util/detail/SpinLockWord.h>
#include <util/encoding/convert/Convert.h>
#include <util/normalizer/UrlNormalizer.h>

#include <fmt/format.h>

#include <stdexcept>

namespace correlation {

void* Attachment::operator new(std::size_t size)
{
    const std::size_t bytes = detail::BLOCK_PREFIX + size;
    std::byte* block = detail::AttachmentBlockCache::process().take(bytes);
    if (block == nullptr) {
        block = static_cast<std::byte*>(::operator new(bytes));
    }
    // The attachment is its block's one owner until a shared pointer's control block moves in.
    new (block + detail::CONTROL_BLOCK_ROOM)
        detail::AttachmentBlockHeader{1, static_cast<std::uint32_t>(bytes)};
    return block + detail::BLOCK_PREFIX;
}

void Attachment::operator delete(void* attachment) noexcept
{
    if (attachment != nullptr) {
        detail::releaseBlockOwner(detail::blockOf(attachment));
    }
}

Attachment::Attachment(std::int32_t type) noexcept
{
    if (const AttachmentKindInfo* kind = findAttachmentKind(type)) {
        m_hostnameResolvable = kind->hostnameResolvable ? 1 : 0;
        m_uriPending = kind->uriPending ? 1 : 0;
    }
}

std::string Attachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return std::to_string(field);
}

void Attachment::applyCorrelationSettings(const Correlation&) {}

std::string Attachment::toDetailString(ATTACHMENT_FIELD_ID) const
{
    return {};
}

std::uint64_t Attachment::getAggregationHash(const Correlation&) const
{
    return 0;
}

bool Attachment::getHostname(util::HashableString&) const
{
    return false;
}

void Attachment::processUri(Correlation&) {}

void Attachment::setResolvedHost(std::shared_ptr<const util::IpContainer>) {}

void Attachment::setPortNo(std::int32_t) {}

bool Attachment::isCallAttachment(Correlation&, const std::shared_ptr<Attachment>&,
                                  std::int32_t) const
{
    return false;
}

void Attachment::toProtobufOutputStream(NodeSerializationContext&) {}

std::optional<Attachment::PropagatedSpanAttribute> Attachment::getPropagatedSpanAttribute() const
{
    return std::nullopt;
}

void Attachment::addSpanProtoSpanAttributes(SpanAttributes&, SpanAttributes::OverwritePolicy) {}

bool Attachment::tryLock() noexcept
{
    std::int32_t expected = 0;
    return std::atomic_ref<std::int32_t>(m_lock).compare_exchange_strong(expected, 1,
                                                                         std::memory_order_acquire);
}

void Attachment::throwInvalidFieldId(ATTACHMENT_FIELD_ID field) const
{
    throw std::invalid_argument(
        fmt::format("invalid ATTACHMENT_FIELD_ID {} passed to '{}'", field, getName()));
}

namespace {

// Texts in any character set are rewritten in UTF-8 (the marks looked for are ASCII) and made
// again in their own character set under the correlation's truncation limit. A text held only
// as a hash, or in a character set that does not convert, stays as it is.
void rewriteAsUtf8(const Correlation& correlation, util::HashableString& text,
                   bool (*rewrite)(std::string_view, std::string&))
{
    if (text.empty()) {
        return;
    }
    const std::uint16_t ccsid = text.ccsid();
    // ASCII and UTF-8 texts are read as they are: every request's URI comes here.
    basics::string::EncodedString utf8;
    std::string_view bytes = text.bytes();
    if (ccsid != util::ccsid::UTF8 && ccsid != util::ccsid::ASCII7) {
        if (util::encoding::convert::tryTo(basics::string::EncodedStringView(text.encodedString()),
                                           util::ccsid::UTF8, utf8) != 0) {
            return;
        }
        bytes = utf8.bytes();
    }
    std::string rewritten;
    if (!rewrite(bytes, rewritten)) {
        return;
    }
    basics::string::EncodedString converted;
    if (util::encoding::convert::tryTo(
            basics::string::EncodedStringView(std::string_view(rewritten), util::ccsid::UTF8),
            ccsid, converted) != 0) {
        return;
    }
    text = correlation.createHashableString(ccsid, converted.data(), converted.length());
}

} // namespace

void removeUriUserInfo(const Correlation& correlation, util::HashableString& uri)
{
    rewriteAsUtf8(correlation, uri, &util::normalizer::removeUserInfo);
}

void removeConnectionStringCredentials(const Correlation& correlation, util::HashableString& text)
{
    rewriteAsUtf8(correlation, text, &util::normalizer::removeConnectionCredentials);
}

void Attachment::processUriField(Correlation& correlation, util::HashableString& uri)
{
    util::IStringCache& strings = correlation.stringCache();
    const bool cached = uri.hash() != 0;
    if (cached && uri.empty()) {
        const std::shared_ptr<const util::HashableString> text = strings.get(uri.hash());
        uri = text != nullptr ? *text : util::HashableString();
    }
    removeUriUserInfo(correlation, uri);
    if (cached && !uri.empty() && !strings.isInlineStrings()) {
        // Stored under the key of the text as it leaves; a refused one keeps its text.
        const std::uint64_t kept =
            strings.put(uri.getHash(), std::make_unique<const util::HashableString>(uri));
        if (kept != 0) {
            uri = util::HashableString(basics::string::EncodedString(), kept);
        }
    }
    setUriPending(false);
}

void AttachmentLockGuard::lock(Attachment* attachment) noexcept
{
    if (m_attachment != nullptr || attachment == nullptr) {
        return;
    }
    util::detail::spinLockAcquire(attachment->lockWord());
    m_attachment = attachment;
}

void AttachmentLockGuard::unlock() noexcept
{
    if (m_attachment != nullptr) {
        util::detail::spinLockRelease(m_attachment->lockWord());
        m_attachment = nullptr;
    }
}

namespace logging {

std::string formatAttachment(const Attachment* attachment)
{
    if (attachment == nullptr) {
        return "ATTACHMENT(null)";
    }
    std::string text =
        fmt::format("ATTACHMENT({},{}) ", attachment->getName(), attachment->getType());
    if (attachment->isGlobal()) {
        text += "GLOBAL ";
    } else if (attachment->multi() != 0) {
        text += "MULTI ";
    }
    if (attachment->serialNo() != 0) {
        text += fmt::format("serialNo({}) ", attachment->serialNo());
    } else {
        text += "no-serialNo ";
    }
    if (attachment->version() != 0) {
        text += fmt::format("version({}) ", attachment->version());
    }
    text += fmt::format("HAttachment({:#018x}) Address({:#018x})",
                        static_cast<std::uint64_t>(attachment->handle()),
                        reinterpret_cast<std::uintptr_t>(attachment));
    return text;
}

} // namespace logging

void logSensorRewrite(const Attachment& attachment, Correlation& correlation,
                      const util::HashableString& current, const util::HashableString& proposed,
                      ATTACHMENT_FIELD_ID field)
{
    util::Log& log = correlation.log();
    if (!correlation.debugFlags().logAttachmentProcessing.get() ||
        !util::Log::isLoggable(&log, util::Log::LEVEL_DEBUG) || !correlation.shallLogWarning()) {
        return;
    }
    util::Log::logFormatted(&log, util::Log::LEVEL_DEBUG,
                            "setAttachmentField: {}: => sensor rewrites {} field, current val: {}, "
                            "proceed with val: {}",
                            logging::formatAttachment(&attachment), attachment.getFieldName(field),
                            logging::getCapturedStringText(current),
                            logging::getCapturedStringText(proposed));
}

} // namespace correlation
