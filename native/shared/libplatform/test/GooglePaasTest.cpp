#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/paas/PlatformProbes.h>
#include <virtualization/paas/google/AppEngine.h>
#include <virtualization/paas/google/CloudRun.h>

#include <util/http/HttpException.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/PlatformStandIn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace googlepaastest {

namespace appengine = virtualization::paas::google::appengine;
namespace cloudrun = virtualization::paas::google::cloudrun;
namespace fs = std::filesystem;
using envtest::Variable;
using testing::ElementsAre;
using testserver::platform::gceText;
using testserver::platform::PlatformStandIn;

// Lists each platform variable as nullptr, meaning unset, before the case's own entries. The order
// matters: for GAE_INSTANCE the table holds nullptr first and i1 later, and the later entry has to
// win. Without the first part, variables of the machine running the tests could change the
// results.
std::vector<Variable> onlyThese(const std::vector<Variable>& own)
{
    std::vector<Variable> table;
    for (const char* name : {"GAE_INSTANCE", "GAE_MEMORY_MB", "GAE_SERVICE", "GAE_VERSION",
                             "GOOGLE_CLOUD_PROJECT", "K_SERVICE", "K_REVISION"}) {
        table.push_back({name, nullptr});
    }
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

std::string readings()
{
    return fmt::format("appEngine={} memory={} metadata={} cloudRun={}", appengine::isAppEngine(),
                       appengine::getMemoryMB(), appengine::getMetadata(), cloudrun::isCloudRun());
}

TEST(GooglePaasTest, AppEngineAndCloudRunFromEnvironmentTables)
{
    const std::vector<Variable> appEngine = {{"GAE_INSTANCE", "i1"},
                                             {"GAE_MEMORY_MB", "256"},
                                             {"GAE_SERVICE", "default"},
                                             {"GAE_VERSION", "v2"},
                                             {"GOOGLE_CLOUD_PROJECT", "proj"}};
    // Drops GOOGLE_CLOUD_PROJECT, so that variable has to stay last in the table above. Its
    // absence turns detection off, while memory and metadata still report whatever is set.
    std::vector<Variable> fourOfFive = appEngine;
    fourOfFive.pop_back();
    std::vector<Variable> emptyValues;
    for (const Variable& v : appEngine) {
        emptyValues.push_back({v.name, ""});
    }
    // Presence counts, not content: five empty App Engine variables still give true, and Cloud Run
    // is not recognised from K_SERVICE alone but accepts K_SERVICE and K_REVISION when both are
    // empty.
    const struct {
        const char* name;
        std::vector<Variable> variables;
        const char* expected;
    } cases[] = {
        {"nothing", {}, "appEngine=false memory=0 metadata={} cloudRun=false"},
        {"App Engine", appEngine,
         "appEngine=true memory=256 metadata={\"GAE_INSTANCE\": \"i1\", \"GAE_SERVICE\": "
         "\"default\", \"GAE_VERSION\": \"v2\", \"GOOGLE_CLOUD_PROJECT\": \"proj\"} "
         "cloudRun=false"},
        {"four of five", fourOfFive,
         "appEngine=false memory=256 metadata={\"GAE_INSTANCE\": \"i1\", \"GAE_SERVICE\": "
         "\"default\", \"GAE_VERSION\": \"v2\"} cloudRun=false"},
        {"empty values count as set", emptyValues,
         "appEngine=true memory=0 metadata={\"GAE_INSTANCE\": \"\", \"GAE_SERVICE\": \"\", "
         "\"GAE_VERSION\": \"\", \"GOOGLE_CLOUD_PROJECT\": \"\"} cloudRun=false"},
        {"service without revision",
         {{"K_SERVICE", "svc"}},
         "appEngine=false memory=0 metadata={} cloudRun=false"},
        {"empty service and revision",
         {{"K_SERVICE", ""}, {"K_REVISION", ""}},
         "appEngine=false memory=0 metadata={} cloudRun=true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese(c.variables), readings), c.expected) << c.name;
    }
}

TEST(GooglePaasTest, AppEngineMemoryTexts)
{
    const std::string memory = envtest::inChildWith(onlyThese({}), [] {
        std::string text;
        for (const char* value : {"256", "256MB", " 512", "abc", "-5", "", "18446744073709551615",
                                  "18446744073709551616"}) {
            ::setenv("GAE_MEMORY_MB", value, 1);
            // Needed after each setenv so that the next reading sees the new value and not an
            // environment remembered from the round before.
            util::detail::resetEnvironmentForTesting();
            text += fmt::format("[{}]={} ", value, appengine::getMemoryMB());
        }
        return text;
    });
    // A leading blank and trailing letters are tolerated, so 256MB reads as 256. Text without a
    // number and a negative value give 0. The largest unsigned 64-bit value, 18446744073709551615,
    // is still returned, and one more gives 0 instead of being clamped.
    EXPECT_EQ(memory, "[256]=256 [256MB]=256 [ 512]=512 [abc]=0 [-5]=0 []=0 "
                      "[18446744073709551615]=18446744073709551615 [18446744073709551616]=0 ");
}

/// The Google metadata items Cloud Run reads, on a stand-in at the endpoint settings.
class CloudRunMetadataTest : public testing::Test {
protected:
    CloudRunMetadataTest()
    {
        virtualization::PlatformEndpoints endpoints;
        endpoints.gceMetadata = standIn.base();
        virtualization::PlatformEndpoints::set(endpoints);
        env.set("K_SERVICE", "svc");
    }
    ~CloudRunMetadataTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    PlatformStandIn standIn;
    envtest::ScopedVariables env;
    virtualization::RestAPIHttpRequest request{virtualization::RestAPIHttpRequest::GET, 2000};
};

TEST_F(CloudRunMetadataTest, ReadsThreeItemsFromTheGoogleServer)
{
    // The trailing blank in the project id and the path in the region have to come back untouched;
    // neither is trimmed or cut to its last segment.
    testserver::platform::serveGce(standIn, {{"project/project-id", gceText("proj ")},
                                             {"instance/id", gceText("inst-1")},
                                             {"instance/region", gceText("projects/1/regions/r")}});
    const cloudrun::Metadata metadata = cloudrun::getMetadata(request);
    EXPECT_EQ(metadata.projectId, "proj ");
    EXPECT_EQ(metadata.instanceId, "inst-1");
    EXPECT_EQ(metadata.region, "projects/1/regions/r");
    EXPECT_EQ(metadata.service, "svc");
    EXPECT_THAT(testserver::platform::requestedTargets(standIn),
                ElementsAre("/computeMetadata/v1/project/project-id",
                            "/computeMetadata/v1/instance/id",
                            "/computeMetadata/v1/instance/region"));
}

TEST_F(CloudRunMetadataTest, TheFirstRefusedItemEndsTheCall)
{
    // The second case answers with status 200, but through Reply::text instead of gceText, and is
    // refused all the same. Its message therefore reports 200, so that number in the text does not
    // mean success.
    const struct {
        const char* name;
        testserver::Reply projectId;
        const char* message;
    } cases[] = {
        {"status 404", testserver::Reply::withStatus(404), "Cloud Run metadata: HTTP Result: 404"},
        {"plain text", testserver::Reply::text("proj"), "Cloud Run metadata: HTTP Result: 200"},
    };
    for (const auto& c : cases) {
        // A server for each case starts with no recorded requests, so the count of one below
        // proves that instance/id was not asked for after project-id was refused.
        PlatformStandIn server;
        testserver::platform::serveGce(
            server, {{"project/project-id", c.projectId}, {"instance/id", gceText("i")}});
        virtualization::PlatformEndpoints endpoints;
        endpoints.gceMetadata = server.base();
        virtualization::PlatformEndpoints::set(endpoints);
        try {
            cloudrun::getMetadata(request);
            ADD_FAILURE() << c.name;
        } catch (const util::http::HttpException& e) {
            EXPECT_EQ(e.getMessage(), c.message) << c.name;
        }
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }

    env.set("K_SERVICE", nullptr);
    EXPECT_THROW(cloudrun::getMetadata(request), std::runtime_error);
}

TEST(GooglePaasTest, HerokuIsAMarkerDirectory)
{
    pathtest::ScratchDirectory root;
    pg_setContainerRootForTesting(root.path().c_str());
    EXPECT_FALSE(virtualization::paas::isHeroku());
    fs::create_directories(root / "app");
    // A regular file of the right name does not count as the marker. It has to be removed before a
    // directory of the same name can be created.
    pathtest::writeFile(root / "app/.heroku", "");
    EXPECT_FALSE(virtualization::paas::isHeroku());
    fs::remove(root / "app/.heroku");
    fs::create_directories(root / "app/.heroku");
    EXPECT_TRUE(virtualization::paas::isHeroku());
    pg_setContainerRootForTesting(nullptr);
}

TEST(GooglePaasTest, CgroupMemoryLimitInWholeMiB)
{
    pathtest::ScratchDirectory root;
    virtualization::PlatformEndpoints endpoints;
    endpoints.fileSystemRoot = root.path().string();
    virtualization::PlatformEndpoints::set(endpoints);
    const std::string file = root / "sys/fs/cgroup/memory/memory.limit_in_bytes";
    // Bytes are divided by 1048576 and the fraction is cut off: 1572864 is 1.5 MiB and gives 1,
    // 1048575 gives 0, and 9223372036854771712, which is 4096 below 2 to the power of 63, gives
    // 8796093022207. A number beyond 64 bits, the word max and an empty file also give 0, so a
    // caller cannot tell them from a limit below 1 MiB.
    const struct {
        const char* content;
        std::int64_t mib;
    } cases[] = {
        {"9223372036854771712\n", 8796093022207},
        {"268435456\n", 256},
        {" 1572864", 1},
        {"+2097152", 2},
        {"1048575\n", 0},
        {"-1048576\n", -1},
        {"max\n", 0},
        {"", 0},
        {"99999999999999999999\n", 0},
    };
    fs::create_directories(fs::path(file).parent_path());
    EXPECT_EQ(virtualization::paas::getCgroupMemoryLimitMiB(), 0) << "missing file";
    for (const auto& c : cases) {
        pathtest::writeFile(file, c.content);
        EXPECT_EQ(virtualization::paas::getCgroupMemoryLimitMiB(), c.mib) << c.content;
    }
    // A control file is never large: a big one, or a link planted in its place, is not read.
    pathtest::writeFile(file, "268435456" + std::string(8192, ' '));
    // The number in the text would read as 256 MiB, so the 0 comes from the size of the file and
    // not from its content.
    EXPECT_EQ(virtualization::paas::getCgroupMemoryLimitMiB(), 0);
    pathtest::writeFile(root / "limit", "268435456\n");
    // The link can only be created once the regular file is gone. Its target holds a valid limit,
    // so a result of 0 shows that the link is not followed.
    fs::remove(file);
    fs::create_symlink(root / "limit", file);
    EXPECT_EQ(virtualization::paas::getCgroupMemoryLimitMiB(), 0);
    virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
}

} // namespace googlepaastest
