/*
 * Turns the counts, exceptions and durations of aggregated calls into protobuf messages and into
 * span attributes. The counts hold nanoseconds; the message path rounds them to microseconds,
 * whereas the span path passes them on unchanged. Shared helpers write the fields common to the
 * message kinds, and the attachment classes add what is special to them, such as samples or an end
 * time. Duration samples are thinned at output time from the stored ones, which stay as they are,
 * so two outputs of the same attachment may carry different samples.
 */
#include <correlation/attachments/AggregationAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/AggregationAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <basics/random/Generator.h>
#include <basics/random/Random.h>

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <string>

namespace correlation {

namespace aggregationattachment {

constexpr std::int64_t NANOS_PER_MICRO = 1000;
const char* const NAMES_KEY = "__qv.attr2att.source.attachment.names";

/// A uniform number in (0, 1] from one 64-bit draw: the upper half as a signed fraction
/// shifted by one half, refined by 20 low bits.
double uniform(basics::random::Generator& generator) noexcept
{
    // The smallest upper half gives -0.5 + 0.5000000000000001, about 1.1e-16 and not 0, so the
    // logarithms taken of the result stay finite. Bits 20 to 31 of the draw are not used.
    const std::uint64_t draw = generator.next();
    const auto upper = static_cast<std::int32_t>(static_cast<std::uint32_t>(draw >> 32));
    return std::ldexp(static_cast<double>(upper), -32) + 0.5000000000000001 +
           std::ldexp(static_cast<double>(draw & 0xFFFFF), -52);
}

void addInteger(SpanAttributes& attributes, const char* key, std::int64_t value,
                SpanAttributes::OverwritePolicy policy)
{
    static_cast<void>(attributes.add(util::HashableString(key), CaptureValue(value), policy));
}

// Null means that no debug text is wanted; callers test for it before formatting anything.
std::string* debugText(NodeSerializationContext& context) noexcept
{
    return context.loggingContent != nullptr ? &context.loggingContent->text : nullptr;
}

// Fields 1 to 5 of every aggregation message (the durations only when known) and their debug
// text "<name>[execCount(..),excptCount(..)[,durationSum(..ns),Min(..ns),Max(..ns)]]".
template <typename Encoder>
void writeCountFields(const AggregationCounts& counts, std::string* debug, Encoder& encoder,
                      const char* messageName)
{
    using logging::roundHalfEven;
    if (debug != nullptr) {
        fmt::format_to(std::back_inserter(*debug), "{}[execCount({}),excptCount({})", messageName,
                       counts.executionCount, counts.exceptionCount);
    }
    encoder.writeExecCount(counts.executionCount);
    encoder.writeExceptionCount(counts.exceptionCount);
    // A negative sum stands for "unknown" and leaves out all three durations; a sum of 0 is still
    // written. A sum of 2000000 ns goes into the message as 2000, while the debug text keeps the
    // nanoseconds.
    if (counts.durationSum >= 0) {
        encoder.writeDurationSum(roundHalfEven(counts.durationSum, NANOS_PER_MICRO));
        encoder.writeDurationMin(roundHalfEven(counts.durationMin, NANOS_PER_MICRO));
        encoder.writeDurationMax(roundHalfEven(counts.durationMax, NANOS_PER_MICRO));
        if (debug != nullptr) {
            fmt::format_to(std::back_inserter(*debug), ",durationSum({}ns),Min({}ns),Max({}ns)",
                           counts.durationSum, counts.durationMin, counts.durationMax);
        }
    }
    // The bracket is closed here in either case, so the sample note added by writeSamples()
    // follows outside it.
    if (debug != nullptr) {
        debug->push_back(']');
    }
}

// A record of the count fields alone, opened by `start`.
template <typename Start>
void writeCountsRecord(const AggregationCounts& counts, NodeSerializationContext& context,
                       Start&& start, const char* messageName)
{
    // The fields must be written between the opening and the closing of the message, so the
    // encoder does not leave this function.
    auto message = start();
    writeCountFields(counts, debugText(context), message, messageName);
    message.close();
}

// Hands the reservoir of the counts' samples to `write` in reservoir order (microseconds) and
// notes their number in the debug text; nothing while no duration is known, with a reservoir
// of at most one, or with fewer than two samples.
template <typename Write>
void writeSamples(const AggregationCounts& counts, NodeSerializationContext& context,
                  Write&& write)
{
    if (counts.durationSum < 0) {
        return;
    }
    // Read from the configuration at each write, unlike the size that
    // SQLPrepareAggregationAttachment stores for its span attributes.
    const std::size_t k =
        context.correlation.config().current().aggregationDurationReservoirSize.get();
    if (k <= 1 || counts.samples.size() < 2) {
        return;
    }
    const std::vector<std::int64_t> chosen =
        chooseReservoirSamples(counts.samples, k, basics::random::threadGenerator());
    for (const std::int64_t sample : chosen) {
        write(logging::roundHalfEven(sample, NANOS_PER_MICRO));
    }
    if (std::string* debug = debugText(context)) {
        fmt::format_to(std::back_inserter(*debug), " reservoirSamples({})", chosen.size());
    }
}

} // namespace aggregationattachment

// Reservoir sampling by "Algorithm L": the first k samples fill the reservoir, then random jumps
// pick the later ones that replace an entry. Each sample has in principle the same chance k/n to
// stay, without a draw for every sample.
std::vector<std::int64_t> chooseReservoirSamples(std::span<const std::int64_t> samples,
                                                 std::size_t k,
                                                 basics::random::Generator& generator)
{
    using aggregationattachment::uniform;
    // With no more samples than places all are returned in their order, and the generator is not
    // touched.
    if (samples.size() <= k) {
        return {samples.begin(), samples.end()};
    }
    std::vector<std::int64_t> reservoir(samples.begin(), samples.begin() + static_cast<long>(k));
    // An empty reservoir must leave before the divisions by k and the draw of a slot below k.
    if (k == 0) {
        return reservoir;
    }
    const double kd = static_cast<double>(k);
    // This is the k-th root of a uniform number, distributed like the largest of k such numbers:
    // for k = 4 a draw of 0.0625 gives w = 0.5.
    double w = std::exp(std::log(uniform(generator)) / kd);
    // The index of the last sample already dealt with; it stays below samples.size(), so the
    // subtraction in the loop cannot wrap.
    std::size_t i = k - 1;
    for (;;) {
        // The skip stays a double until it is known to fit: a tiny log(1 - w) would overflow
        // the index, and a w that underflowed to 0 gives minus infinity.
        const double skip = std::floor(std::log(uniform(generator)) / std::log(1.0 - w));
        // The negated form also ends the loop on NaN, which 0 divided by 0 would give. With 10
        // samples and i = 6 three are left: a skip of 2 reaches index 9, a skip of 3 ends the
        // loop.
        if (!(skip >= 0.0 && skip < static_cast<double>(samples.size() - i - 1))) {
            break;
        }
        // With w = 0.5 and a draw of 0.2 the skip is floor(2.32) = 2: from i = 3 it passes over
        // samples 4 and 5 and takes sample 6.
        i += static_cast<std::size_t>(skip) + 1;
        // The replaced slot is random, so after a replacement the result is not in the order in
        // which the samples were recorded.
        reservoir[static_cast<std::size_t>(generator.nextBelow(k))] = samples[i];
        // w shrinks with each round, which makes later jumps longer on average, as later samples
        // need a smaller chance to enter.
        w *= std::exp(std::log(uniform(generator)) / kd);
    }
    return reservoir;
}

// Keeps the names of the contributing attachments as a list under one key. An empty name leaves
// the attributes unchanged.
void addSourceAttachmentName(SpanAttributes& attributes, std::string_view name,
                             SpanAttributes::OverwritePolicy policy, bool append)
{
    if (name.empty()) {
        return;
    }
    const util::HashableString key(aggregationattachment::NAMES_KEY);
    const Attribute* existing = attributes.find(key);
    if (existing == nullptr) {
        std::vector<CaptureValue> names;
        names.emplace_back(util::HashableString(name));
        static_cast<void>(attributes.add(Attribute(key, std::move(names)), policy));
        return;
    }
    // An existing entry changes only when overwriting and appending are both asked for; otherwise
    // the first names stay.
    if (policy != SpanAttributes::Overwrite || !append) {
        return;
    }
    // An attribute of the key that holds no list is replaced by the one-name list.
    std::vector<CaptureValue> names;
    if (existing->getArray()) {
        // Copied first, so that the add below does not build the new list from the attribute it
        // replaces.
        names = *existing->getArray();
    }
    // Names are not checked for duplicates: appending the same name twice lists it twice.
    names.emplace_back(util::HashableString(name));
    static_cast<void>(attributes.add(Attribute(key, std::move(names)), SpanAttributes::Overwrite));
}

// Durations arrive in microseconds and are stored in nanoseconds, the unit the writers of this
// class expect.
void AggregationAttachmentBase::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                         const AttachmentValue& value)
{
    constexpr std::int64_t NANOS_PER_MICRO = aggregationattachment::NANOS_PER_MICRO;
    switch (field) {
    case 0:
        m_counts.executionCount = static_cast<std::int32_t>(value.getInteger());
        break;
    case 1:
        m_counts.exceptionCount = static_cast<std::int32_t>(value.getInteger());
        break;
    case 2:
        // The value is narrowed to 32 bits first, then multiplied in 64 bits: 3000000 becomes
        // 3000000000, which 32 bits could not hold. A negative "unknown" stays negative.
        m_counts.durationSum = static_cast<std::int32_t>(value.getInteger()) * NANOS_PER_MICRO;
        break;
    case 3:
        m_counts.durationMin = static_cast<std::int32_t>(value.getInteger()) * NANOS_PER_MICRO;
        break;
    case 4:
        m_counts.durationMax = static_cast<std::int32_t>(value.getInteger()) * NANOS_PER_MICRO;
        break;
    default:
        throwInvalidFieldId(field);
    }
    setChanged(true);
}

std::string AggregationAttachmentBase::toString() const
{
    return fmt::format("{} (count={}, exceptions={}, durationSum={}, durationMin={}, "
                       "durationMax={})",
                       getName(), m_counts.executionCount, m_counts.exceptionCount,
                       m_counts.durationSum, m_counts.durationMin, m_counts.durationMax);
}

// Closes the encoder at the end, so a caller must not write further fields to it afterwards.
void AggregationAttachmentBase::writeAggregationCounts(
    const AggregationCounts& counts, NodeSerializationContext& context,
    protostream::protocols::messages::attachment::AggregationAttachmentMessageEncoder& encoder,
    const char* messageName)
{
    using aggregationattachment::NANOS_PER_MICRO;
    aggregationattachment::writeCountFields(counts, aggregationattachment::debugText(context),
                                            encoder, messageName);
    aggregationattachment::writeSamples(
        counts, context, [&](std::int64_t micros) { encoder.writeDurationSamples(micros); });
    // The end time is known only where something recorded it, as the folding of local paths does.
    // The parallel flag goes out together with it and is otherwise left unwritten.
    if (counts.latestEndTime >= 0) {
        encoder.writeEndTimeUs(logging::roundHalfEven(counts.latestEndTime, NANOS_PER_MICRO));
        encoder.writeParallelExecution(true);
    }
    encoder.close();
}

// Leaves the encoder open, in contrast to writeAggregationCounts(); the caller closes it after the
// samples.
void writeReservoirDurationSamples(
    protostream::protocols::messages::attachment::SqlPrepareAggregationAttachmentMessageEncoder&
        encoder,
    const AggregationCounts& counts, NodeSerializationContext& context)
{
    aggregationattachment::writeSamples(
        counts, context, [&](std::int64_t micros) { encoder.writeDurationSamples(micros); });
}

void AggregationAttachmentBase::addAggregationSpanAttributes(
    const char* name, const AggregationCounts& counts, SpanAttributes& attributes,
    SpanAttributes::OverwritePolicy policy)
{
    using aggregationattachment::addInteger;
    // Appending lets several attachments of one span list their names side by side when the policy
    // is to overwrite.
    addSourceAttachmentName(attributes, name, policy, true);
    addInteger(attributes, "aggregation.count", counts.executionCount, policy);
    if (counts.exceptionCount > 0) {
        addInteger(attributes, "aggregation.exception_count", counts.exceptionCount, policy);
    }
    // Stricter than the message, which also writes a sum of 0: here neither an unknown nor a zero
    // duration produces attributes.
    if (counts.durationSum > 0) {
        addInteger(attributes, "aggregation.duration_sum", counts.durationSum, policy);
        addInteger(attributes, "aggregation.duration_min", counts.durationMin, policy);
        addInteger(attributes, "aggregation.duration_max", counts.durationMax, policy);
    }
}

void AggregationAttachmentBase::addDurationSamplesSpanAttribute(
    const AggregationCounts& counts, SpanAttributes& attributes,
    SpanAttributes::OverwritePolicy policy, bool skip, std::size_t limit)
{
    // A single sample is enough here, while the message needs two. The values stay in nanoseconds.
    if (counts.durationSum <= 0 || skip || counts.samples.empty() || limit == 0) {
        return;
    }
    const std::vector<std::int64_t> chosen =
        chooseReservoirSamples(counts.samples, limit, basics::random::threadGenerator());
    std::vector<CaptureValue> values;
    values.reserve(chosen.size());
    for (const std::int64_t sample : chosen) {
        values.emplace_back(sample);
    }
    static_cast<void>(attributes.add(
        Attribute(util::HashableString("aggregation.duration_samples"), std::move(values)),
        policy));
}

AggregationAttachment::AggregationAttachment() noexcept
    : AggregationAttachmentBase(attachmenttype::AGGREGATION)
{
}

std::int32_t AggregationAttachment::getType() const noexcept
{
    return attachmenttype::AGGREGATION;
}

void AggregationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startAggregationAttachmentMessage();
    writeAggregationCounts(m_counts, context, message);
}

void AggregationAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                       SpanAttributes::OverwritePolicy policy)
{
    // A single execution is not presented as an aggregation; the SQL attachments below set no such
    // minimum.
    if (m_counts.executionCount >= 2) {
        addAggregationSpanAttributes(getName(), m_counts, attributes, policy);
    }
}

// Must run before the span attributes are added, since that call receives no correlation from
// which to read the size.
void SQLPrepareAggregationAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_reservoirSize = correlation.config().current().aggregationDurationReservoirSize.get();
    // Mode 1 means that no samples go to the span: sizes 0 and 1 give mode 1, a size of 8 gives
    // mode 0.
    m_reservoirMode = m_reservoirSize <= 1 ? 1 : 0;
}

void SQLPrepareAggregationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startSqlPrepareAggregationAttachmentMessage();
    writeCounts(m_counts, context, message);
}

// Writes counts and samples but, unlike writeAggregationCounts(), no end time and no parallel
// flag. The encoder is closed on return.
void SQLPrepareAggregationAttachment::writeCounts(
    const AggregationCounts& counts, NodeSerializationContext& context,
    protostream::protocols::messages::attachment::SqlPrepareAggregationAttachmentMessageEncoder&
        encoder)
{
    aggregationattachment::writeCountFields(counts, aggregationattachment::debugText(context),
                                            encoder, "SQLPrepareAggregation");
    writeReservoirDurationSamples(encoder, counts, context);
    encoder.close();
}

void SQLPrepareAggregationAttachment::addSpanProtoSpanAttributes(
    SpanAttributes& attributes, SpanAttributes::OverwritePolicy policy)
{
    addAggregationSpanAttributes(getName(), m_counts, attributes, policy);
    addDurationSamplesSpanAttribute(m_counts, attributes, policy, m_reservoirMode == 1,
                                    m_reservoirSize);
}

// Only the count fields go out; samples and a latest end time held in the counts are not written.
void SQLResultSetAggregationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    aggregationattachment::writeCountsRecord(
        m_counts, context, [&] { return context.nodeEncoder->startSqlResultSetAggregation(); },
        "SQLResultSetAggregation");
}

// Uses its own "db.result" keys and adds no source name, so it does not compete with the
// "aggregation" keys of another attachment on the same span.
void SQLResultSetAggregationAttachment::addSpanProtoSpanAttributes(
    SpanAttributes& attributes, SpanAttributes::OverwritePolicy policy)
{
    using aggregationattachment::addInteger;
    addInteger(attributes, "db.result.execution_count", m_counts.executionCount, policy);
    if (m_counts.exceptionCount > 0) {
        addInteger(attributes, "db.result.exception_count", m_counts.exceptionCount, policy);
    }
    if (m_counts.durationSum > 0) {
        addInteger(attributes, "db.result.duration_sum", m_counts.durationSum, policy);
        addInteger(attributes, "db.result.duration_min", m_counts.durationMin, policy);
        addInteger(attributes, "db.result.duration_max", m_counts.durationMax, policy);
    }
}

void SQLAddBatchAggregationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    aggregationattachment::writeCountsRecord(
        m_counts, context, [&] { return context.nodeEncoder->startSqlAddBatchAggregation(); },
        "SQLAddBatchAggregation");
}

void SQLAddBatchAggregationAttachment::addSpanProtoSpanAttributes(
    SpanAttributes& attributes, SpanAttributes::OverwritePolicy policy)
{
    // These keys are shared with the other aggregation attachments, so on a common span the policy
    // decides whose numbers remain. Samples are not added.
    addAggregationSpanAttributes(getName(), m_counts, attributes, policy);
}

} // namespace correlation
