/*
 * Builds a Correlation core through the shared fixture and compares the settings lines it logs
 * with exact expected texts. A test first changes the runtime configuration or the startup values,
 * then calls build(), which writes the table, and then reads the lines back from the captured log.
 * Later calls such as initialize() and deactivate() add further lines, so tests that look at those
 * clear the log first. The last two tests give several cores one SharedCommonStates record, once
 * inside a process and once across forked children, and check that a single core prints the table.
 */
#include "CorrelationFixture.h"

#include <correlation/core/SharedCommonStates.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using correlationtest::LogLine;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

/// The settings lines: every info line whose label is followed by dots or a cut.
std::vector<std::string> settingLinesOf(const CorrelationFixture& process)
{
    // A setting line has a label column of 29 characters, then a space at index 29, then the value
    // from index 30. The size test comes first so that index 29 exists, and it also demands at
    // least one character of value. "UrlBasedSampling (Json): No Rules" has a 'u' at index 29 and
    // is left out, although it is an info line and long enough.
    std::vector<std::string> result;
    for (const LogLine& line : process.log.lines()) {
        if (line.level == util::Log::LEVEL_INFO && line.text.size() > 30 &&
            line.text[29] == ' ') {
            result.push_back(line.text);
        }
    }
    return result;
}

// Derives from both the gtest base and the fixture, so a test body uses config, startup, log and
// core directly, while tests that need a second or third core create plain CorrelationFixture
// objects beside it.
class CorrelationSettingsTest : public ::testing::Test, public CorrelationFixture {
protected:
    std::vector<std::string> settingLines() const { return settingLinesOf(*this); }

    // The expected text is computed from the accessor the core really built instead of being a
    // fixed string, so the table test doesn't depend on the accessor's memory size. It needs a
    // built core, hence build() has to run first. The division drops a partial KB.
    std::string capacityLine() const
    {
        const SubPathAccessor& accessor = core->accessor();
        return "  max capacity / KB ......... " + std::to_string(accessor.getMaxCapacity()) +
               " / " + std::to_string(accessor.getMemoryBytes() / 1024) + " KB";
    }

    // The overloads pick the configuration type from the literal: true goes to setBoolean, 3 to
    // setInteger. With the int overload alone, true would silently be stored as an integer. The
    // tests call them before build(), so the core finds the values when it is constructed.
    void set(const char* key, bool value) { config.setBoolean(key, value, 100, false); }
    void set(const char* key, int value) { config.setInteger(key, value, 100, false); }
};

TEST_F(CorrelationSettingsTest, TableOfTheDefaults)
{
    // Nothing is set beforehand, so the lines show the defaults. Any change of a default value, a
    // label or the order of the rows has to be carried over to the list below.
    build();
    const std::vector<std::string> lines = settingLines();
    // Fatal on purpose: with fewer than 29 lines, begin() + 29 below would point past the end of
    // the vector. The expected list has exactly 29 entries, where the two adjacent literals of the
    // node processing tasks join into one.
    ASSERT_GE(lines.size(), 29u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 29),
              (std::vector<std::string>{
                  "Path limit (absolute) ....... 10000",
                  "Additional Ignored Paths .... 20000",
                  "LocalPath limit (absolute) .. 10000",
                  "PathAccessor Lanes .......... 4 of 8 in use",
                  capacityLine(),
                  "Path dropping ............... true",
                  "Long paths (max/timeout) .... 100 / 1h 30m 0s",
                  "Exceeded long paths timeout . 10m 0s",
                  "Attachment limit (absolute) . 200000",
                  "Node limit (current/absolute) 10000 / 100000",
                  "Node stacklimit (per path) .. 500",
                  "Node aggregation ............ true",
                  "Max aggr. per sequence ...... 512",
                  "Max aggr. bind values ....... 128",
                  "Capture CPU times ........... false",
                  "Hostname res. (delayrounds) . false / 30",
                  "SQL Normalization (size) .... false / 4096",
                  "TaggingVersion .............. 4",
                  "  RA4-Ext (data/tc/ct/tcr) .. true / true / true / true",
                  "  Max tagging depth ......... 100",
                  "  Pathinfo from traceid ..... false",
                  "  Disabled traceparent ...... false",
                  "  Response tagging mode ..... 0",
                  "Max Path contexts ........... 25000",
                  "Default application id ...... not set",
                  "Virtual hostname ............ not set",
                  "Ignoring dyn. ports  ........ false",
                  "Node processing tasks ....... Aggregating LowContributors "
                  "AttachmentContent",
                  "Protocol .................... SubPath",
              }));
    // After the table: the traffic management, then the URL- and RPC-based sampling.
    const std::vector<std::string> after(lines.begin() + 29, lines.end());
    // The superset match leaves room for the traffic management lines, whose text isn't pinned
    // here; only the two sampling lines have to be present, and the RPC line has to be the last
    // one.
    EXPECT_THAT(after, testing::IsSupersetOf({"Url based sampling .......... enabled",
                                              "Rpc based sampling .......... enabled"}));
    EXPECT_EQ(after.back(), "Rpc based sampling .......... enabled");
}

TEST_F(CorrelationSettingsTest, OptionalGroupsFollowTheirSettings)
{
    set("correlation.tagging.version", 3);
    set("correlation.test.disableNodePathPools", true);
    set("debugEnableSqlNormalizationNative", true);
    set("correlation.enableUrlBasedSampling", false);
    set("correlation.enableRpcBasedSampling", false);
    // Switching aggregation off has two effects on the table: both "Max aggr." lines disappear,
    // and "Aggregating LowContributors" drops out of the processing tasks. SQL normalization,
    // switched on above, puts "SQLNormalizing" there instead.
    startup.nodeAggregation = false;
    startup.captureCpuTimes = true;
    startup.defaultApplicationId = "shop";
    startup.virtualHostName = "vhost.example";
    startup.ignoreDynamicPorts = true;
    startup.protocol = 1;
    // Deliberately below the accepted minimum, so that building corrects it to 1024 and logs the
    // warning looked up at the end of the test.
    startup.subPathAccessorLaneSize = 100;
    build();

    const std::vector<std::string> lines = settingLines();
    const std::vector<std::string> expectedInOrder = {
        "NODE & PATH POOLS ........... DISABLED",
        "Node aggregation ............ false",
        "Capture CPU times ........... true",
        "SQL Normalization (size) .... true / 4096",
        "TaggingVersion .............. 3",
        "Default application id ...... shop",
        "Virtual hostname ............ vhost.example",
        "Ignoring dyn. ports  ........ true",
        "Node processing tasks ....... SQLNormalizing AttachmentContent",
        "Protocol .................... Span",
        "Url based sampling .......... disabled",
        "Rpc based sampling .......... disabled",
    };
    // Each search starts at the previous match, so the expected lines must appear in this order,
    // though others may stand between them. A line that exists only further up is not found again
    // and fails the test. The assertion is fatal because a search can't usefully go on from end().
    auto from = lines.begin();
    for (const std::string& expected : expectedInOrder) {
        from = std::find(from, lines.end(), expected);
        ASSERT_NE(from, lines.end()) << expected;
    }
    // Label fragments are enough here: "Max aggr." covers both the sequence and the bind value
    // line. The other five belong to the tagging group, which is not printed with tagging version
    // 3.
    for (const char* absent : {"Max aggr.", "RA4-Ext", "Max tagging depth", "Pathinfo from",
                               "Disabled traceparent", "Response tagging"}) {
        EXPECT_THAT(lines, Not(Contains(HasSubstr(absent))));
    }

    // The corrected lane size is a warning inside the table, after the local-path limit.
    const std::vector<LogLine> all = log.lines();
    // Searches the full log rather than settingLines(), because that helper keeps info lines only
    // and would drop the warning. LogLine compares text and level together. The neighbours are
    // read from the same vector, which shows where in the table the warning falls.
    const auto warning = std::find(all.begin(), all.end(),
                                   LogLine{"Configured PathAccessor per lane size 100 was "
                                           "corrected to 1024",
                                           util::Log::LEVEL_WARNING});
    ASSERT_NE(warning, all.end());
    EXPECT_EQ(std::prev(warning)->text, "LocalPath limit (absolute) .. 10000");
    EXPECT_EQ(std::next(warning)->text, "PathAccessor Lanes .......... 4 of 8 in use");
}

TEST_F(CorrelationSettingsTest, LaterLinesOfInitializeAndDeactivate)
{
    set("correlation.finalizingMainPathTimeoutMs", 90000);
    set("debugEnableLocalPathDroppingNative", false);
    build();
    // Drops the table written by build(), so the comparison below can list the complete set of
    // later lines.
    log.clear();
    Correlation::InitializeArgs args;
    args.clusterId = 3;
    args.localPathsEnabled = true;
    args.spanSensorDropping = true;
    args.podName = "pod-7";
    core->initialize(args);
    // Only the first call deactivates and returns true. The repeated call returns false and logs
    // nothing, which is why the "DISABLED" line stands once in the expected list.
    EXPECT_TRUE(core->deactivate());
    EXPECT_FALSE(core->deactivate());
    // The configured values show up converted: 90000 ms becomes "1m 30s", and the dropping switch
    // set to false becomes "dropping=false". The cluster id adds no setting line.
    EXPECT_EQ(settingLines(),
              (std::vector<std::string>{
                  "Local paths ................. enabled",
                  "  Main paths: ............... timeout=1m 30s, max=90%, emergencyCount=1, "
                  "maxLocalsPerMain=100000",
                  "  Features: ................. aggregation=true, dropping=false, "
                  "linkreusage=true",
                  "Span sensor dropping ........ true",
                  "Setting Kubernetes POD name . pod-7",
                  "Path creation/sending ....... DISABLED",
              }));

    // Without the settings-report switch only the pod name is reported.
    log.clear();
    core->setSettingsReport(false);
    core->initialize(args);
    EXPECT_EQ(settingLines(), std::vector<std::string>{"Setting Kubernetes POD name . pod-7"});
}

TEST_F(CorrelationSettingsTest, LongLabelIsCutAndNothingIsWrittenBelowTheLogLevel)
{
    build();
    log.clear();
    // The label is cut to its first 29 characters, "A label that is longer than t", and then one
    // space and the value follow, so values stay aligned at index 30 even for labels that are too
    // long.
    core->logSetting("A label that is longer than the column", "x");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"A label that is longer than t x"});

    // Declared before the fixture that uses it and so destroyed after it, since the core in that
    // fixture logs here. The collaborators' build is called directly in order to pass this log.
    // The final check also shows that building with default settings raises no warning.
    correlationtest::TestLog quiet{util::Log::LEVEL_WARNING};
    CorrelationFixture other;
    other.core = other.CorrelationCollaborators::build<correlationtest::TestCorrelation>(
        other.config, other.startup, quiet);
    other.core->deactivate();
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(CorrelationSettingsTest, OnlyOneProcessOfAGroupPrintsTheTable)
{
    // The record the processes of a forking server share.
    SharedCommonStates::Record shared;
    // Has to be in place before build(), because the core decides while it is being built whether
    // it prints the table. The first core built on a record claims it, and later ones on the same
    // record stay silent.
    sharedCommonStates = std::make_unique<SharedCommonStates>(&shared);
    build();
    const std::size_t firstTable = settingLines().size();
    EXPECT_GE(firstTable, 29u);
    EXPECT_TRUE(core->printsSettings());

    CorrelationFixture second;
    second.sharedCommonStates = std::make_unique<SharedCommonStates>(&shared);
    second.build();
    EXPECT_FALSE(second.core->printsSettings());
    // Every process still reports the sampling rules it took.
    EXPECT_THAT(second.log.texts(), ElementsAre("UrlBasedSampling (Json): No Rules",
                                                "RpcBasedSampling (Json): No Rules"));
    second.log.clear();

    // The later lines: the pod name and deactivation are reported by every process, the
    // local-path lines by the one that printed the table.
    Correlation::InitializeArgs args;
    args.localPathsEnabled = true;
    args.podName = "pod-1";
    second.core->initialize(args);
    second.core->deactivate();
    EXPECT_EQ(second.log.texts(), (std::vector<std::string>{
                                      "Setting Kubernetes POD name . pod-1",
                                      "Path creation/sending ....... DISABLED",
                                  }));
    log.clear();
    // The same arguments as for the second core, now on the one that claimed the record, so the
    // difference in output comes from the claim alone.
    core->initialize(args);
    EXPECT_THAT(log.texts(), Contains("Local paths ................. enabled"));
    EXPECT_THAT(log.texts(), Contains("Setting Kubernetes POD name . pod-1"));

    // A record that was never claimed lets the next instance print.
    SharedCommonStates::Record fresh;
    CorrelationFixture third;
    third.sharedCommonStates = std::make_unique<SharedCommonStates>(&fresh);
    third.build();
    EXPECT_EQ(settingLinesOf(third).size(), firstTable);
}

TEST(CorrelationSettingsGroupTest, ForkedProcessesPrintTheTableOnce)
{
    // The record lies in memory the processes share, as a forking server's segment does.
    void* memory = mmap(nullptr, sizeof(SharedCommonStates::Record), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* record = new (memory) SharedCommonStates::Record;
    constexpr int CHILDREN = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; ++i) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            CorrelationFixture process;
            process.sharedCommonStates = std::make_unique<SharedCommonStates>(record);
            process.build();
            const bool printed = !settingLinesOf(process).empty();
            // The exit code carries the result to the parent: 10 for printed, 20 for silent, 1 if
            // the log and printsSettings() disagree. _exit leaves at once, so the child doesn't
            // run the rest of the test program or flush output buffers inherited from the parent.
            _exit(printed == process.core->printsSettings() ? (printed ? 10 : 20) : 1);
        }
        children.push_back(child);
    }
    int printed = 0;
    int silent = 0;
    for (pid_t child : children) {
        int status = 0;
        // A child that ended through a signal fails the WIFEXITED check, and one that returned 1
        // is counted in neither sum. With four children the sums therefore have to be exactly 1
        // and 3.
        ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
        ASSERT_TRUE(WIFEXITED(status));
        printed += WEXITSTATUS(status) == 10 ? 1 : 0;
        silent += WEXITSTATUS(status) == 20 ? 1 : 0;
    }
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(silent, CHILDREN - 1);
    munmap(memory, sizeof(SharedCommonStates::Record));
}

} // namespace
