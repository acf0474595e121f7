#pragma once

// The aggregation attachments: the execution and exception counts, duration sum, minimum and
// maximum, end time and duration samples of calls folded into one node. The base serves the
// plain kind, which sensors fill field by field, and the SQL aggregation kinds.

#include <correlation/aggregation/AggregationCounts.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/ResultSetRows.h>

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
class SqlPrepareAggregationAttachmentMessageEncoder;
} // namespace protostream::protocols::messages::attachment

namespace correlation {

/// Chooses `k` of the samples, each subset equally likely (reservoir sampling, Algorithm L,
/// with the generator's draws); all of them, in order, when there are no more than `k`.
std::vector<std::int64_t> chooseReservoirSamples(std::span<const std::int64_t> samples,
                                                 std::size_t k,
                                                 basics::random::Generator& generator);

/// Writes the duration samples of the counts as field 6 of the open SQL-prepare aggregation
/// message: at most the correlation's reservoir size of them (in microseconds), none while no
/// duration is known, with a reservoir of at most one, or with fewer than two samples.
void writeReservoirDurationSamples(
    protostream::protocols::messages::attachment::SqlPrepareAggregationAttachmentMessageEncoder&
        encoder,
    const AggregationCounts& counts, NodeSerializationContext& context);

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

/// What the three SQL aggregation kinds share: they are client calls, write their record in
/// every pass and are copied into span attributes.
template <std::int32_t Type>
class SqlAggregationKind : public AggregationAttachmentBase {
public:
    SqlAggregationKind() noexcept : AggregationAttachmentBase(Type) {}

    std::int32_t getType() const noexcept override { return Type; }
    std::int32_t getSpanKind() const noexcept override { return 3; }
    bool needsSerialization(bool) const noexcept override { return true; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
};

/// Executions of prepared statements (type 80): the SQL-prepare aggregation message (node
/// field 38) with a sample of its durations; the reservoir settings are taken when the pool
/// hands the attachment out.
class SQLPrepareAggregationAttachment final
    : public SqlAggregationKind<attachmenttype::SQL_PREPARE_AGGREGATION> {
public:
    const char* getName() const noexcept override { return "SQLPrepareAggregationAttachment"; }
    /// Mode 1 (no samples) when "correlation.maximumAggregationDurationReservoirSize" is 0 or
    /// 1, else 0; the size is that setting.
    void applyCorrelationSettings(const Correlation& correlation) override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The aggregation.* attributes, then the duration samples unless the mode keeps none.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
    /// Writes the counts into the open SQL-prepare aggregation message and closes it: the
    /// count fields, then the duration samples.
    static void writeCounts(const AggregationCounts& counts, NodeSerializationContext& context,
                            protostream::protocols::messages::attachment::
                                SqlPrepareAggregationAttachmentMessageEncoder& encoder);

    std::int32_t reservoirMode() const noexcept { return m_reservoirMode; }
    std::uint32_t reservoirSize() const noexcept { return m_reservoirSize; }

private:
    std::int32_t m_reservoirMode = 0;
    std::uint32_t m_reservoirSize = 0;
};

/// Rows a result set read (type 81): the execution count is the rows, the duration sum the
/// time spent reading them. Node field 39; the node takes the rows into its own result-set
/// record at method exit.
class SQLResultSetAggregationAttachment final
    : public SqlAggregationKind<attachmenttype::SQL_RESULT_SET_AGGREGATION>,
      public ResultSetRows {
public:
    const char* getName() const noexcept override { return "SQLResultSetAggregationAttachment"; }
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "db.result.execution_count", the exception count when above 0, and the durations (ns)
    /// when their sum is above 0.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    std::int32_t resultSetRowCount() const noexcept override { return m_counts.executionCount; }
    std::int64_t resultSetValue() const noexcept override { return m_counts.durationSum; }
};

/// Statements added to a batch (type 82): node field 40.
class SQLAddBatchAggregationAttachment final
    : public SqlAggregationKind<attachmenttype::SQL_ADD_BATCH_AGGREGATION> {
public:
    const char* getName() const noexcept override { return "SQLAddBatchAggregationAttachment"; }
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
};

} // namespace correlation
