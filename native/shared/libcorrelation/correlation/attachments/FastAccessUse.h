/*
 * Resolves a fast-access token and runs a callable on its attachment, under the entry's spin word
 * and then the attachment's lock. The callable's result is returned, or false when it did not run.
 * Because the spin word is held throughout, a concurrent close of the same token has to wait until
 * the callable is done.
 */
#pragma once

// The one way the tracing core works on an attachment named by a fast-access token.

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/FastAccessRegistry.h>

#include <util/Log.h>

namespace correlation {

template <typename Use>
bool Correlation::useFastAccess(HAttachment token, Use&& use)
{
    bool result = false;
    const bool valid = m_fastAccess->with(token, [&](const FastAccessRegistry::Access& access) {
        // The token itself is valid here, so with returns true and the refusal warning below is
        // not logged as well.
        if (access.discarded) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_WARNING,
                "setAttachmentField was called for HAttachment {}, but it was already discarded",
                logging::getHexString(static_cast<std::uint64_t>(token)));
            return;
        }
        AttachmentLockGuard lock(access.attachment);
        result = use(*access.attachment, access.path);
    });
    if (!valid && shallLogWarning()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "setAttachmentField: refused DIRECT HAttachment({}): no fast "
                                "access open under it",
                                logging::getHexString(static_cast<std::uint64_t>(token)));
    }
    return result;
}

} // namespace correlation
