/*
 * Checks a three-slot measurement ring and the plain records stored in it, without threads or real
 * OS readings. The tests invent the times and counters, so expected slots and texts can be written
 * out in full. The ring tests feed entries in through at and read them back through markers, with
 * pageFaults serving as a label that shows which stores survived. The record tests compare
 * formatted text, add up worker records and send one envelope through the binary serializer and
 * back.
 */
#include <osmetrics/ContainerMetrics.h>
#include <osmetrics/CoreProcessMetrics.h>
#include <osmetrics/HostMetrics.h>
#include <osmetrics/IMeasurementSupplier.h>
#include <osmetrics/MeasurementContainer.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>

#include <basics/serializer/Serializer.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace osmetricsrecordstest {

using namespace std::chrono_literals;
using TimePoint = osapi::IClock::time_point;
using Ring = osmetrics::MeasurementContainer<TimePoint, osmetrics::WorkerCoreProcessMetrics, 3>;

// The marker travels in pageFaults and is independent of the time, so a test can tell a refused
// store from one that replaced an entry. The other metrics keep their defaults.
Ring::measurement_type at(std::int64_t nanos, std::uint64_t marker)
{
    Ring::measurement_type m;
    m.timePoint = TimePoint(std::chrono::nanoseconds(nanos));
    m.metrics.pageFaults = marker;
    return m;
}

/// The markers of the ring, oldest first.
std::vector<std::uint64_t> markers(const Ring& ring)
{
    std::vector<std::uint64_t> out;
    // ring.at counts by age, not by slot: after four stores the newest entry sits in slot 0, yet
    // ring.at(0) gives marker 2, which lies in slot 1.
    for (std::uint8_t i = 0; i < ring.count; ++i) {
        out.push_back(ring.at(i).metrics.pageFaults);
    }
    return out;
}

TEST(OsMeasurementRing, KeepsTheLastThreeInRisingTimeOrder)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> times; // one store per time, marker = position + 1
        std::vector<std::uint64_t> kept;
        std::uint8_t oldest;
        std::uint8_t newest;
    };
    // Seven stores go to slots 0, 1, 2, 0, 1, 2, 0, so markers 5, 6 and 7 end up in slots 1, 2 and
    // 0; that gives oldestIndex 1 and newestIndex 0. A refused store moves neither index and
    // leaves the count alone, as the last two rows show.
    const std::vector<Case> cases = {
        {"an empty ring takes any time, also 0", {0}, {1}, 0, 0},
        {"two", {10, 20}, {1, 2}, 0, 1},
        {"four stores: the first is gone", {10, 20, 30, 40}, {2, 3, 4}, 1, 0},
        {"seven stores wrap twice", {1, 2, 3, 4, 5, 6, 7}, {5, 6, 7}, 1, 0},
        {"an equal time is not stored", {10, 20, 20}, {1, 2}, 0, 1},
        {"an earlier time is not stored", {10, 30, 20}, {1, 2}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring;
        EXPECT_EQ(nullptr, ring.newest());
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            // For the times 10, 30, 20 the third call is refused and hands back marker 2, not the
            // marker 3 that was offered.
            const auto returned = ring.store(at(c.times[i], i + 1));
            ASSERT_TRUE(returned.has_value());
            // A refused store answers with the newest entry.
            EXPECT_EQ(ring.newest()->metrics.pageFaults, returned->metrics.pageFaults);
        }
        EXPECT_EQ(c.kept, markers(ring));
        EXPECT_EQ(c.kept.size(), ring.count);
        EXPECT_EQ(c.oldest, ring.oldestIndex);
        EXPECT_EQ(c.newest, ring.newestIndex);
        EXPECT_EQ(c.kept.back(), ring.newest()->metrics.pageFaults);
    }
}

TEST(OsMeasurementRing, PrintsItsTimePointsOldestFirst)
{
    Ring ring;
    EXPECT_EQ(R"~({"timestamps": []})~", fmt::format("{}", osmetrics::printTimestamps(ring)));
    for (std::int64_t t : {5, 6, 7, 8}) {
        ring.store(at(t, 0));
    }
    EXPECT_EQ(R"({"timestamps": [6ns, 7ns, 8ns]})",
              fmt::format("{}", osmetrics::printTimestamps(ring)));
}

TEST(OsMeasurementRecords, PrintedForms)
{
    osmetrics::WorkerCoreProcessMetrics worker{1500ns, osapi::Bytes(4096), 3};
    EXPECT_EQ(R"({"cpuTimeTotal": "1500ns", "workingSetSize": 4096 B, "pageFaults": 3})",
              fmt::format("{}", worker));

    osmetrics::Measurement<TimePoint, osmetrics::WorkerCoreProcessMetrics> measurement{
        TimePoint(42ns), worker};
    EXPECT_EQ(R"({"timestamp": "42ns", "metrics": {"cpuTimeTotal": "1500ns", )"
              R"("workingSetSize": 4096 B, "pageFaults": 3}})",
              fmt::format("{}", measurement));

    osmetrics::CoreProcessMetrics core;
    EXPECT_EQ(R"({"aggregated": {"cpuUsagePercentage": 0, "cpuTimeTotalDelta": "0ns", )"
              R"("processCountWorker": 0, "workingSetSize": 0 B, "pageFaults": 0}, )"
              R"("perProcess": []})",
              fmt::format("{}", core));
    core.perProcess = {{7, 12.5F, osapi::Bytes(1), 2}, {8, 0, osapi::Bytes(3), 4}};
    EXPECT_NE(
        std::string::npos,
        fmt::format("{}", core)
            .find(R"("perProcess": [{"pid": 7, "cpuUsagePercentage": 12.5, "workingSetSize": 1 B, )"
                  R"("pageFaults": 2}, {"pid": 8, "cpuUsagePercentage": 0, )"
                  R"("workingSetSize": 3 B, "pageFaults": 4}]})"));

    osmetrics::ContainerMetrics container;
    // A part that could not be read holds an error text in place of its value, and the printed
    // form shows that text under the usual key.
    container.cpuStats = tl::unexpected(std::string("no cgroup"));
    const std::string text = fmt::format("{}", container);
    EXPECT_EQ(0u, text.find(R"({"cpuStats": "Error: 'no cgroup'", "cpuLimits": )")) << text;
    EXPECT_NE(std::string::npos,
              text.find(R"("logicalCoreCount": 0, "totalPhysicalSystemMemory": 0 B})"))
        << text;
}

TEST(OsMeasurementRecords, HostMemoryMayHoldAValueWithNothingValidInIt)
{
    osmetrics::HostMetrics host;
    // An empty Memory already engages the outer optional, so a reader has to test physical, swap
    // and pageFaults one by one; host.memory.has_value() says nothing about them.
    host.memory = osmetrics::HostMetrics::Memory{};
    ASSERT_TRUE(host.memory.has_value());
    EXPECT_FALSE(host.memory->physical.has_value());
    EXPECT_FALSE(host.memory->swap.has_value());
    EXPECT_FALSE(host.memory->pageFaults.isValid());
    EXPECT_EQ(R"~({"physical": null, "swap": null, "pageFaults": {"isValid()": false}})~",
              fmt::format("{}", *host.memory));
    // Setting the count is enough to make the page faults valid, and the printed form changes from
    // the isValid() entry to the count.
    host.memory->pageFaults.count = 9;
    EXPECT_EQ(R"({"physical": null, "swap": null, "pageFaults": {"count": 9}})",
              fmt::format("{}", *host.memory));

    host.uptime = tl::unexpected(std::string("x"));
    const std::string text = fmt::format("{}", host);
    EXPECT_EQ(std::string::npos, text.find("uptime")) << "the uptime is not part of the text";
    EXPECT_NE(std::string::npos, text.find(R"("memory": {"physical": null)")) << text;
}

TEST(OsMeasurementRecords, AWorkerEnvelopeRoundTripsThroughTheBinaryArchive)
{
    osmetrics::WorkerMeasurementEnvelope sent;
    // These values would expose a narrowed field: the time needs more than the 53 bits a double
    // holds exactly, and the pid lies above 2'147'483'647, the largest signed 32-bit number.
    sent.timePoint = util::IClockProvider::time_point(1'700'000'000'123'456'789ns);
    sent.metrics = {987654321ns, osapi::Bytes(123 << 20), 77};
    sent.pid = 4'000'000'001u;

    const auto bytes = basics::serializer::serialize(sent);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    osmetrics::WorkerMeasurementEnvelope received;
    const util::Result read = basics::serializer::deserialize(*bytes, received);
    ASSERT_FALSE(read.isError()) << read;
    EXPECT_EQ(sent.timePoint, received.timePoint);
    EXPECT_EQ(sent.metrics, received.metrics);
    EXPECT_EQ(sent.pid, received.pid);
}

TEST(OsMeasurementRecords, WorkerRecordsAddFieldByField)
{
    // The sum starts from a default record, whose fields must be zero for the total to come out as
    // 15 ns, 150 bytes and 3 faults.
    osmetrics::WorkerCoreProcessMetrics sum;
    sum += {10ns, osapi::Bytes(100), 1};
    sum += {5ns, osapi::Bytes(50), 2};
    EXPECT_EQ((osmetrics::WorkerCoreProcessMetrics{15ns, osapi::Bytes(150), 3}), sum);
}

} // namespace osmetricsrecordstest
