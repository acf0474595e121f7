// Metric, metadata and payload texts byte for byte, the metric builder's key rule, and the
// provider interval and realm capabilities.

#include <agent/vornv2/Interval.h>
#include <agent/vornv2/Realms.h>
#include <vornv2/Exception.h>
#include <vornv2/Metadata.h>
#include <vornv2/MetricBuilder.h>
#include <vornv2/VornV2Options.h>

#include <ManualOsClock.h>
#include <util/IllegalArgumentException.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vornv2metrictest {

using vornv2::DimensionTarget;
using vornv2::GaugePayload;
using vornv2::InvalidDataHandler;
using vornv2::InvalidKeyHandler;
using vornv2::Metric;
using vornv2::Type;

Metric::TimePoint ms(std::int64_t millis)
{
    return Metric::TimePoint(std::chrono::milliseconds(millis));
}
Metric::MeasureTimePoint osMs(std::int64_t millis)
{
    return Metric::MeasureTimePoint(std::chrono::milliseconds(millis));
}

class VornV2Metric : public testing::Test {
protected:
    util::RuntimeConfig config;
    std::shared_ptr<vornv2::VornV2Options> options =
        std::make_shared<vornv2::VornV2Options>(config);

    vornv2::MetricBuilder builder(Type type, std::string_view key = "zq.m")
    {
        return vornv2::MetricBuilder(nullptr, options, type, key, vornv2::type::NonBillable{});
    }

    Metric pidMetric(Type type)
    {
        auto b = builder(type, "zq.process.cpu.usage");
        b.addDimension(DimensionTarget::own, "process.pid", 42, b.keyHandler(), b.dataHandler());
        return b.build();
    }

    static std::string text(const Metric& metric)
    {
        std::string out;
        fmt::format_to(std::back_inserter(out), "{}", metric);
        return out;
    }

    template <typename F>
    static std::string thrownText(F&& f)
    {
        try {
            f();
        } catch (const vornv2::Exception& e) {
            return e.what();
        }
        return "no exception";
    }
};

struct PayloadCase {
    GaugePayload payload;
    std::string problem; // empty: valid
};

TEST_F(VornV2Metric, gaugePayloadValidationTexts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<PayloadCase> cases = {
        {{0, 0, 0, 0}, ""},
        {{0, 0, 1, 0},
         "vornv2::GaugePayload: when count==0 all other values must be 0 too, but got min=0, "
         "max=0, sum=1"},
        {{nan, 0, 0, 0},
         "vornv2::GaugePayload: when count==0 all other values must be 0 too, but got min=nan, "
         "max=0, sum=0"},
        {{-inf, 1, 1, 2},
         "vornv2::GaugePayload: all values must be finite, but got count=2, min=-inf, max=1, "
         "sum=1"},
        {{3, 1, 4, 2},
         "vornv2::GaugePayload: min > max is not allowed. Got count=2, min=3, max=1, sum=4"},
        {{1, 3, 5, 3}, ""},
        {{1, 3, 7, 3}, ""},
        {{1, 3, 7.000007, 3}, ""},
        {{1, 3, 4, 3},
         "vornv2::GaugePayload: Invalid data, sum out of bounds. Got min=1, max=3, count=3, "
         "calculated bounds for sum: [5, 7]. With allowed tolerance=7e-06: [4.999993, 7.000007] "
         "but sum=4"},
        {{1, 3, 4, 2}, ""},
        {{1, 3, 4.0001, 2},
         "vornv2::GaugePayload: Invalid data, sum out of bounds. Got min=1, max=3, count=2, "
         "calculated bounds for sum: [4, 4]. With allowed tolerance=4e-06: [3.999996, 4.000004] "
         "but sum=4.0001"},
    };
    for (const PayloadCase& c : cases) {
        EXPECT_EQ(c.problem, c.payload.validate().value_or(""));
    }
    EXPECT_EQ("vornv2::GaugePayload: got inf, but value must be finite",
              thrownText([] { GaugePayload p(std::numeric_limits<double>::infinity()); }));
    const GaugePayload one(2.5);
    EXPECT_EQ(2.5, one.min());
    EXPECT_EQ(2.5, one.sum());
    EXPECT_EQ(1u, one.count());
}

TEST_F(VornV2Metric, gaugeLinesForSingleMultipleAndPayloadReadings)
{
    Metric metric = pidMetric(Type::gauge);
    EXPECT_EQ("", text(metric));
    metric.addPayload(12.5, ms(1000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,12.5 1000\n", text(metric));
    metric.clearPayloads();
    metric.addPayload(1, ms(1000)).addPayload(2, ms(2000)).addPayload(3, ms(3000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,[1 1000 2 2000 3 3000]\n", text(metric));
    metric.clearPayloads();
    metric.addPayload(1, ms(1000)).addPayload(2, ms(2000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,[1 1000 2 2000]\n", text(metric))
        << "two are a list already";
    metric.clearPayloads();
    // An empty payload is no reading of 0: it keeps its full form.
    metric.addPayload(GaugePayload(0, 0, 0, 0), ms(1000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,min=0,max=0,sum=0,count=0 1000\n",
              text(metric));
    metric.addPayload(5, ms(2000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,min=0,max=0,sum=0,count=0 1000\n"
              "zq.process.cpu.usage,process.pid=42 gauge,5 2000\n",
              text(metric))
        << "nor part of a list";
    metric.clearPayloads();
    metric.addPayload(GaugePayload(1, 9, 20, 4), ms(1000))
        .addPayload(GaugePayload(1, 9, 20, 4), ms(2000));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,min=1,max=9,sum=20,count=4 1000\n"
              "zq.process.cpu.usage,process.pid=42 gauge,min=1,max=9,sum=20,count=4 2000\n",
              text(metric));
    metric.clearPayloads();
    // One entry of count 1 among others is written alone on its line.
    metric.addPayload(5, ms(1000)).addPayload(GaugePayload(1, 9, 20, 4), ms(500));
    EXPECT_EQ("zq.process.cpu.usage,process.pid=42 gauge,5 1000\n"
              "zq.process.cpu.usage,process.pid=42 gauge,min=1,max=9,sum=20,count=4 500\n",
              text(metric));
}

TEST_F(VornV2Metric, countLinesDeltasAndTheirTimestamps)
{
    Metric absolute = builder(Type::countAbsolute, "zq.c").build();
    absolute.addPayload(5, ms(1000));
    EXPECT_EQ("", text(absolute)); // a first reading is only a baseline
    absolute.addPayload(8, ms(2000));
    EXPECT_EQ("zq.c count,delta=3 2000\n", text(absolute));
    absolute.addPayload(6, ms(3000)); // an absolute count may fall
    EXPECT_EQ("zq.c count,[3 2000 -2 3000]\n", text(absolute));
    // The last reading survives a send, not a reset.
    absolute.clearPayloads();
    absolute.addPayload(10, ms(4000));
    EXPECT_EQ("zq.c count,delta=4 4000\n", text(absolute));
    absolute.reset();
    absolute.addPayload(20, ms(5000));
    EXPECT_EQ("", text(absolute));

    Metric delta = builder(Type::countDelta, "zq.d").build();
    delta.addPayload(1, ms(10000)).addPayload(2, ms(10000)).addPayload(3, ms(20000));
    delta.addPayload(4, ms(15000));
    EXPECT_EQ("zq.d count,[1 10000 3 20000]\n", text(delta));
}

TEST_F(VornV2Metric, rateLinesAndTheirMisuse)
{
    Metric rate = builder(Type::gaugeCalculateRate, "zq.r").build();
    rate.addPayload(100, ms(0));
    rate.addPayload(160, ms(30000));
    rate.addPayload(999, ms(30000)); // not later: ignored
    EXPECT_EQ("zq.r gauge,2 30000\n", text(rate));
    rate.addPayload(190, ms(40000));
    EXPECT_EQ("zq.r gauge,[2 30000 3 40000]\n", text(rate));

    // With measure times the elapsed time is theirs.
    Metric measured = builder(Type::gaugeCalculateRate, "zq.r").build();
    measured.addPayload(0, ms(0), osMs(0));
    measured.addPayload(50, ms(1000), osMs(0)); // no OS time elapsed: ignored
    measured.addPayload(40, ms(0), osMs(4000)); // no later time stamp: ignored
    measured.addPayload(50, ms(2000), osMs(5000));
    EXPECT_EQ("zq.r gauge,10 2000\n", text(measured));
    EXPECT_EQ("vornv2::Metric::addPayload: Wrong usage of method with type 'gaugeCalculateRate': "
              "measureTimestamp is missing because the addPayload for 'zq.r' was initially "
              "called with this timestamp",
              thrownText([&] { measured.addPayload(1, ms(9000)); }));
    EXPECT_EQ("vornv2::Metric::addPayload: Wrong usage of method with type 'gaugeCalculateRate': "
              "measureTimestamp cannot be used here as the initial call of addPayload for "
              "'zq.r' hasn't provide this timestamp",
              thrownText([&] { rate.addPayload(1, ms(90000), osMs(1)); }));
}

TEST_F(VornV2Metric, rateCounterThatGoesDownStartsANewBaseline)
{
    Metric rate = builder(Type::gaugeCalculateRate, "zq.r").build();
    rate.addPayload(1000, ms(0));
    rate.addPayload(10, ms(10000)); // restarted counter: no rate
    EXPECT_EQ("", text(rate));
    rate.addPayload(40, ms(20000));
    EXPECT_EQ("zq.r gauge,3 20000\n", text(rate));
}

TEST_F(VornV2Metric, payloadTypeAndValidityErrors)
{
    Metric count = builder(Type::countAbsolute, "zq.c").build();
    EXPECT_EQ("vornv2::Metric::addPayload: Cannot add GaugePayload(min=1, max=2, sum=3, count=2) "
              "for metric 'zq.c' which is configured as countAbsolute",
              thrownText([&] { count.addPayload(GaugePayload(1, 2, 3, 2), ms(1)); }));
    Metric gauge = builder(Type::gauge, "zq.g").build();
    EXPECT_EQ("vornv2::Metric::addPayload: Cannot add invalid GaugePayload for metric 'zq.g': "
              "vornv2::GaugePayload: min > max is not allowed. Got count=2, min=3, max=1, sum=4",
              thrownText([&] { gauge.addPayload(GaugePayload(3, 1, 4, 2), ms(1)); }));
    EXPECT_EQ("vornv2::GaugePayload: got nan, but value must be finite",
              thrownText([&] { gauge.addPayload(std::nan(""), ms(1)); }));
    EXPECT_EQ("", text(gauge)); // unchanged by the failures
    Metric odd = builder(static_cast<Type>(9), "zq.o").build();
    EXPECT_EQ("vornv2::Metric::addPayload: Incorrect type",
              thrownText([&] { odd.addPayload(1, ms(1)); }));
}

struct NumberCase {
    double value;
    std::int64_t nanos;
    const char* line;
};

TEST_F(VornV2Metric, numberAndTimestampForms)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<NumberCase> cases = {
        {1.0, 1'000'000, "zq.n count,delta=1 1\n"},
        {0.1, 1'999'999, "zq.n count,delta=0.1 1\n"},
        {-2.5, 999'999, "zq.n count,delta=-2.5 0\n"},
        {1e16, 0, "zq.n count,delta=1e+16 0\n"},
        {1234567890123456.0, 0, "zq.n count,delta=1234567890123456 0\n"},
        {0.0001, 0, "zq.n count,delta=0.0001 0\n"},
        {0.00001, 0, "zq.n count,delta=1e-05 0\n"},
        {inf, 0, "zq.n count,delta=inf 0\n"},
        {-inf, 0, "zq.n count,delta=-inf 0\n"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "zq.n count,delta=nan 0\n"},
        {1, -1'999'999, "zq.n count,delta=1 -1\n"},
        {1, 1'700'000'000'123'999'999, "zq.n count,delta=1 1700000000123\n"},
    };
    for (const NumberCase& c : cases) {
        Metric metric = builder(Type::countDelta, "zq.n").build();
        metric.addPayload(c.value, Metric::TimePoint(std::chrono::nanoseconds(c.nanos)));
        EXPECT_EQ(c.line, text(metric));
    }
}

TEST_F(VornV2Metric, prefixHasNoCommaWithoutWrittenPairsAndCustomerPairsFollowOwnOnes)
{
    auto b = builder(Type::gauge, "zq.g");
    b.addDimension(DimensionTarget::customer, "primary_tags.t", "v", b.keyHandler(),
                   b.dataHandler());
    b.addDimension(DimensionTarget::own, "z", 1, b.keyHandler(), b.dataHandler());
    Metric metric = b.build();
    metric.addPayload(1, ms(1));
    EXPECT_EQ("zq.g,z=1,primary_tags.t=\"v\" gauge,1 1\n", text(metric));
    config.setInteger("maxNumberOfDimKeyValuePairs", 0, util::RuntimeConfig::PRIORITY_HIGHEST,
                      false);
    EXPECT_EQ("zq.g gauge,1 1\n", text(metric));
}

TEST_F(VornV2Metric, metadataLines)
{
    Metric gauge = builder(Type::gauge, "zq.g").build();
    vornv2::Metadata metadata(gauge);
    EXPECT_EQ("", fmt::format("{}", metadata));
    metadata.unit("");
    EXPECT_EQ("# zq.g gauge zq.meta.unit=\"\"\n", fmt::format("{}", metadata));
    metadata.description("d \\ e").displayName("CPU \"usage\"").unit("%");
    EXPECT_EQ("# zq.g gauge zq.meta.displayName=\"CPU \\\"usage\\\"\",zq.meta.unit=\"%\","
              "zq.meta.description=\"d \\\\ e\"\n",
              fmt::format("{}", metadata));

    const auto countBuilder = builder(Type::countDelta, "zq.c");
    vornv2::Metadata count(countBuilder);
    count.description("x");
    EXPECT_EQ("# zq.c count zq.meta.description=\"x\"\n", fmt::format("{}", count));
    vornv2::Metadata odd(builder(static_cast<Type>(7), "zq.o").build());
    odd.unit("s");
    EXPECT_EQ("# zq.o <unknown> zq.meta.unit=\"s\"\n", fmt::format("{}", odd));
}

TEST_F(VornV2Metric, metadataTextChecks)
{
    vornv2::Metadata metadata(builder(Type::gauge).build());
    const std::string unit63(63, 'u');
    EXPECT_NO_THROW(metadata.unit(unit63));
    EXPECT_NO_THROW(metadata.unit("azAZ09%[]/_ "));
    EXPECT_EQ("vornv2::Metadata::unit: Provided string '" + unit63 + "u' is invalid",
              thrownText([&] { metadata.unit(unit63 + "u"); }));
    EXPECT_EQ("vornv2::Metadata::unit: Provided string 'ms!' is invalid",
              thrownText([&] { metadata.unit("ms!"); }));
    EXPECT_EQ("vornv2::Metadata::displayName: Provided string 'a\tb' is invalid "
              "(StringValidityError::invalidCategory).",
              thrownText([&] { metadata.displayName("a\tb"); }));
    EXPECT_EQ("vornv2::Metadata::description: Provided string 'a\xC3' is invalid "
              "(StringValidityError::invalidUTF8Sequence).",
              thrownText([&] { metadata.description("a\xC3"); }));
    EXPECT_EQ("\"" + std::string("azAZ09%[]/_ ") + "\"", metadata.unitText().value());
    EXPECT_FALSE(metadata.displayNameText().has_value());
}

struct BuilderKeyCase {
    const char* key;
    bool valid;
};

TEST_F(VornV2Metric, builderKeyRule)
{
    const std::vector<BuilderKeyCase> cases = {
        {"zq.a", true},          {"zq._x", true},     {"zq.a..b.", true},     {"zq.A-1=2\"x", true},
        {"zq.a\\,b", true},      {"zq.a\\\\b", true}, {"zq.", false},         {"zq.1a", false},
        {"zq.-a", false},        {"zqa", false},      {"process.cpu", false}, {"zq.a b", false},
        {"zq.a,b", false},       {"zq.a\\b", false},  {"zq.ab\\", false},     {"zq.a\nb", false},
        {"zq.a\xC3\xA9", false},
    };
    for (const BuilderKeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.valid) {
            EXPECT_EQ(c.key, builder(Type::gauge, c.key).key());
            continue;
        }
        EXPECT_EQ(fmt::format("vornv2::MetricBuilder::MetricBuilder: Invalid metric identifier "
                              "'{}' - Non-billable metrics need to start with 'zq.' and each dot "
                              "separated section needs to match [a-zA-Z0-9_][a-zA-Z0-9_\\-]* "
                              "(see the EBNF for details).",
                              c.key),
                  thrownText([&] { builder(Type::gauge, c.key); }));
    }
}

TEST_F(VornV2Metric, builderMakesIndependentMetricsAndMoves)
{
    auto b = builder(Type::gauge, "zq.g");
    EXPECT_EQ(InvalidKeyHandler::normalize, b.keyHandler());
    EXPECT_EQ(InvalidDataHandler::normalize, b.dataHandler());
    b.addDimension(DimensionTarget::own, "pid", 1, b.keyHandler(), b.dataHandler());
    Metric first = b.build();
    Metric second = b.build();
    b.addDimension(DimensionTarget::own, "pid", 2, b.keyHandler(), b.dataHandler());
    Metric third = b.build();
    first.addPayload(1, ms(1));
    EXPECT_EQ("", text(second));
    EXPECT_EQ(first.own(), second.own());
    EXPECT_EQ(vornv2::Kvp(2), third.own().at("pid"));
    vornv2::MetricBuilder moved = std::move(b);
    EXPECT_EQ("zq.g", moved.key());
    EXPECT_EQ(vornv2::Kvp(2), moved.own().at("pid"));
    EXPECT_EQ("gauge", fmt::format("{}", Type::gauge));
    EXPECT_EQ("Type::gaugeCalculateRate:3", fmt::format("{:L}", Type::gaugeCalculateRate));
    EXPECT_EQ("invalid Type enum", fmt::format("{}", static_cast<Type>(4)));
}

TEST(VornV2Interval, startAdvanceAndReset)
{
    util::ManualClockProvider cluster(1000);
    testsupport::ManualOsClock os(50);
    agent::vornv2::Interval interval;
    EXPECT_FALSE(interval.isStarted());
    EXPECT_THROW(interval.start(nullptr, &os), util::IllegalArgumentException);
    EXPECT_THROW(interval.start(&cluster, nullptr), util::IllegalArgumentException);
    EXPECT_FALSE(interval.isStarted());
    interval.start(&cluster, &os);
    EXPECT_TRUE(interval.isStarted());

    interval.advance();
    EXPECT_EQ(1000, interval.timestamp().time_since_epoch().count());
    EXPECT_EQ(50, interval.measureTimestamp()->time_since_epoch().count());
    EXPECT_FALSE(interval.previousMeasureTimestamp().has_value());

    cluster.setNanos(2000);
    os.set(80);
    interval.advance();
    EXPECT_EQ(2000, interval.timestamp().time_since_epoch().count());
    EXPECT_EQ(80, interval.measureTimestamp()->time_since_epoch().count());
    EXPECT_EQ(50, interval.previousMeasureTimestamp()->time_since_epoch().count());

    interval.reset();
    EXPECT_TRUE(interval.isStarted());
    EXPECT_FALSE(interval.measureTimestamp().has_value());
    EXPECT_EQ(0, interval.timestamp().time_since_epoch().count());
    os.set(90);
    interval.advance();
    EXPECT_FALSE(interval.previousMeasureTimestamp().has_value());
    EXPECT_EQ(90, interval.measureTimestamp()->time_since_epoch().count());
}

TEST(VornV2Realms, compositionOrderTextsAndCapabilities)
{
    using agent::AgentCapability;
    using ::resourceattributes::Realm;
    std::vector<std::string_view> texts;
    for (const Realm realm : agent::vornv2::REALMS_IN_COMPOSITION_ORDER) {
        texts.push_back(resourceattributes::qualifiedName(realm));
    }
    EXPECT_EQ((std::vector<std::string_view>{"Realm::General", "Realm::Host", "Realm::Container",
                                             "Realm::Process", "Realm::Technology"}),
              texts);
    const std::vector<std::pair<Realm, AgentCapability>> map = {
        {Realm::General, AgentCapability::Metrics_System_Basic},
        {Realm::Host, AgentCapability::Metrics_System_Basic},
        {Realm::Container, AgentCapability::Metrics_System_Detailed},
        {Realm::Process, AgentCapability::Metrics_System_Detailed},
        {Realm::Technology, AgentCapability::Metrics_TechSpecific},
    };
    for (const auto& [realm, capability] : map) {
        EXPECT_EQ(capability, agent::vornv2::capabilityOfRealm(realm));
        EXPECT_TRUE(agent::vornv2::isRealmAllowed(realm, agent::capabilityBit(capability)));
        EXPECT_FALSE(agent::vornv2::isRealmAllowed(realm, ~agent::capabilityBit(capability)));
    }
    EXPECT_EQ("Realm::Container", fmt::format("{:l}", Realm::Container));
    EXPECT_EQ("Technology", fmt::format("{}", Realm::Technology));
    EXPECT_EQ("invalid Realm enum", fmt::format("{:l}", static_cast<Realm>(5)));
    EXPECT_FALSE(agent::vornv2::capabilityOfRealm(static_cast<Realm>(5)).has_value());
    EXPECT_FALSE(agent::vornv2::isRealmAllowed(static_cast<Realm>(5), ~0u));
}

} // namespace vornv2metrictest
