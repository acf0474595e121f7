#pragma once

// The aggregation attachments: the execution and exception counts, duration sum, minimum and
// maximum, end time and duration samples of calls folded into one node. The base serves the
// plain kind, which sensors fill field by field, and the SQL aggregation kinds.

#include <correlation/aggregation/AggregationCounts.h>
#include <correlation/attachments/Attachment.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace basics::random {
class Generator;
}

namespace protostream::protocols::messages::attachment {
class AggregationAttachmentMessageEncoder;
}

namespace correlation {

/// Chooses `k` of the samples, each subset equally likely (reservoir sampling, Algorithm L,
/// with the generator's draws); all of them, in order, when there are no more than `k`.
std::vector<std::int64_t> chooseReservoirSamples(std::span<const std::int64_t> samples,
                                                 std::size_t k,
                                                 basics::random::Generator& generator);

/// Names an attachment kind in the "__qv.attr2att.source.attachment.names" list of a span:
/// a new list is added under the policy; an existing one grows only under the overwrite policy
/// with `append` (a value of the key that is no list becomes the one-name list). An empty name
/// does nothing.
void addSourceAttachmentName(SpanAttributes& attributes, std::string_view name,
                             SpanAttributes::OverwritePolicy policy, bool append);

/// Counters shared by the aggregation kinds. Fields 0 to 4: execution and exception counts,
/// then duration sum, minimum and maximum in microseconds (kept in nanoseconds).
class AggregationAttachmentBase : public Attachment {
public:
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "<name> (count=…, exceptions=…, durationSum=…, durationMin=…, durationMax=…)".
    std::string toString() const override;

    AggregationCounts& counts() noexcept { return m_counts; }
    const AggregationCounts& counts() const noexcept { return m_counts; }

    /// Writes the counts into the open aggregation message and closes it: the durations only
    /// when known, at most the correlation's reservoir size of samples (in microseconds), and
    /// the end time with the parallel-execution mark. With the node's debug text on, the
    /// record is described there under `messageName`.
    static void
    writeAggregationCounts(const AggregationCounts& counts, NodeSerializationContext& context,
                           protostream::protocols::messages::attachment::
                               AggregationAttachmentMessageEncoder& encoder,
                           const char* messageName = "Aggregation");
    /// The name and the aggregation.* attributes of the counts.
    static void addAggregationSpanAttributes(const char* name, const AggregationCounts& counts,
                                             SpanAttributes& attributes,
                                             SpanAttributes::OverwritePolicy policy);
    /// "aggregation.duration_samples": at most `limit` samples in nanoseconds; nothing while no
    /// duration is known, with `skip`, or without samples.
    static void addDurationSamplesSpanAttribute(const AggregationCounts& counts,
                                                SpanAttributes& attributes,
                                                SpanAttributes::OverwritePolicy policy, bool skip,
                                                std::size_t limit);

protected:
    explicit AggregationAttachmentBase(std::int32_t type) noexcept : Attachment(type) {}

    AggregationCounts m_counts;
};

/// The plain aggregation kind (type 5): written while it counts an execution, copied into span
/// attributes on the final copy only and from two executions on.
class AggregationAttachment final : public AggregationAttachmentBase {
public:
    AggregationAttachment() noexcept;

    const char* getName() const noexcept override { return "AggregationAttachment"; }
    std::int32_t getType() const noexcept override;
    std::int32_t getSpanKind() const noexcept override { return 3; }
    bool needsSerialization(bool) const noexcept override { return m_counts.executionCount > 0; }
    bool isSpanFinalOnly() const noexcept override { return true; }
    /// The AggregationAttachmentMessage, node field 37.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
};

} // namespace correlation
