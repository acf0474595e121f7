#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/gce/DetectGce.h>

#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/PlatformStandIn.h>

#include <fmt/format.h>
#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gcemetadatatest {

namespace gce = virtualization::cloud::gce;
using testing::ElementsAre;
using testing::Pair;
using testserver::Reply;
using testserver::platform::gceText;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_TYPE;
using Items = std::map<std::string, Reply>;
using namespace std::chrono_literals;

/// An instance with two interfaces (the first without access configurations), three disk
/// entries (one not numeric), and an attribute listing with one unknown key.
Items instance()
{
    // Keys are paths below /computeMetadata/v1/. A listing key ends in a slash and its reply names
    // one child per line, so a child that is to be read needs a line in its listing and an item of
    // its own.
    return {
        {"instance/id", gceText("4711")},
        {"instance/attributes/", gceText("cluster-name\nstartup-script\ngae_vm_runtime\n")},
        {"instance/attributes/cluster-name", gceText("c1")},
        {"instance/attributes/gae_vm_runtime", gceText("python")},
        {"instance/attributes/startup-script", gceText("echo secret")},
        {"instance/tags", PlatformStandIn::json(R"(["web", 1, "db"])")},
        {"instance/network-interfaces/", gceText("0/\n1/\n")},
        {"instance/network-interfaces/0/forwarded-ips/", gceText("0\n")},
        {"instance/network-interfaces/0/forwarded-ips/0", gceText("10.0.0.5")},
        {"instance/network-interfaces/1/forwarded-ips/", gceText("")},
        {"instance/network-interfaces/1/access-configs/", gceText("0/\n")},
        {"instance/network-interfaces/1/access-configs/0/external-ip", gceText("35.1.2.3")},
        {"instance/machine-type", gceText("projects/123/machineTypes/e2-small")},
        {"instance/name", gceText("vm-1")},
        {"instance/hostname", gceText("vm-1.c.proj.internal")},
        {"instance/zone", gceText("projects/123/zones/europe-west1-b")},
        {"project/project-id", gceText("proj")},
        {"project/numeric-project-id", gceText("123")},
        {"instance/disks/", gceText("0/\n1/\nx/\n")},
        {"instance/disks/0/device-name", gceText("boot")},
        {"instance/disks/1/device-name", gceText("data")},
    };
}

// Expected text of the unaltered instance, which also pins the conversions:
// projects/123/zones/europe-west1-b is cut to its last segment, as is the machine type, and the
// number 1 among the tags becomes an empty string that keeps its place. The full resource name
// uses project-id proj, not the numeric 123.
constexpr const char* FULL_TEXT =
    "{ id=4711, name=vm-1, project-id=proj, numeric-project-id=123, zone=europe-west1-b, "
    "hostname=vm-1.c.proj.internal, machine-type=e2-small, tags=[\"web\", \"\", \"db\"], "
    "attributes={\"cluster-name\": \"c1\", \"gae_vm_runtime\": \"python\"}, "
    "full-resource-name=//compute.googleapis.com/projects/proj/zones/europe-west1-b/instances/"
    "vm-1, disks=[{deviceName=boot, index=0}, {deviceName=data, index=1}], "
    "forwarded-ips=[\"10.0.0.5\"], external-ip=[\"35.1.2.3\"] }";

/// A stand-in serving the items at the endpoint settings, and a debug log that keeps its lines.
class GceMetadataTest : public testing::Test {
protected:
    // The members are initialised before this body runs, so debugTestGce is already registered,
    // with default false, when it is switched on here.
    GceMetadataTest() { runtime.setBoolean("debugTestGce", true, 100, false); }
    ~GceMetadataTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    PlatformStandIn& serve(const Items& items)
    {
        standIn = std::make_unique<PlatformStandIn>();
        testserver::platform::serveGce(*standIn, items);
        virtualization::PlatformEndpoints endpoints;
        endpoints.gceMetadata = standIn->base();
        virtualization::PlatformEndpoints::set(endpoints);
        return *standIn;
    }

    virtualization::cloud::CLOUD_DATA detect() { return gce::detectGce(abort, &debugLog, 2000ms); }

    std::unique_ptr<PlatformStandIn> standIn;
    std::atomic_bool abort{false};
    // log and runtime have to stay declared above debugLog, whose initialiser takes the address of
    // the one and registers a setting in the other.
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    util::DebugLog debugLog{&log, runtime.registerBoolean("debugTestGce", false)};
};

TEST_F(GceMetadataTest, ReadsTheWholeInstanceWithTheFlavorHeader)
{
    PlatformStandIn& server = serve(instance());
    const virtualization::cloud::CLOUD_DATA data = detect();
    EXPECT_EQ(data.type, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);
    ASSERT_TRUE(data.gceMetadata.has_value());
    EXPECT_EQ(fmt::format("{}", *data.gceMetadata), FULL_TEXT);
    EXPECT_FALSE(data.azureMetadata.has_value());
    EXPECT_TRUE(log.contains("GCE metadata getDisks skipping non-numeric entry 'x/'",
                             util::Log::LEVEL_DEBUG));

    const std::vector<std::string> targets = testserver::platform::requestedTargets(server);
    EXPECT_EQ(targets.front(), "/computeMetadata/v1/instance/id");
    // startup-script is in the attribute listing and has an item, so a count of zero shows that
    // the key is filtered before its value is requested, not merely left out of the record.
    EXPECT_EQ(std::count(targets.begin(), targets.end(),
                         "/computeMetadata/v1/instance/attributes/startup-script"),
              0);
    EXPECT_EQ(std::count(targets.begin(), targets.end(),
                         "/computeMetadata/v1/instance/network-interfaces/0/access-configs/"),
              1);
    for (const testserver::RecordedRequest& request : server.requests()) {
        EXPECT_EQ(request.header("Metadata-Flavor"), "Google") << request.target;
        EXPECT_EQ(request.header("Metadata"), std::nullopt) << request.target;
    }
}

TEST_F(GceMetadataTest, PartialFailures)
{
    Reply html = Reply::text("<html/>", "text/html");
    Reply notFound = Reply::withStatus(404);
    // Each case alters one item of the complete instance. type and record are checked separately
    // because an empty instance id leaves the type UNKNOWN while the other values are kept. check
    // has to be null where record is false, since it is given the dereferenced record.
    const struct {
        const char* name;
        std::function<void(Items&)> change;
        CLOUD_TYPE type;
        bool record;
        std::function<void(const gce::GceMetadata&)> check;
    } cases[] = {
        {"tags not an array", [](Items& i) { i["instance/tags"] = PlatformStandIn::json("{}"); },
         CLOUD_TYPE::UNKNOWN, false, nullptr},
        {"tags as text", [](Items& i) { i["instance/tags"] = gceText(R"(["a"])"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             // An array sent as plain text costs only the tags, while a JSON reply that is not an
             // array, in the case above, costs the whole record.
             EXPECT_TRUE(m.tags.empty());
             EXPECT_EQ(m.attributes.size(), 2u);
         }},
        {"one attribute missing", [](Items& i) { i.erase("instance/attributes/gae_vm_runtime"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             // Attributes are all or nothing: cluster-name could still be read, but the failed
             // gae_vm_runtime empties the whole map.
             EXPECT_TRUE(m.attributes.empty());
             EXPECT_EQ(m.tags.size(), 3u);
         }},
        {"access configurations of the second interface missing",
         [](Items& i) { i.erase("instance/network-interfaces/1/access-configs/"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             EXPECT_THAT(m.forwardedIps, ElementsAre("10.0.0.5"));
             EXPECT_TRUE(m.externalIps.empty());
         }},
        {"forwarded IPs of the second interface missing",
         [](Items& i) { i.erase("instance/network-interfaces/1/forwarded-ips/"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             EXPECT_TRUE(m.forwardedIps.empty());
             EXPECT_TRUE(m.externalIps.empty());
         }},
        {"one device name missing", [](Items& i) { i.erase("instance/disks/0/device-name"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             // Disks are dropped one at a time, unlike attributes. The remaining disk keeps index
             // 1 from its listing entry 1/, not its position 0 in the vector.
             ASSERT_EQ(m.disks.size(), 1u);
             EXPECT_EQ(m.disks[0].index, 1);
         }},
        {"an empty device name", [](Items& i) { i["instance/disks/1/device-name"] = gceText(""); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) { EXPECT_EQ(m.disks.size(), 1u); }},
        {"disk listing missing", [](Items& i) { i.erase("instance/disks/"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) { EXPECT_TRUE(m.disks.empty()); }},
        {"a value as text/html", [html](Items& i) { i["instance/hostname"] = html; },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) {
             EXPECT_EQ(m.hostname, "");
             EXPECT_EQ(m.name, "vm-1");
         }},
        {"instance id empty", [](Items& i) { i["instance/id"] = gceText(""); }, CLOUD_TYPE::UNKNOWN,
         true, [](const gce::GceMetadata& m) { EXPECT_EQ(m.name, "vm-1"); }},
        {"instance id as text/html", [html](Items& i) { i["instance/id"] = html; },
         CLOUD_TYPE::UNKNOWN, false, nullptr},
        {"instance id 404", [notFound](Items& i) { i["instance/id"] = notFound; },
         CLOUD_TYPE::UNKNOWN, false, nullptr},
        {"a value cut off mid-body",
         [](Items& i) { i["instance/zone"] = PlatformStandIn::closeMidBody("projects/1/zones/z"); },
         CLOUD_TYPE::UNKNOWN, false, nullptr},
        {"a value above the body bound",
         [](Items& i) { i["instance/name"] = PlatformStandIn::oversize(2 * 1024 * 1024); },
         CLOUD_TYPE::UNKNOWN, false, nullptr},
        {"a redirected value",
         [](Items& i) { i["instance/name"] = PlatformStandIn::redirect("/computeMetadata/v1/x"); },
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, true,
         [](const gce::GceMetadata& m) { EXPECT_EQ(m.name, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Items items = instance();
        c.change(items);
        serve(items);
        const virtualization::cloud::CLOUD_DATA data = detect();
        EXPECT_EQ(data.type, c.type);
        // This check has to stop the test when it fails, because the code below dereferences the
        // optional.
        ASSERT_EQ(data.gceMetadata.has_value(), c.record);
        if (c.check) {
            c.check(*data.gceMetadata);
        }
    }
}

TEST_F(GceMetadataTest, FullResourceNameNeedsProjectZoneAndName)
{
    EXPECT_EQ(gce::buildFullResourceName("p", "z", "n"),
              "//compute.googleapis.com/projects/p/zones/z/instances/n");
    EXPECT_EQ(gce::buildFullResourceName("", "z", "n"), "");
    EXPECT_EQ(gce::buildFullResourceName("p", "", "n"), "");
    EXPECT_EQ(gce::buildFullResourceName("p", "z", ""), "");

    Items items = instance();
    items["project/project-id"] = gceText("");
    // The last segment of this path is empty, so project and zone are both blank while the name
    // vm-1 is present. That leaves the resource name blank, but the record itself is kept.
    items["instance/zone"] = gceText("projects/123/zones/");
    serve(items);
    const virtualization::cloud::CLOUD_DATA data = detect();
    ASSERT_TRUE(data.gceMetadata.has_value());
    EXPECT_EQ(data.gceMetadata->fullResourceName, "");
    EXPECT_EQ(data.gceMetadata->zone, "");
    EXPECT_TRUE(log.contains("detectGce: Couldn't rebuild resource name ('', '', 'vm-1')",
                             util::Log::LEVEL_WARNING));
}

TEST_F(GceMetadataTest, ASilentServerEndsInTime)
{
    serve(instance()).setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    const virtualization::cloud::CLOUD_DATA data = gce::detectGce(abort, &debugLog, 300ms);
    // The bound leaves room for a slow machine, yet it fails if the 300 ms applied to each item in
    // turn: seven items waiting one after the other would already take 2.1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(data.type, CLOUD_TYPE::UNKNOWN);
    EXPECT_FALSE(data.gceMetadata.has_value());
    EXPECT_EQ(log.containing("Unable to get GCE metadata. Error: ").size(), 1u);
}

TEST_F(GceMetadataTest, TagsAndAttributesForTheGroupingLayer)
{
    serve(instance());
    // Both containers start with an old entry, so the exact comparisons below show that the call
    // replaces their contents instead of adding to them.
    std::vector<std::string> tags = {"old"};
    std::map<std::string, std::string> attributes = {{"old", "x"}};
    EXPECT_TRUE(gce::getTagsAndAttributes(abort, &log, tags, attributes));
    EXPECT_THAT(tags, ElementsAre("web", "", "db"));
    EXPECT_THAT(attributes,
                ElementsAre(Pair("cluster-name", "c1"), Pair("gae_vm_runtime", "python")));

    // Failures other than an unknown host reach the caller.
    Items broken = instance();
    // The same reply makes detectGce return UNKNOWN without a record; here it surfaces as an
    // exception that the caller has to handle.
    broken["instance/tags"] = PlatformStandIn::json("{}");
    serve(broken);
    EXPECT_THROW(gce::getTagsAndAttributes(abort, &log, tags, attributes), util::BaseException);
}

} // namespace gcemetadatatest
