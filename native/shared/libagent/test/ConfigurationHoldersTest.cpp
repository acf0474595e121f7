// The path-sampling and metric-subscription holders of the server's configuration: conversion
// from their messages, snapshots, and their cache files (the monitoring holder has its own test).

#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/configuration/CodeModuleMetricSubscriptions.h>

#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>
#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>
#include <protocols/messages/configuration/CodeModuleMetricSubscriptions.pb-c.h>

#include <PathTestSupport.h>

#include <util/AprInitializer.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace configurationholderstest {

using agent::configuration::AgentMonitoringConfiguration;
using agent::configuration::AgentPathSamplingConfiguration;
using agent::configuration::CodeModuleMetricSubscriptions;
using PathSamplingMessage = AgentPathSamplingConfiguration::Message;
using SubscriptionsMessage = CodeModuleMetricSubscriptions::Message;
using SubscriptionMessage = Protocols__Messages__Configuration__CodeModuleMetricSubscription;
using MetricSubscription =
    agent::configuration::CodeModuleMetricSubscriptionsData::MetricSubscription;

// Optional protobuf-c fields carry a separate has_ flag. With nullopt both the flag and the value
// keep their INIT state, so the message says nothing about a threshold.
PathSamplingMessage pathSampling(std::int64_t revision, std::optional<std::int64_t> threshold)
{
    PathSamplingMessage message =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
    message.has_revision = 1;
    message.revision = revision;
    if (threshold) {
        message.has_adaptivesamplingrootpaththreshold = 1;
        message.adaptivesamplingrootpaththreshold = *threshold;
    }
    return message;
}

TEST(AgentPathSamplingConfigurationTest, UpdateAlwaysLeavesAThresholdAndZeroWhenTheMessageHasNone)
{
    PathSamplingMessage unflagged = pathSampling(4, std::nullopt);
    unflagged.adaptivesamplingrootpaththreshold = 999; // a value without its flag is not taken
    const struct {
        const char* what;
        PathSamplingMessage message;
        std::int64_t revision;
        std::int64_t threshold;
    } cases[] = {
        {"both", pathSampling(3, 250), 3, 250},
        {"no threshold", pathSampling(5, std::nullopt), 5, 0},
        {"threshold value without its flag", unflagged, 4, 0},
        {"older revision than held", pathSampling(-2, 7), -2, 7},
    };
    for (const auto& c : cases) {
        // Starting at revision 100 without a threshold makes each case a visible change. The row
        // with revision -2 shows that an update is not compared with the held revision: the lower
        // number replaces 100.
        AgentPathSamplingConfiguration holder(100, std::nullopt);
        holder.update(c.message);
        EXPECT_EQ(holder.getRevision(), c.revision) << c.what;
        // The comparison is with an engaged optional, so a missing threshold must become a held 0
        // and not stay nullopt.
        EXPECT_EQ(holder.getAdaptiveSamplingRootPathThreshold(), std::optional(c.threshold))
            << c.what;
    }
    // A holder that was never updated is told apart from one updated without a threshold: this one
    // has nullopt.
    const AgentPathSamplingConfiguration fresh;
    EXPECT_EQ(fresh.getRevision(), 0);
    EXPECT_EQ(fresh.getAdaptiveSamplingRootPathThreshold(), std::nullopt);
}

/// Owns the nested records of one subscription message.
struct SubscriptionFixture {
    Protocols__Messages__Metrics__Shared__CodeModuleMetricIdentifier metric =
        PROTOCOLS__MESSAGES__METRICS__SHARED__CODE_MODULE_METRIC_IDENTIFIER__INIT;
    Protocols__Messages__Configuration__TopXSettings topX =
        PROTOCOLS__MESSAGES__CONFIGURATION__TOP_XSETTINGS__INIT;
    SubscriptionMessage full =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTION__INIT;
    SubscriptionMessage bare =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTION__INIT;
    SubscriptionMessage wide =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTION__INIT;
    Protocols__Messages__Metrics__Shared__CodeModuleMetricIdentifier wideMetric =
        PROTOCOLS__MESSAGES__METRICS__SHARED__CODE_MODULE_METRIC_IDENTIFIER__INIT;
    // The message points at this array, and the array points at the members above. Whoever changes
    // it must refresh both the count and the pointer in the message.
    std::vector<SubscriptionMessage*> entries;
    SubscriptionsMessage message =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;

    // The records refer to each other by address, so a fixture has to stay where it was built; a
    // copy would still point at the members of the original.
    explicit SubscriptionFixture(std::int64_t revision)
    {
        // protobuf-c declares strings as plain char pointers. The literal is only read, and this
        // message must not go to a function that frees its strings.
        metric.name = const_cast<char*>("requests");
        metric.has_type = 1;
        // The numbers are cast to the enum types without regard to named values, because the
        // holder stores plain numbers. Type 3 and provider 7 differ, so mixing up the two would
        // show.
        metric.type = static_cast<Protocols__Messages__Metrics__MetricType>(3);
        metric.has_dimensioncount = 1;
        metric.dimensioncount = 2;
        metric.has_provider = 1;
        metric.provider =
            static_cast<Protocols__Messages__Metrics__Shared__CodeModuleMetricsProvider>(7);
        topX.has_topxcriterion = 1;
        topX.topxcriterion = static_cast<Protocols__Messages__Configuration__TopXCriterion>(5);
        topX.has_topxdirection = 1;
        topX.topxdirection = static_cast<Protocols__Messages__Configuration__TopXDirection>(2);
        topX.has_topxlimit = 1;
        topX.topxlimit = 100;
        full.metric = &metric;
        full.has_subscriptionid = 1;
        // Uses the upper half of the 64 bits, so an id narrowed to 32 bits would not compare
        // equal.
        full.subscriptionid = 0xfedcba9876543210ULL;
        full.topxsettings = &topX;
        // No metric and no Top-X settings: an entry of zeros that keeps its id.
        bare.has_subscriptionid = 1;
        bare.subscriptionid = 11;
        // Enum values beyond the holder's widths keep their low bits.
        wideMetric.name = const_cast<char*>("wide");
        // 0x10005 loses bit 16 and is held as 5; the type 0x104 loses bit 8 and is held as 4. The
        // has_ flags of both stay unset, and the expected entry still shows the values.
        wideMetric.provider =
            static_cast<Protocols__Messages__Metrics__Shared__CodeModuleMetricsProvider>(0x10005);
        wideMetric.type = static_cast<Protocols__Messages__Metrics__MetricType>(0x104);
        wide.metric = &wideMetric;
        entries = {&full, &bare, &wide};
        message.has_revision = 1;
        message.revision = revision;
        message.n_subscription = entries.size();
        message.subscription = entries.data();
    }
};

// Compares field by field, so a field added to the subscription has to be added here before the
// tests notice it.
bool sameSubscription(const MetricSubscription& a, const MetricSubscription& b)
{
    return a.metricName == b.metricName && a.provider == b.provider &&
           a.metricType == b.metricType && a.dimensionCount == b.dimensionCount &&
           a.subscriptionId == b.subscriptionId && a.topXCriterion == b.topXCriterion &&
           a.topXDirection == b.topXDirection && a.topXLimit == b.topXLimit;
}

TEST(CodeModuleMetricSubscriptionsTest, UpdateTakesEveryEntryInOrderAndSnapshotsStayAsTheyWere)
{
    CodeModuleMetricSubscriptions holder;
    // A new holder already has a record, so readers need no null check.
    const auto empty = holder.get();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->revision, 0);
    EXPECT_TRUE(empty->subscriptions.empty());

    SubscriptionFixture fixture(12);
    // An empty entry, which only a message built by hand can hold, is skipped.
    fixture.entries.insert(fixture.entries.begin() + 2, nullptr);
    // The insertion changed the count and may have moved the array, so both are taken again. The
    // message now has four entries, one of them null, and three are expected in the holder.
    fixture.message.n_subscription = fixture.entries.size();
    fixture.message.subscription = fixture.entries.data();
    holder.update(fixture.message);
    const auto first = holder.get();
    EXPECT_EQ(holder.getRevision(), 12);
    // The columns are name, provider, metric type, dimension count, subscription id, and the Top-X
    // criterion, direction and limit.
    const std::vector<MetricSubscription> expected = {
        {"requests", 7, 3, 2, 0xfedcba9876543210ULL, 5, 2, 100},
        {"", 0, 0, 0, 11, 0, 0, 0},
        {"wide", 5, 4, 0, 0, 0, 0, 0},
    };
    // Stops the test on a wrong size, since the loop would otherwise index past the end of the
    // shorter list.
    ASSERT_EQ(first->subscriptions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(sameSubscription(first->subscriptions[i], expected[i])) << i;
    }

    // A later revision replaces the record; the snapshot taken before keeps the old one.
    SubscriptionsMessage next =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;
    // The has_revision flag is left unset, and the holder still reports 13: the revision is taken
    // as it stands, unlike the path-sampling threshold.
    next.revision = 13;
    holder.update(next);
    EXPECT_EQ(holder.getRevision(), 13);
    EXPECT_TRUE(holder.get()->subscriptions.empty());
    // The snapshot shares ownership of its record, so replacing the record in the holder neither
    // changes nor frees it.
    EXPECT_EQ(first->revision, 12);
    EXPECT_EQ(first->subscriptions.size(), 3U);

    // Setting nothing stands for an empty record, never a null one.
    holder.set(nullptr);
    ASSERT_NE(holder.get(), nullptr);
    EXPECT_EQ(holder.getRevision(), 0);
}

TEST(CodeModuleMetricSubscriptionsTest, ReadersKeepWorkingOnTheirSnapshotWhileUpdatesReplaceIt)
{
    CodeModuleMetricSubscriptions holder;
    // After the writer starts, only that thread touches the fixture; the reader sees nothing but
    // the holder.
    SubscriptionFixture fixture(0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (std::int64_t n = 1; n <= 5000; ++n) {
            // Revision n carries n % 4 entries: a reader must never see another pairing.
            fixture.message.revision = n;
            // The array has three entries and n % 4 is at most 3, so the count stays within it.
            // Revision 6, for example, carries two entries and revision 8 none.
            fixture.message.n_subscription = static_cast<std::size_t>(n % 4);
            holder.update(fixture.message);
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            // Size and revision must come from one snapshot. Two calls to get() could fall on
            // either side of an update and report a mismatch that the holder never had.
            const auto snapshot = holder.get();
            if (snapshot->subscriptions.size() !=
                static_cast<std::size_t>(snapshot->revision % 4)) {
                // Mismatches are counted here and judged once both threads have ended, so a
                // failure gives one number instead of a flood of messages.
                ++torn;
            }
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // 5000 is the last revision written, so no update was lost at the end.
    EXPECT_EQ(holder.getRevision(), 5000);
}

/// The three holders' cache files, one table: write, read back, and the failures.
class HolderCacheFileTest : public ::testing::Test {
protected:
    struct Kind {
        const char* name;
        /// Writes a message of revision 9 to the path.
        std::function<void(const std::string&)> write;
        /// Reads the path into a holder that held revision 4; the revision it then holds.
        std::function<std::int64_t(const std::string&, bool& threw, std::string& message)> read;
        const char* parseFailure;
    };

    // A template, so one function serves the three holder types. The revision is returned after a
    // failure too, which lets the caller see whether the holder kept its old state. The message is
    // written only when something was thrown.
    template <class Holder>
    static std::int64_t readInto(Holder& holder, const std::string& path, bool& threw,
                                 std::string& message)
    {
        // Reset on each call, because the test passes the same variable to several reads.
        threw = false;
        try {
            holder.readFromFile(path);
        } catch (const util::AssertionErrorException& e) {
            // This type has a handler of its own because its text is taken from getMessage()
            // rather than what().
            threw = true;
            message = e.getMessage();
        } catch (const std::exception& e) {
            threw = true;
            message = e.what();
        }
        return holder.getRevision();
    }

    // The functions capture nothing and build their own messages and holders, so each read starts
    // from a new holder.
    std::vector<Kind> kinds()
    {
        return {
            {"monitoring",
             [](const std::string& path) {
                 AgentMonitoringConfiguration::Message message =
                     PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
                 message.has_revision = 1;
                 message.revision = 9;
                 AgentMonitoringConfiguration::writeToFile(path, message);
             },
             [](const std::string& path, bool& threw, std::string& message) {
                 // Starting at 4 makes the outcomes distinguishable: 9 is the written file, 0 an
                 // empty message, and 4 a holder left alone.
                 AgentMonitoringConfiguration holder(4, std::nullopt);
                 return readInto(holder, path, threw, message);
             },
             "Failed to parse AgentMonitoringConfiguration."},
            {"path sampling",
             [](const std::string& path) {
                 AgentPathSamplingConfiguration::writeToFile(path, pathSampling(9, 300));
             },
             [](const std::string& path, bool& threw, std::string& message) {
                 AgentPathSamplingConfiguration holder(4, 1);
                 const std::int64_t revision = readInto(holder, path, threw, message);
                 // The same function also reads the empty and the broken file, where no threshold
                 // of 300 can be expected.
                 if (revision == 9) {
                     EXPECT_EQ(holder.getAdaptiveSamplingRootPathThreshold(), std::optional(300L));
                 }
                 return revision;
             },
             "Failed to parse AgentPathSamplingConfiguration."},
            {"subscriptions",
             [](const std::string& path) {
                 SubscriptionFixture fixture(9);
                 CodeModuleMetricSubscriptions::writeToFile(path, fixture.message);
             },
             [](const std::string& path, bool& threw, std::string& message) {
                 CodeModuleMetricSubscriptions holder;
                 // Here the starting revision is put in through a complete record given to set(),
                 // not through constructor arguments.
                 auto held =
                     std::make_shared<agent::configuration::CodeModuleMetricSubscriptionsData>();
                 held->revision = 4;
                 holder.set(held);
                 const std::int64_t revision = readInto(holder, path, threw, message);
                 if (revision == 9) {
                     EXPECT_EQ(holder.get()->subscriptions.size(), 3U);
                 }
                 return revision;
             },
             "Failed to parse CodeModuleMetricSubscriptions."},
        };
    }

    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_dir;
};

TEST_F(HolderCacheFileTest, FilesAreWrittenWith0644AndReadBackOrFailLeavingTheHolderAsItWas)
{
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        // The name of the kind is also the file name, so names have to be distinct and valid as
        // file names.
        const std::string path = m_dir / kind.name;
        {
            // With this mask a file created with mode 0644 would end up as 0600. Finding 0644
            // afterwards shows that the mode does not depend on the mask of the process. The block
            // ends the guard before the other files are written.
            pathtest::UmaskGuard umask(077);
            kind.write(path);
        }
        EXPECT_EQ(pathtest::modeOf(path), 0644);
        bool threw = false;
        std::string message;
        EXPECT_EQ(kind.read(path, threw, message), 9);
        EXPECT_FALSE(threw) << message;

        // An empty file is a message with nothing set: revision 0.
        pathtest::writeFile(path, "");
        EXPECT_EQ(kind.read(path, threw, message), 0);
        EXPECT_FALSE(threw) << message;

        // Bytes that are no message: the kind's parse failure, the holder unchanged.
        pathtest::writeFile(path, std::string("\xff\xff\xff", 3));
        // Each 0xff byte has the continuation bit of a protobuf varint set, so the first field tag
        // does not end within the three bytes and parsing fails.
        EXPECT_EQ(kind.read(path, threw, message), 4);
        EXPECT_TRUE(threw);
        EXPECT_EQ(message, kind.parseFailure);

        // A missing file fails the same way, naming the file.
        EXPECT_EQ(kind.read(m_dir / "missing", threw, message), 4);
        // The message still holds the text of the previous failure until the read replaces it, so
        // the search below also shows that a new one was stored.
        EXPECT_TRUE(threw);
        EXPECT_NE(message.find("missing"), std::string::npos) << message;
    }
}

} // namespace configurationholderstest
