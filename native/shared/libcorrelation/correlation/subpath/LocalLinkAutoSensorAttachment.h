#pragma once

// The autosensor record of one (local link, thread, sample type) of a main path: the samples
// of work handed over through the link, sent with the main path's metadata and pointing at the
// node that created the link.

#include <correlation/AutoSensorContext.h>
#include <correlation/attachments/AutosensorAttachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>

namespace correlation {

class LocalLinkAutoSensorAttachment {
public:
    /// The record's attachment is named by no path handle.
    LocalLinkAutoSensorAttachment(std::uint16_t localLinkId, const AutoSensorContext& context);
    LocalLinkAutoSensorAttachment(const LocalLinkAutoSensorAttachment&) = delete;
    LocalLinkAutoSensorAttachment& operator=(const LocalLinkAutoSensorAttachment&) = delete;

    /// The map key: MurmurHash64A (seed 0xe17a1465) over {sample type sign-extended, inner},
    /// inner the same hash over {link id zero-extended, thread id}.
    static std::uint64_t makeKey(std::uint16_t localLinkId, std::uint64_t threadId,
                                 SampleType sampleType) noexcept;

    std::uint16_t localLinkId;
    /// The local path that created the link, and the index of the creating node: known once
    /// that node was serialised (0 and -1 until then).
    std::int32_t creatorLocalPathId = 0;
    std::int32_t parentNodeIndex = -1;
    std::uint64_t threadId;
    std::uint8_t sampleType;
    /// Guarded by its own lock (taken inside the link lock when a sample is applied).
    AutosensorAttachment attachment;
    std::optional<util::HashableString> threadName;
};

} // namespace correlation
