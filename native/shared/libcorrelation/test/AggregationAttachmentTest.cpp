// The aggregation attachments: fields, the record with its rounding and reservoir of duration
// samples, the span attributes, and reservoir sampling that keeps every subset equally likely.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <util/AssertionErrorException.h>

#include <basics/random/Generator.h>
#include <basics/random/Random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

namespace aggregationattachmenttest {

using correlation::AggregationAttachment;
using correlation::AggregationAttachmentBase;
using correlation::AttachmentValue;
using correlation::SQLPrepareAggregationAttachment;
using correlation::SQLResultSetAggregationAttachment;

// Gives every test a freshly built core, so a setting changed in one test does not reach the next.
// record() and byNumber() together turn a plain aggregation attachment into its written values,
// looked up by field number.
class AggregationAttachmentTest : public ::testing::Test,
                                  public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    /// The record's fields; empty when the attachment does not write in this pass.
    std::vector<wire::Field> record(AggregationAttachment& attachment)
    {
        // Asking first keeps "not written" apart from "written with no fields": nothing is
        // serialized for an attachment that declines.
        if (!attachment.needsSerialization(false)) {
            return {};
        }
        std::uint32_t nodeField = 0;
        attachmentrecord::Record record = attachmentrecord::write(*core, attachment, false, &nodeField);
        // Each test that goes through record() thereby also checks that the plain kind is written
        // as node field 37. The expectation is not fatal, so the fields are returned either way.
        EXPECT_EQ(nodeField, 37u);
        return record.fields;
    }

    // Repeated fields collect under one number in the order written, so three samples in field 8
    // become one entry of three values. Looking up a missing number with [] yields an empty
    // vector, which makes a comparison fail instead of crashing.
    static std::map<std::uint32_t, std::vector<std::uint64_t>>
    byNumber(const std::vector<wire::Field>& fields)
    {
        std::map<std::uint32_t, std::vector<std::uint64_t>> out;
        for (const wire::Field& f : fields) {
            out[f.number].push_back(f.value);
        }
        return out;
    }
};

// Covers three states of the plain kind: no execution at all, executions with known durations, and
// executions without durations.
TEST_F(AggregationAttachmentTest, FieldsAndTheRecord)
{
    AggregationAttachment fresh;
    EXPECT_TRUE(record(fresh).empty()) << "no execution: not written";
    EXPECT_EQ(core->allocateAttachment(5)->getType(), 5);
    EXPECT_EQ(fresh.getFieldName(0), "0");
    // Two different failures: an index the attachment does not have, then a text given to a field
    // that holds an integer.
    EXPECT_THROW(fresh.setField(*core, 5, AttachmentValue::integer(1)), std::invalid_argument);
    EXPECT_THROW(fresh.setField(*core, 0, AttachmentValue::string(util::HashableString("1"))),
                 util::AssertionErrorException);

    // Durations come in microseconds and go out rounded from nanoseconds, ties to even.
    AggregationAttachment a;
    a.setField(*core, 0, AttachmentValue::integer(3));
    a.setField(*core, 1, AttachmentValue::integer(1));
    // Field 2 is the duration sum. The 7 microseconds are stored as 7000 ns, which the next
    // expectation reads back.
    a.setField(*core, 2, AttachmentValue::integer(7));
    EXPECT_EQ(a.counts().durationSum, 7000);
    // Set directly in nanoseconds, because whole microseconds from setField could never produce a
    // tie. 1500, 2500 and 3500 ns are 1.5, 2.5 and 3.5 microseconds and go out as 2, 2 and 4;
    // rounding half up would turn the middle one into 3.
    a.counts().durationSum = 1500;
    a.counts().durationMin = 2500;
    a.counts().durationMax = 3500;
    auto fields = byNumber(record(a));
    EXPECT_EQ(fields[1], std::vector<std::uint64_t>{3});
    EXPECT_EQ(fields[2], std::vector<std::uint64_t>{1});
    EXPECT_EQ(fields[3], std::vector<std::uint64_t>{2});
    EXPECT_EQ(fields[4], std::vector<std::uint64_t>{2});
    EXPECT_EQ(fields[5], std::vector<std::uint64_t>{4});
    EXPECT_EQ(fields.count(6), 0u) << "no end time";
    EXPECT_EQ(fields.count(8), 0u) << "no samples";

    // Without durations neither durations nor samples go out; an end time comes with the
    // parallel-execution mark.
    AggregationAttachment b;
    b.setField(*core, 0, AttachmentValue::integer(2));
    // Three samples would be enough to be written, so their absence below is due to the unknown
    // durations alone.
    b.counts().samples = {1000, 2000, 3000};
    // 5,000,499 ns is 5000.499 microseconds and goes out as 5000.
    b.counts().latestEndTime = 5'000'499;
    fields = byNumber(record(b));
    EXPECT_EQ(fields.count(3) + fields.count(4) + fields.count(5) + fields.count(8), 0u);
    EXPECT_EQ(fields[6], std::vector<std::uint64_t>{5000});
    EXPECT_EQ(fields[7], std::vector<std::uint64_t>{1});
}

// With the node's debug text on, the record describes itself there: the counts, the durations
// in nanoseconds when known, and how many samples went out.
TEST_F(AggregationAttachmentTest, RecordIsDescribedInTheNodeDebugText)
{
    // Passing a logging content is what switches the description on; the record returned by the
    // write is dropped here, as only the text matters.
    const auto debugText = [&](AggregationAttachment& a) {
        correlation::NodeLoggingContent logging;
        attachmentrecord::write(*core, a, false, nullptr, &logging);
        return logging.text;
    };
    AggregationAttachment timed;
    timed.setField(*core, 0, AttachmentValue::integer(3));
    timed.setField(*core, 1, AttachmentValue::integer(1));
    // 4500 ns is a tie in microseconds, but the debug text shows it unrounded, unlike the record.
    timed.counts().durationSum = 4500;
    timed.counts().durationMin = 1000;
    timed.counts().durationMax = 2000;
    timed.counts().samples = {1000, 1500, 2000};
    EXPECT_EQ(debugText(timed), "Aggregation[execCount(3),excptCount(1),durationSum(4500ns),"
                                "Min(1000ns),Max(2000ns)] reservoirSamples(3)");

    AggregationAttachment counted;
    counted.setField(*core, 0, AttachmentValue::integer(2));
    EXPECT_EQ(debugText(counted), "Aggregation[execCount(2),excptCount(0)]");

    // Without a debug text the record is the same.
    attachmentrecord::Record plain = attachmentrecord::write(*core, timed, false);
    correlation::NodeLoggingContent logging;
    // The same attachment has been written twice before this call. Writing leaves its counts and
    // samples in place, so the two records can be compared.
    attachmentrecord::Record described = attachmentrecord::write(*core, timed, false, nullptr, &logging);
    EXPECT_EQ(plain.count(8), 3u);
    EXPECT_EQ(plain.numbers(), described.numbers());
}

// Runs the record with more samples than the reservoir holds, with fewer, and with a single one.
TEST_F(AggregationAttachmentTest, SamplesAreCutToTheReservoirSize)
{
    // The expected sizes below depend on this default, so a changed default stops the test here
    // and not with a puzzling count later.
    ASSERT_EQ(core->config().current().aggregationDurationReservoirSize.get(), 10u);
    const auto samplesWritten = [&](std::size_t count) {
        AggregationAttachment a;
        a.setField(*core, 0, AttachmentValue::integer(static_cast<std::int64_t>(count)));
        // The durations only have to be known, since samples are held back without them; their
        // values play no part in this test.
        a.counts().durationSum = 1;
        a.counts().durationMin = 1;
        a.counts().durationMax = 1;
        for (std::size_t i = 0; i < count; ++i) {
            // Sample i lasts i + 1 microseconds, so every sample has its own whole value on the
            // wire and 25 samples cover exactly 1 to 25.
            a.counts().samples.push_back(static_cast<std::int64_t>(i + 1) * 1000);
        }
        // The map is a temporary, but the lambda returns by value, so the vector is copied out
        // before the map goes. No field 8 gives an empty vector.
        return byNumber(record(a))[8];
    };
    const std::vector<std::uint64_t> many = samplesWritten(25);
    EXPECT_EQ(many.size(), 10u);
    // The inputs are all different, so ten different outputs prove that no sample was drawn twice.
    EXPECT_EQ(std::set<std::uint64_t>(many.begin(), many.end()).size(), 10u) << "no repeats";
    for (const std::uint64_t micros : many) {
        EXPECT_GE(micros, 1u);
        EXPECT_LE(micros, 25u);
    }
    EXPECT_EQ(samplesWritten(3).size(), 3u);
    EXPECT_EQ(samplesWritten(1).size(), 0u) << "one sample says nothing a sum does not";
}

// Draws 4 of 10 samples 40000 times and counts how often each sample, and each pair of samples, is
// kept. The pairs matter: a scheme that picks four neighbours from a random start, wrapping
// around, would keep each sample equally often and still never keep some pairs.
TEST(ReservoirSampling, EachSampleIsKeptWithEqualLikelihood)
{
    // The fixed seed makes the counts the same in every run, so the tolerances below cannot fail
    // by chance now and then.
    basics::random::Generator generator(0x9e3779b97f4a7c15ULL, 42, 7, 1);
    constexpr std::size_t n = 10;
    constexpr std::size_t k = 4;
    constexpr int trials = 40000;
    std::vector<std::int64_t> samples(n);
    // The samples are 0 to 9, so a chosen value serves directly as its index in the counters.
    std::iota(samples.begin(), samples.end(), 0);
    std::vector<int> kept(n, 0);
    std::map<std::pair<std::int64_t, std::int64_t>, int> pairs;
    for (int t = 0; t < trials; ++t) {
        std::vector<std::int64_t> chosen = correlation::chooseReservoirSamples(samples, k, generator);
        ASSERT_EQ(chosen.size(), k);
        // Sorting brings duplicates side by side for std::unique and puts the smaller value first
        // in each pair; otherwise (2,7) and (7,2) would be counted apart.
        std::sort(chosen.begin(), chosen.end());
        ASSERT_EQ(std::unique(chosen.begin(), chosen.end()), chosen.end());
        for (std::size_t i = 0; i < k; ++i) {
            ++kept[static_cast<std::size_t>(chosen[i])];
            for (std::size_t j = i + 1; j < k; ++j) {
                ++pairs[{chosen[i], chosen[j]}];
            }
        }
    }
    // Each sample: trials * k / n = 16000 expected, standard deviation about 98.
    for (std::size_t i = 0; i < n; ++i) {
        // The margin of 600 is about six standard deviations.
        EXPECT_NEAR(kept[i], trials * k / n, 600) << "sample " << i;
    }
    // Each pair: trials * k(k-1) / n(n-1) = 5333 expected, standard deviation about 67.
    ASSERT_EQ(pairs.size(), n * (n - 1) / 2);
    // A pair that was never drawn has no entry and would go unseen in this loop; the size check
    // before it, 10 * 9 / 2 = 45 pairs, catches that.
    for (const auto& [pair, count] : pairs) {
        // 12/90 is 4 * 3 / (10 * 9), the chance that both samples of a pair are among the four
        // kept. The margin is between six and seven standard deviations.
        EXPECT_NEAR(count, trials * 12.0 / 90.0, 450) << pair.first << "," << pair.second;
    }
    // Up to k samples are all kept, in their order.
    const std::vector<std::int64_t> few{5, 3, 9};
    EXPECT_EQ(correlation::chooseReservoirSamples(few, 4, generator), few);
    // The function itself does keep one sample when asked for one; leaving out a lone sample is a
    // rule of the record, not of the draw.
    EXPECT_EQ(correlation::chooseReservoirSamples(few, 1, generator).size(), 1u);
}

// Goes from one execution, which adds no attributes, to four on the same attachment, and then adds
// the samples in a separate step.
TEST_F(AggregationAttachmentTest, SpanAttributesFromTwoExecutions)
{
    using correlation::SpanAttributes;
    AggregationAttachment a;
    a.setField(*core, 0, AttachmentValue::integer(1));
    // The sum is known already, so the empty result below comes from the execution count and not
    // from missing durations. It stays in place for the second half, where it appears as
    // duration_sum.
    a.counts().durationSum = 500;
    SpanAttributes one;
    a.addSpanProtoSpanAttributes(one, SpanAttributes::Overwrite);
    EXPECT_EQ(one.size(), 0u) << "a single execution is no aggregate";

    a.setField(*core, 0, AttachmentValue::integer(4));
    // Attributes carry nanoseconds unrounded. These values would all round to 0 microseconds in
    // the record, so an attribute taken from the rounded form would show up here.
    a.counts().durationMin = 100;
    a.counts().durationMax = 200;
    a.counts().samples = {100, 150, 200};
    SpanAttributes set;
    a.addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    // The -1 stands for a missing attribute, which no value set in this test can be mistaken for.
    const auto integer = [&](const char* key) {
        const correlation::Attribute* found = set.find(util::HashableString(key));
        return found != nullptr ? found->getValue().getInt64() : -1;
    };
    EXPECT_EQ(integer("aggregation.count"), 4);
    EXPECT_EQ(integer("aggregation.exception_count"), -1) << "no exceptions: no attribute";
    EXPECT_EQ(integer("aggregation.duration_sum"), 500);
    EXPECT_EQ(integer("aggregation.duration_min"), 100);
    EXPECT_EQ(integer("aggregation.duration_max"), 200);
    const correlation::Attribute* names =
        set.find(util::HashableString("__qv.attr2att.source.attachment.names"));
    ASSERT_NE(names, nullptr);
    ASSERT_TRUE(names->getArray().has_value());
    EXPECT_EQ(names->getArray()->front().getString().text(), "AggregationAttachment");

    // The last argument limits the samples: of the three, two go into the attribute.
    AggregationAttachment::addDurationSamplesSpanAttribute(a.counts(), set,
                                                           SpanAttributes::Overwrite, false, 2);
    const correlation::Attribute* samples =
        set.find(util::HashableString("aggregation.duration_samples"));
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(samples->getArray()->size(), 2u);
    SpanAttributes skipped;
    // Same counts and limit, but with the fourth argument true no attribute is added, not even an
    // empty one.
    AggregationAttachment::addDurationSamplesSpanAttribute(a.counts(), skipped,
                                                           SpanAttributes::Overwrite, true, 2);
    EXPECT_EQ(skipped.size(), 0u);
}

// The SQL aggregation kinds come from the pool's factory and write the counts as their own
// node field; the durations go out in microseconds, rounded half to even, and only when known.
TEST_F(AggregationAttachmentTest, SqlKindsWriteTheirRecords)
{
    struct Kind {
        std::int32_t type;
        std::uint32_t nodeField;
        const char* name;
    };
    // Each row pairs an attachment type with the node field it is written as and the name that
    // opens its debug text.
    for (const Kind& kind : {Kind{80, 38, "SQLPrepareAggregation"},
                             Kind{81, 39, "SQLResultSetAggregation"},
                             Kind{82, 40, "SQLAddBatchAggregation"}}) {
        std::unique_ptr<correlation::Attachment> made = correlation::constructAttachment(kind.type);
        // The factory returns the general attachment type. The cast checks that the type number
        // led to an aggregation kind, and the assertion after it stops the test before a null
        // pointer is used.
        auto* a = dynamic_cast<AggregationAttachmentBase*>(made.get());
        ASSERT_NE(a, nullptr) << kind.type;
        // constructAttachment gets nothing but the type number, so the core's settings are applied
        // in this second step, before anything is written.
        a->applyCorrelationSettings(*core);
        // Asked before any execution is set, where the plain kind declines.
        EXPECT_TRUE(a->needsSerialization(false)) << "written in every pass";
        a->setField(*core, 0, AttachmentValue::integer(2));
        a->setField(*core, 1, AttachmentValue::integer(1));
        std::uint32_t nodeField = 0;
        correlation::NodeLoggingContent logging;
        attachmentrecord::Record counted =
            attachmentrecord::write(*core, *a, false, &nodeField, &logging);
        EXPECT_EQ(nodeField, kind.nodeField);
        EXPECT_EQ(attachmentrecord::sortedNumbers(counted), (std::vector<std::uint32_t>{1, 2}))
            << "no durations while the sum is unknown";
        EXPECT_EQ(counted.value(1), 2u);
        EXPECT_EQ(counted.value(2), 1u);
        EXPECT_EQ(logging.text, std::string(kind.name) + "[execCount(2),excptCount(1)]");

        // Fields 2, 3 and 4 are sum, minimum and maximum in microseconds. Whole microseconds
        // survive the conversions, so 7, 3 and 4 come out unchanged, each under its index plus
        // one.
        a->setField(*core, 2, AttachmentValue::integer(7));
        a->setField(*core, 3, AttachmentValue::integer(3));
        a->setField(*core, 4, AttachmentValue::integer(4));
        attachmentrecord::Record timed = attachmentrecord::write(*core, *a, false);
        EXPECT_EQ(timed.value(3), 7u);
        EXPECT_EQ(timed.value(4), 3u);
        EXPECT_EQ(timed.value(5), 4u);
    }

    struct Rounding {
        std::int64_t nanos;
        std::uint64_t micros;
    };
    // 1500, 2500 and 3500 are ties and go to the even neighbour: 2, 2 and 4. 2501 lies just above
    // a tie and rounds up to 3, while 499 lies below one half and rounds to 0.
    for (const Rounding& r : {Rounding{1500, 2}, Rounding{2500, 2}, Rounding{2501, 3},
                              Rounding{499, 0}, Rounding{3500, 4}}) {
        auto a = attachmentrecord::make<SQLPrepareAggregationAttachment>(*core);
        a->counts().executionCount = 1;
        a->counts().durationSum = a->counts().durationMin = a->counts().durationMax = r.nanos;
        const attachmentrecord::Record record = attachmentrecord::write(*core, *a, false);
        EXPECT_EQ(record.value(3), r.micros) << r.nanos << " ns";
        EXPECT_EQ(record.value(5), r.micros) << r.nanos << " ns";
    }
}

// The SQL-prepare kind takes its reservoir from "correlation.maximumAggregationDurationReservoirSize"
// when the pool hands it out: at most that many samples, none with 0 or 1, none of a single
// execution. The draws come from the thread's generator, so a seeded generator repeats them.
TEST_F(AggregationAttachmentTest, PrepareSamplesFollowTheReservoirSetting)
{
    struct Case {
        std::int64_t size;
        std::size_t samples;
        std::size_t written;
        std::int32_t mode;
    };
    // In order: all 3 samples fit into 5; 100 are cut to 5; sizes 1 and 0 switch to mode 1, which
    // writes none; and with size 5 a single sample is left out although the mode stays 0.
    for (const Case& c : {Case{5, 3, 3, 0}, Case{5, 100, 5, 0}, Case{1, 100, 0, 1},
                          Case{0, 100, 0, 1}, Case{5, 1, 0, 0}}) {
        // The setting has to be in place and announced to the core before the attachment is made,
        // because the attachment takes its size and mode at that moment. Made earlier, it would
        // still carry the size of the previous case.
        config.setInteger("correlation.maximumAggregationDurationReservoirSize",
                          static_cast<int>(c.size),
                          util::RuntimeConfig::PRIORITY_OPTION, false);
        core->onRuntimeConfigUpdate(std::nullopt);
        auto a = attachmentrecord::make<SQLPrepareAggregationAttachment>(*core);
        EXPECT_EQ(a->reservoirMode(), c.mode) << c.size;
        EXPECT_EQ(a->reservoirSize(), static_cast<std::uint32_t>(c.size));
        a->counts().executionCount = static_cast<std::int32_t>(c.samples);
        for (std::size_t i = 0; i < c.samples; ++i) {
            // Samples are added with KeepSamples whatever mode the attachment has. In the cases
            // with mode 1 there are thus 100 samples at hand, and it is the write that must leave
            // them out.
            a->counts().addDuration(static_cast<std::int64_t>(i + 1) * 1000,
                                    correlation::ReservoirMode::KeepSamples);
        }
        basics::random::threadGenerator() = basics::random::Generator(1, 2, 3, 4);
        const attachmentrecord::Record first = attachmentrecord::write(*core, *a, false);
        // The first write has advanced the generator, so it is set back to the same state; without
        // this the second write would draw further numbers and could choose other samples.
        basics::random::threadGenerator() = basics::random::Generator(1, 2, 3, 4);
        const attachmentrecord::Record again = attachmentrecord::write(*core, *a, false);
        // The samples are field 6 in this kind's record, where the plain kind uses field 8.
        EXPECT_EQ(first.count(6), c.written) << c.size << "/" << c.samples;
        std::vector<std::uint64_t> chosen;
        std::vector<std::uint64_t> repeated;
        for (const wire::Field& f : first.fields) {
            if (f.number == 6) {
                chosen.push_back(f.value);
                EXPECT_GE(f.value, 1u);
                // Sample i lasts i + 1 microseconds, so the values written must lie between 1 and
                // the number of samples.
                EXPECT_LE(f.value, c.samples);
            }
        }
        for (const wire::Field& f : again.fields) {
            if (f.number == 6) {
                repeated.push_back(f.value);
            }
        }
        // Compares the order as well as the values, since both vectors keep the order in the
        // record.
        EXPECT_EQ(chosen, repeated) << "the seeded generator repeats its choice";
        EXPECT_EQ(std::set<std::uint64_t>(chosen.begin(), chosen.end()).size(), chosen.size());

        correlation::SpanAttributes attributes;
        a->addSpanProtoSpanAttributes(attributes, correlation::SpanAttributes::Overwrite);
        const correlation::Attribute* samples =
            attributes.find(util::HashableString("aggregation.duration_samples"));
        // The attribute follows the mode and size, not the number written: with size 5 and one
        // sample the record has no field 6, yet the attribute is expected.
        EXPECT_EQ(samples != nullptr, c.mode == 0 && c.size > 0)
            << "no samples attribute when the mode keeps none";
    }
}

// The result-set kind reports its counts under db.result keys and also answers as a source of row
// counts.
TEST_F(AggregationAttachmentTest, ResultSetSpanAttributesAndRows)
{
    using correlation::SpanAttributes;
    SQLResultSetAggregationAttachment rows;
    rows.setField(*core, 0, AttachmentValue::integer(12));
    // Read through the interface, as code that knows only ResultSetRows would do it: the execution
    // count of 12 serves as the row count, and the value, which was never set, reads -1.
    const correlation::ResultSetRows& asRows = rows;
    EXPECT_EQ(asRows.resultSetRowCount(), 12);
    EXPECT_EQ(asRows.resultSetValue(), -1);

    const auto integer = [](const SpanAttributes& set, const char* key) {
        const correlation::Attribute* found = set.find(util::HashableString(key));
        return found != nullptr ? found->getValue().getInt64() : -1;
    };
    SpanAttributes plain;
    rows.addSpanProtoSpanAttributes(plain, SpanAttributes::Overwrite);
    EXPECT_EQ(integer(plain, "db.result.execution_count"), 12);
    // The size check proves that unknown durations and a zero exception count add nothing, not
    // even attributes with placeholder values.
    EXPECT_EQ(plain.size(), 1u) << "no exceptions and no durations";

    rows.setField(*core, 1, AttachmentValue::integer(2));
    // Sum, minimum and maximum are given in microseconds, 30, 1 and 9, and appear a thousandfold
    // in the attributes, which are in nanoseconds.
    rows.setField(*core, 2, AttachmentValue::integer(30));
    rows.setField(*core, 3, AttachmentValue::integer(1));
    rows.setField(*core, 4, AttachmentValue::integer(9));
    SpanAttributes full;
    rows.addSpanProtoSpanAttributes(full, SpanAttributes::Overwrite);
    EXPECT_EQ(integer(full, "db.result.exception_count"), 2);
    EXPECT_EQ(integer(full, "db.result.duration_sum"), 30'000) << "nanoseconds";
    EXPECT_EQ(integer(full, "db.result.duration_min"), 1'000);
    EXPECT_EQ(integer(full, "db.result.duration_max"), 9'000);
}

} // namespace aggregationattachmenttest
