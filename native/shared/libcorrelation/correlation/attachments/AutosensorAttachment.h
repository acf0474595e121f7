#pragma once

// The autosensor attachment keeps the stack samples the sampler took of a thread while it
// worked for a node or for a local link, and writes them as a compact event list in which each
// sample carries only the frames that differ from the previous one.

#include <correlation/attachments/Attachment.h>

#include <cstdint>
#include <string>
#include <vector>

namespace protostream::protocols::messages {
class NodeAutosensorRecordEncoder;
} // namespace protostream::protocols::messages

namespace correlation {

class Node;

/// One frame of a stack sample: the method and its line (0 when unknown).
struct AutosensorFrame {
    std::uint64_t methodId = 0;
    std::int32_t lineNumber = 0;
};

/// One stack sample, as the sampler hands it over behind a COMPLEX attachment value (the record
/// lives on the caller's stack for the call) and as the attachment keeps a copy of it.
struct AutosensorSample {
    static constexpr std::uint8_t STATE_BLOCKED = 1;
    static constexpr std::uint8_t STATE_WAITING = 2;

    std::vector<AutosensorFrame> frames; // innermost first
    std::int32_t reuse = 0;              // outermost frames shared with the previous sample
    std::int32_t quantity = 1;           // consecutive samples this record stands for
    std::uint64_t methodId = 0;
    std::int64_t timestamp = 0; // nanoseconds
    std::uint8_t ignored = 0;
    std::uint8_t sent = 0;
    std::uint8_t state = 0; // 1 blocked, 2 waiting, else running
};

/// The samples of one node or one local link. Every call happens under the attachment's lock.
class AutosensorAttachment final : public Attachment {
public:
    AutosensorAttachment();
    /// Samples beyond this count are dropped without a message.
    static constexpr std::int32_t MAX_SAMPLES = 1024;

    const char* getName() const noexcept override { return "AutosensorAttachment"; }
    std::int32_t getType() const noexcept override;
    /// Field 0 only; the value must be COMPLEX and point to an AutosensorSample.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;

    /// setField for the attachment of a local link's record, which no path handle names.
    void setAsyncField(const AttachmentValue& value);
    /// Appends the samples of another attachment (aggregated nodes), up to MAX_SAMPLES in all.
    /// A null source fails an assertion.
    void mergeSampleData(const AutosensorAttachment* sourceAttachment);
    /// Drops every sample and the counts (the samples went to an aggregated node).
    void clearSamples() noexcept;
    /// Gives every stored sample the method id when the first one has none.
    void assignSampleMethodIds(std::uint64_t methodId) noexcept;
    /// Written while samples wait or in the node's last pass.
    bool needsSerialization(bool final) const noexcept override { return final || isChanged(); }
    /// The node's self wait and sync times (once it is completed) and the events of the
    /// samples not sent yet (node field 25); after the last pass the samples are released.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The self wait and sync times (nanoseconds) the samples' states give a node with self
    /// duration `self` and CPU self duration `cpuSelf`; 0 without waiting or blocked samples.
    struct WaitAndSync {
        std::int64_t waitTime = 0;
        std::int64_t syncTime = 0;
    };
    WaitAndSync estimateWaitAndSync(std::int64_t self, std::int64_t cpuSelf) const noexcept;
    /// Writes the samples not sent yet as the attachment message (field 4) of a local link's
    /// record, marks them sent and keeps only the last one as the base of the next reuse. On
    /// an exception every sample is dropped before it passes on.
    void
    writeLocalLinkSamples(Correlation& correlation,
                          protostream::protocols::messages::NodeAutosensorRecordEncoder& encoder);

    const std::vector<AutosensorSample>& samples() const noexcept { return m_samples; }
    std::int32_t overallCount() const noexcept { return m_overallCount; }
    std::int32_t waitingCount() const noexcept { return m_waitingCount; }
    std::int32_t blockedCount() const noexcept { return m_blockedCount; }

private:
    void addSample(const AttachmentValue& value);
    void addSample(const AutosensorSample& sample);
    /// Sorts by time, computes each unsent sample's reuse against the previous kept one and
    /// marks empty samples ignored; on a node that is not artificial, also the samples whose
    /// frames miss the method they were taken for. Returns the index of the last kept sample
    /// (or -1).
    std::ptrdiff_t preprocess(Correlation& correlation, const Node* node = nullptr);
    /// Writes the pending samples' events into a message opened by `start` on the first one;
    /// creation time stamps only with a reference time (not below 0). Returns how many.
    template <typename Start>
    std::uint32_t writeEvents(Start start, std::int64_t referenceTime);
    void trim(std::ptrdiff_t lastKept);

    std::vector<AutosensorSample> m_samples;
    std::int32_t m_overallCount = 0;
    std::int32_t m_waitingCount = 0;
    std::int32_t m_blockedCount = 0;
    std::vector<std::uint64_t> m_stackScratch;
};

} // namespace correlation
