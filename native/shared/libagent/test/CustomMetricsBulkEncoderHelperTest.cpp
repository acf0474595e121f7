/*
 * Encodes metric reports with CustomMetricsBulkEncoderHelper into a protostream buffer and parses
 * the bytes back to check field numbers, order and values. The fixture's report() runs one write
 * call inside a short-lived bulk encoder and returns the fields of that single report. The helper
 * lives as long as the test, so its report counters add up over the calls made in one test.
 * Dimension input comes from record(), which packs values in the byte layout the helper reads.
 */
#include "../../libprotostream/test/WireReader.h"

#include <agent/metrics2/detail/CustomMetricsBulkEncoderHelper.h>

#include <basics/string/EncodedString.h>
#include <protostream/OutputBuffer.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

using agent::metrics2::detail::CustomMetricsBulkEncoderHelper;
using agent::metrics2::detail::SummaryStatistics;
using protostream::OutputBuffer;

namespace {

// Packs one dimension value: 2 bytes of CCSID and 8 bytes of length in host byte order, then the
// text. record("a", 1209) is therefore 11 bytes long, with the text at offset 10.
std::string record(std::string_view text, std::uint16_t ccsid)
{
    std::string out(10, '\0');
    const std::uint64_t length = text.size();
    std::memcpy(out.data(), &ccsid, 2);
    std::memcpy(out.data() + 2, &length, 8);
    return out.append(text);
}

class CustomMetricsBulkEncoderHelperTest : public testing::Test {
protected:
    CustomMetricsBulkEncoderHelperTest()
    {
        helper.setDefaultDimension(
            util::HashableString(basics::string::EncodedString("<default>", 1209)));
    }

    /// Writes one report with the call and returns the report's fields (wire order) and the
    /// bulk field number it went to.
    template <class Write>
    std::vector<wire::Field> report(Write write, std::uint32_t* bulkField = nullptr)
    {
        OutputBuffer buffer(0);
        {
            // The inner scope destroys the bulk encoder before the buffer is finished and parsed.
            CustomMetricsBulkEncoderHelper::BulkEncoder bulk(buffer);
            write(bulk);
        }
        // The outer parse yields one bulk field: its number tells the metric kind, its bytes are
        // the report.
        const auto fields = wire::parse(wire::finished(buffer));
        EXPECT_EQ(1u, fields.size());
        if (bulkField != nullptr) {
            *bulkField = fields.at(0).number;
        }
        return wire::parse(fields.at(0).bytes);
    }

    // Collects the texts of the dimension fields (number 2) in wire order. The text is the last
    // field of each value message, so back() finds it.
    std::vector<std::string> dimensions(const std::vector<wire::Field>& fields)
    {
        std::vector<std::string> out;
        for (const auto& f : fields) {
            if (f.number == 2) {
                const auto value = wire::parse(f.bytes);
                out.push_back(value.back().bytes); // field 3, the text
            }
        }
        return out;
    }

    CustomMetricsBulkEncoderHelper helper;
};

} // namespace

TEST_F(CustomMetricsBulkEncoderHelperTest, StatisticsLeaveOutWhatFollowsFromTheCount)
{
    // Wire order of the stats message: min, max, sum, count; "-" marks a field left out.
    const struct {
        std::uint64_t count;
        // One sample is minimum, maximum and sum at once, so the minimum is enough. With two, the
        // sum is minimum plus maximum; with more, it has to be written as well.
        std::vector<std::uint32_t> fields;
        std::int64_t min;
    } cases[] = {
        {0, {2, 1}, 0}, // the required minimum is written as 0
        {1, {2, 1}, -4},
        {2, {2, 3, 1}, -4},
        {5, {2, 3, 4, 1}, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // The members are count, sum, minimum, maximum. With a count of 0 the minimum handed in is
        // 77, which must not reach the wire.
        const SummaryStatistics<std::int64_t> s{c.count, 100, c.count == 0 ? 77 : -4, 9};
        std::uint32_t bulkField = 0;
        const auto fields = report(
            [&](auto& bulk) {
                helper.writeIntGauge(bulk, {12, 0, {}, false}, s);
            },
            &bulkField);
        EXPECT_EQ(5u, bulkField);
        ASSERT_EQ(2u, fields.size()); // subscriptionId, stats
        EXPECT_EQ(1u, fields[0].number);
        EXPECT_EQ(12u, fields[0].value);
        const auto stats = wire::parse(fields[1].bytes);
        std::vector<std::uint32_t> numbers;
        for (const auto& f : stats) {
            numbers.push_back(f.number);
        }
        EXPECT_EQ(c.fields, numbers);
        EXPECT_EQ(static_cast<std::uint64_t>(c.min), stats.front().value);
        EXPECT_EQ(c.count, stats.back().value);
    }

    // Floating point: fixed64 for min, max and sum; summary statistics go to field 8.
    std::uint32_t bulkField = 0;
    const SummaryStatistics<double> fp{3, 4.5, 0.5, 2.5};
    const auto fields = report(
        [&](auto& bulk) {
            helper.writeFpSummaryStat(bulk, {1, 0, {}, false}, fp);
        },
        &bulkField);
    EXPECT_EQ(8u, bulkField);
    const auto stats = wire::parse(fields.at(1).bytes);
    ASSERT_EQ(4u, stats.size());
    EXPECT_EQ(1u, stats[0].wireType);
    EXPECT_EQ(0.5, std::bit_cast<double>(stats[0].value));
    EXPECT_EQ(2.5, std::bit_cast<double>(stats[1].value));
    EXPECT_EQ(4.5, std::bit_cast<double>(stats[2].value));
    EXPECT_EQ(3u, stats[3].value);
}

TEST_F(CustomMetricsBulkEncoderHelperTest, CountersAndTheirBulkFields)
{
    std::uint32_t bulkField = 0;
    auto fields = report(
        [&](auto& bulk) {
            // A counter report carries the bare sum in field 4 instead of a stats message; the
            // count of 2 is not written.
            helper.writeIntCounter(bulk, {7, 0, {}, false}, SummaryStatistics<std::int64_t>{2, -3});
        },
        &bulkField);
    EXPECT_EQ(3u, bulkField);
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ(4u, fields[1].number);
    EXPECT_EQ(static_cast<std::uint64_t>(-3), fields[1].value);

    fields = report(
        [&](auto& bulk) {
            helper.writeFpCounter(bulk, {7, 0, {}, false}, SummaryStatistics<double>{2, 1.25});
        },
        &bulkField);
    EXPECT_EQ(4u, bulkField);
    EXPECT_EQ(1.25, std::bit_cast<double>(fields.at(1).value));

    report(
        [&](auto& bulk) {
            helper.writeIntSummaryStat(bulk, {7, 0, {}, false}, {});
        },
        &bulkField);
    EXPECT_EQ(7u, bulkField);
    report([&](auto& bulk) { helper.writeFpGauge(bulk, {7, 0, {}, false}, {}); }, &bulkField);
    EXPECT_EQ(6u, bulkField);
    // The helper counted the four calls above, one for each bulk field, 3, 4, 7 and 6.
    EXPECT_EQ(4u, helper.getReportCount());
    EXPECT_EQ(0u, helper.getRemainderReportCount());
}

TEST_F(CustomMetricsBulkEncoderHelperTest, DimensionsInRecordOrderWithDefaultsForMissingRecords)
{
    const std::string records = record("a", 1209) + record("b", 1209);
    auto fields = report([&](auto& bulk) {
        helper.writeIntGauge(bulk, {3, 2, records, false}, {1, 5, 5, 5});
    });
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), dimensions(fields));
    EXPECT_EQ(1u, fields.front().number); // subscriptionId first on the wire

    // One whole record of three announced, then a cut-off one.
    const std::string partial = record("x", 1209) + record("truncated", 1209).substr(0, 12);
    // The cut-off record keeps its 10-byte header, which announces 9 characters, and only 2 of
    // them. It cannot be taken whole, so positions two and three get the default.
    fields = report([&](auto& bulk) {
        helper.writeIntGauge(bulk, {3, 3, partial, false}, {1, 5, 5, 5});
    });
    EXPECT_EQ((std::vector<std::string>{"x", "<default>", "<default>"}), dimensions(fields));

    // A record without a CCSID is written as the default too.
    fields = report([&](auto& bulk) {
        helper.writeIntGauge(bulk, {3, 1, record("q", 0), false}, {1, 5, 5, 5});
    });
    EXPECT_EQ((std::vector<std::string>{"<default>"}), dimensions(fields));
}

TEST_F(CustomMetricsBulkEncoderHelperTest, RemainderReportsCarryTheFlagInsteadOfDimensions)
{
    const auto fields = report([&](auto& bulk) {
        helper.writeIntGauge(bulk, {3, 3, record("a", 1209), true}, {1, 5, 5, 5});
    });
    ASSERT_EQ(3u, fields.size()); // subscriptionId, remainder, stats
    EXPECT_EQ(3u, fields[1].number);
    EXPECT_EQ(1u, fields[1].value);
    EXPECT_TRUE(dimensions(fields).empty());
    EXPECT_EQ(1u, helper.getRemainderReportCount());

    // Without dimensions, a remainder report writes no flag either.
    const auto plain = report([&](auto& bulk) {
        helper.writeIntGauge(bulk, {3, 0, {}, true}, {1, 5, 5, 5});
    });
    EXPECT_EQ(2u, plain.size());
    // The plain report adds to the report count only; the remainder count stays at 1 because no
    // flag was written.
    EXPECT_EQ(1u, helper.getRemainderReportCount());
    EXPECT_EQ(2u, helper.getReportCount());
}
