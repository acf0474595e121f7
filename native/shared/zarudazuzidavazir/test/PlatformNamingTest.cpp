/*
 * Checks how processes are recognised and named from their executable, container, environment and
 * metadata files, down to the exact item lists, names and log lines. A test typically describes a
 * process through a Calculation, passes its context to one detector, and then reads the result's
 * group, node, container-group (cg) and container-group-instance (cgi) items together with the
 * names. Some name parts go to pending fields of the context instead of the finished names, so
 * both places are compared. Settings passed as configuration text decide whether an item is added,
 * merely marked ignored, or left out. The ECS and Cloud Run file tests share a fixture that
 * redirects the metadata file paths and restores them afterwards.
 */
#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "PathTestSupport.h"
#include "StringBlock.h"

#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/HostId.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>
#include <zarudazuzidavazir/pg/PlatformNaming.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace platformtest {

using calctest::Calculation;
using calctest::findItem;
using calctest::itemValue;

// The values of every item of a key, in order, each marked "!" when ignored.
std::vector<std::string> itemsOf(const PgIdItemList& list, uint32_t key)
{
    // A key without items gives an empty vector, so comparing with Values{} proves absence.
    // Duplicates and their order also show up, which a lookup of a single item would hide.
    std::vector<std::string> values;
    for (uint64_t i = 0; i < list.count; ++i) {
        if (list.items[i].key == key) {
            values.push_back(std::string(list.items[i].text) + (list.items[i].ignored ? "!" : ""));
        }
    }
    return values;
}

using Values = std::vector<std::string>;

// The display name found for an executable is fed straight into the configuration id lookup, so
// one table covers both steps. The command line carries an id in every row, yet the StatsD and
// SNMP Traps rows expect none: whether an id is reported depends on the source's name as well.
TEST(PlatformOwnProcesses, SourceProcessNamesAndTheirMonitoringConfigurationIds)
{
    struct Case {
        const char* exeName;
        const char* displayName; // null: not a source process
        const char* configId;    // with "--monitoring_config_id=cfg-1" on the command line
    };
    // The rows pair each prefix with the suffixes it accepts. "sorbanixsourceprometheus" is known
    // but "zqsourceprometheus" is not, although "zqsourcestatsd" is, so a suffix added for one
    // prefix must not become valid for the others.
    const Case cases[] = {
        {"sorbanixsourcestatsd", "Vostrelan Sorbanix Source StatsD", nullptr},
        {"sorbanixsourceprometheus", "Vostrelan Sorbanix Source Prometheus", "cfg-1"},
        {"zqsourcestatsd", "Vostrelan Sorbanix Source StatsD", nullptr},
        {"vostrelansourcesnmptraps", "Vostrelan Pylonquard Source SNMP Traps", nullptr},
        {"vostrelansourcesnmp", "Vostrelan Pylonquard Source SNMP", "cfg-1"},
        {"vostrelansourcestatsd", "Vostrelan Pylonquard Source StatsD", nullptr},
        {"vostrelansourceprometheus", "Vostrelan Pylonquard Source Prometheus", "cfg-1"},
        // A suffix of another prefix, a suffix with more behind it, a bare prefix.
        {"zqsourceprometheus", nullptr, nullptr},
        {"sorbanixsourcesnmp", nullptr, nullptr},
        {"vostrelansourcestatsd2", nullptr, nullptr},
        {"vostrelansource", nullptr, nullptr},
    };
    // The id sits behind the program name and an unrelated option, so finding it takes a search
    // through the arguments, and the text before the '=' must not be part of the result.
    pgtest::StringBlock commandLine({"x", "--other=1", "--monitoring_config_id=cfg-1"});
    for (const Case& c : cases) {
        const char* name = pg_getSourceProcessName(c.exeName);
        // EXPECT_STREQ takes two nulls as equal and null against text as different, which lets the
        // null rows go through the same check as the named ones.
        EXPECT_STREQ(name, c.displayName) << c.exeName;
        // For the last four rows the name is null here, so the lookup has to accept a null name
        // and answer with null.
        const char* id = pg_getMonitoringConfigId(name, commandLine.get());
        EXPECT_STREQ(id, c.configId) << c.exeName;
    }
    pgtest::StringBlock withoutId({"x"});
    EXPECT_EQ(pg_getMonitoringConfigId("Vostrelan Pylonquard Source SNMP", withoutId.get()),
              nullptr);
    EXPECT_TRUE(pg_isOsAgentExe("/opt/agent/sorbanixos"));
    // The executable name has to match in full: one more character after "sorbanixos" makes it a
    // different program, whatever directory it is in.
    EXPECT_FALSE(pg_isOsAgentExe("/opt/agent/sorbanixos2"));
    EXPECT_TRUE(pg_isLogAnalyticsExe("sorbanixloganalytics"));
    EXPECT_FALSE(pg_isLogAnalyticsExe(nullptr));
}

// The detector overrides names found before it. The group name already holds "earlier", yet the
// final name is the product name alone, not the two joined.
TEST(PlatformOwnProcesses, ZAdirovIsGroupedByItsExecutable)
{
    Calculation calc("", "/opt/agent/bin/sorbanixz", {"sorbanixz"});
    pg_appendGroupName(calc.ctx(), false, "earlier");
    ASSERT_TRUE(pg_detectZAdirov(calc.ctx()));
    EXPECT_EQ(calc.groupName(), "Sorbanix zAdirov");
    EXPECT_EQ(calc.type(), PG_TYPE_ROROD);
    const PgIdItem* name = calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(name->ignored);

    Calculation other("", "/opt/agent/bin/sorbanixzz", {"sorbanixzz"});
    EXPECT_FALSE(pg_detectZAdirov(other.ctx()));
    // A rejected executable must leave the result untouched, so that other detectors can still
    // name the process. "sorbanixzz" shares the whole accepted name as a prefix and still adds no
    // item.
    EXPECT_EQ(other.result().groupItems.count, 0u);
}

// A ':' starts a tag only after the last '/', and a digest behind '@' belongs to neither the tag
// nor the name. "app:1.2@sha256:0123abcd" thus gives tag "1.2" and name "app", while "app:" has an
// empty tag and keeps its colon.
TEST(PlatformContainers, ImageTagsAndStrippedNames)
{
    struct Case {
        const char* image;
        const char* tag;
        const char* stripped;
    };
    const Case cases[] = {
        {"shop/web:1.4", "1.4", "shop/web"},
        {"registry:5000/app", "", "registry:5000/app"}, // a registry port is no tag
        {"registry:5000/app:2.0", "2.0", "registry:5000/app"},
        {"app@sha256:0123abcd", "", "app"},
        {"app:1.2@sha256:0123abcd", "1.2", "app"},
        {"app:", "", "app:"},
        {"app", "", "app"},
    };
    for (const Case& c : cases) {
        const char* tag = nullptr;
        const size_t length = pg_imageTag(c.image, &tag);
        // The tag comes back as a pointer and a length, so the string is built from both and does
        // not depend on a terminator right behind the tag.
        EXPECT_EQ(std::string(tag, length), c.tag) << c.image;
        char* stripped = pg_stripImageVersion(c.image);
        EXPECT_STREQ(stripped, c.stripped) << c.image;
        // The stripped name is a heap copy that the caller frees, even for an image such as "app"
        // where nothing was cut off.
        free(stripped);
    }
}

// Tests both sides of the limit: 129 characters are dropped with a log line and 128 are kept
// whole. An overlong version is left out, not shortened, since a cut version would look like a
// real one.
TEST(PlatformContainers, AnOverlongTagGivesNoVersionItem)
{
    PgIdItemList list{};
    clogtest::CLogCapture log;
    pg_addImageVersionItem(&list, "groupid", ("app:" + std::string(129, 'v')).c_str());
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(log.contains("ignoring container.image.version as it exceeds the 128 characters "
                             "limit"));
    // Uses the same list again, so the exact match below also shows that the refused tag left no
    // partial entry. The version is added as ignored, hence the "!".
    pg_addImageVersionItem(&list, "groupid", ("app:" + std::string(128, 'v')).c_str());
    EXPECT_EQ(itemsOf(list, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION),
              Values{std::string(128, 'v') + "!"});
    // This list belongs to no Calculation, so the test frees its strings itself. An item's text
    // and value may be one and the same pointer, and freeing both without the comparison would
    // free that block twice.
    for (uint64_t i = 0; i < list.count; ++i) {
        free(list.items[i].text);
        if (list.items[i].value != list.items[i].text) {
            free(list.items[i].value);
        }
    }
}

// A described process in a container (no Kubernetes metadata).
struct ContainerProcess {
    // The input gets raw pointers into this object's own strings. Copying or moving the object
    // would leave the pointers aimed at the old one, so tests build it in place and refer to its
    // calc by reference.
    explicit ContainerProcess(const char* settings, const char* image = "",
                              int runtime = PG_CONTAINER_DOCKER,
                              std::vector<std::string> environment = {})
        : image(image)
    {
        calc.settings(settings).env(std::move(environment));
        // The context exposes its input as const. The cast lets the test fill in container fields
        // for which it uses no setter of Calculation.
        PgIdInput& input = const_cast<PgIdInput&>(*calc.ctx()->input);
        // The parameter hides the member of the same name, so this-> is needed to reach the owned
        // string. The default values of containerName and containerId are already set when the
        // constructor body runs.
        input.containerImageName = this->image.data();
        input.containerName = containerName.data();
        input.containerId = containerId.data();
        input.containerRuntime = runtime;
    }
    // The strings are declared before calc so that they are built first and destroyed last. Moving
    // calc above them would let it outlive the text its input points to.
    std::string image;
    std::string containerName = "web-1";
    std::string containerId = "c0ffee99";
    Calculation calc;
};

// The registry host is taken apart: "123456789012" becomes the account and "eu-west-1" the region,
// both ignored items. What follows the host, "shop/web:1.4", splits into the image name and the
// version.
TEST(PlatformContainers, EcrImageGivesAccountRegionAndTheImageBehindTheRegistry)
{
    ContainerProcess process(
        "[general]\naddContainerImageNametoPG on\nstripVersionFromImageName on\n"
        "addContainerNameToPGI on\n",
        "123456789012.dkr.ecr.eu-west-1.amazonaws.com/shop/web:1.4");
    Calculation& calc = process.calc;
    // A node name is set beforehand to show that container naming extends an existing name and
    // does not replace it.
    pg_appendNodeName(calc.ctx(), false, "node");
    pg_applyContainerNaming(calc.ctx());
    const ProcessGroupIdResult& r = calc.result();
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECR_ACCOUNT_ID),
              Values{"123456789012!"});
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECR_REGION), Values{"eu-west-1!"});
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION), Values{"1.4!"});
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME), Values{"shop/web"});
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME), Values{"web-1"});
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{"c0ffee99"});
    // The same items in the container-group lists.
    EXPECT_EQ(itemsOf(r.cgItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME), Values{"shop/web"});
    EXPECT_EQ(itemsOf(r.cgiItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME), Values{"web-1"});
    EXPECT_EQ(itemsOf(r.cgiItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{"c0ffee99"});
    // Names carry the image as the process was given it.
    EXPECT_EQ(std::string(r.cgName), process.image);
    EXPECT_EQ(std::string(r.cgiName), process.image);
    // Only the separator has reached the node name at this point. The words about the container
    // wait in the pending part, so the two expectations have to be read together.
    EXPECT_EQ(calc.nodeName(), "node ,");
    EXPECT_STREQ(calc.ctx()->pendingNodeNamePart, "running in web-1");
}

TEST(PlatformContainers, SwitchesDecideWhichContainerItemsCount)
{
    // Defaults: no image name item, the container name ignored, the id counted.
    ContainerProcess plain("", "shop/web:1.4");
    // Without the switch the container name is still recorded, but as ignored, and no "running in"
    // text becomes pending.
    pg_applyContainerNaming(plain.calc.ctx());
    const ProcessGroupIdResult& p = plain.calc.result();
    EXPECT_EQ(itemsOf(p.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME), Values{});
    EXPECT_EQ(itemsOf(p.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME), Values{"web-1!"});
    EXPECT_EQ(itemsOf(p.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{"c0ffee99"});
    EXPECT_STREQ(plain.calc.ctx()->pendingNodeNamePart, "");

    // Podman: a fixed view whatever the settings say.
    ContainerProcess podman("[general]\naddContainerNameToPGI on\n", "shop/web:1.4",
                            PG_CONTAINER_PODMAN);
    // The image name is added and stripped of its tag without either image switch, the container
    // name stays ignored although its switch is on, and the container id is missing altogether.
    pg_applyContainerNaming(podman.calc.ctx());
    const ProcessGroupIdResult& q = podman.calc.result();
    EXPECT_EQ(itemsOf(q.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME), Values{"shop/web"});
    EXPECT_EQ(itemsOf(q.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME), Values{"web-1!"});
    EXPECT_EQ(itemsOf(q.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{});

    // Without a container nothing but the names' absence.
    Calculation none;
    pg_applyContainerNaming(none.ctx());
    // The counts are unsigned, so a sum of zero means that all four lists are empty.
    EXPECT_EQ(none.result().groupItems.count + none.result().nodeItems.count +
                  none.result().cgItems.count + none.result().cgiItems.count,
              0u);
}

// The adjacent literals join into one NAME=JSON environment entry. The instance index is a JSON
// number while the other values are strings, and the tests expect it back as the text "3".
const char* const kVcap = R"(VCAP_APPLICATION={"application_name":"shop-1234","instance_index":3,)"
                          R"("space_id":"sp-1","space_name":"dev","application_id":"app-9"})";

// The application name joins the container naming or replaces it, depending on a switch. By
// default its digits are masked, so "shop-1234" and "shop-77" would share a group.
TEST(PlatformCloudFoundry, TheApplicationNamesGroupAndContainerGroup)
{
    ContainerProcess process("", "shop/web:1.4", PG_CONTAINER_GARDEN, {kVcap});
    Calculation& calc = process.calc;
    pg_appendGroupName(calc.ctx(), false, "Java");
    pg_applyContainerNaming(calc.ctx());
    const ProcessGroupIdResult& r = calc.result();
    const PgIdItem* app = findItem(r.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME);
    ASSERT_NE(app, nullptr);
    // An item holds two forms: the text has the digits replaced by '*', while the value keeps the
    // original. A check on only one of them would miss a mix-up.
    EXPECT_STREQ(app->text, "shop-*");
    EXPECT_STREQ(app->value, "shop-1234");
    EXPECT_EQ(itemValue(r.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_NAME), "dev");
    EXPECT_EQ(itemValue(r.nodeItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_INSTANCE_INDEX), "3");
    EXPECT_EQ(itemValue(r.cgiItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID), "app-9");
    EXPECT_STREQ(calc.ctx()->pendingGroupNamePart, "shop-*");
    // The container-group name is the image followed by the masked application name. The instance
    // name adds the instance index, 3, which tells instances of one application apart.
    EXPECT_EQ(std::string(r.cgName), "shop/web:1.4 shop-*");
    EXPECT_EQ(std::string(r.cgiName), "shop/web:1.4 shop-* 3");
    // The container items stay (the fix switch is off).
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{"c0ffee99"});

    // With the fix switch the application replaces the container naming altogether.
    ContainerProcess fixed("[general]\nfixDockerContainerAndImageNameInPGI on\n"
                           "keepIdsInCloudFoundryApplicationName on\n",
                           "shop/web:1.4", PG_CONTAINER_GARDEN, {kVcap});
    // Two switches act here. One drops the container id and image version and leaves the image out
    // of the names, the other keeps "shop-1234" unmasked.
    pg_applyContainerNaming(fixed.calc.ctx());
    const ProcessGroupIdResult& f = fixed.calc.result();
    EXPECT_EQ(itemsOf(f.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{});
    EXPECT_EQ(itemsOf(f.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION), Values{});
    EXPECT_EQ(itemsOf(f.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME),
              Values{"shop-1234"});
    EXPECT_EQ(std::string(f.cgName), "shop-1234");
    EXPECT_FALSE(pg_applyCloudFoundryAppName(fixed.calc.ctx(), nullptr));
}

// With this id style the image name is expected among the node items, where the ECR test finds it
// in the group list. The container id is ignored, and the group gets the Kubernetes namespace. The
// leading "sha256:" of the image is dropped, leaving "shop/web" and version "1.4".
TEST(PlatformContainers, KubernetesProcessesOfTheOsAgentMethodCarryTheContainerInTheInstance)
{
    ContainerProcess process("[general]\naddContainerImageNametoPG on\nstripVersionFromImageName "
                             "on\naddContainerNameToPGI on\n",
                             "sha256:shop/web:1.4");
    Calculation& calc = process.calc;
    // calloc leaves the fields that are not set here null. The strings are heap copies because
    // pg_freeKubernetesMetadata releases the structure later in the test.
    PgKubernetesMetadata* metadata = static_cast<PgKubernetesMetadata*>(calloc(1, sizeof *metadata));
    metadata->containerName = strdup("web");
    metadata->podName = strdup("web-7c9d8f6b5d-x2k4p");
    metadata->namespace_ = strdup("shop");
    metadata->podUid = strdup("uid-1");
    metadata->clusterId = strdup("cluster-1");
    const_cast<PgIdInput*>(calc.ctx()->input)->kubernetesMetadata = metadata;
    calc.ctx()->osAgentStyleIds = true;
    pg_applyContainerNaming(calc.ctx());
    // The metadata is released before the results are read, so the items compared below must hold
    // their own text. The naming call has to come before this line, as it reads the metadata
    // through the input.
    pg_freeKubernetesMetadata(metadata);
    const ProcessGroupIdResult& r = calc.result();
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION), Values{"1.4!"});
    EXPECT_EQ(itemsOf(r.groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE), Values{"shop"});
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME), Values{"shop/web"});
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME), Values{"web-1"});
    EXPECT_EQ(itemsOf(r.nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{"c0ffee99!"});
    // No container-group container items: the pod names the container group.
    EXPECT_EQ(itemsOf(r.cgiItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID), Values{});
}

// Picking also changes the node list: container items that counted are switched to ignored, so a
// second pick gives a different answer.
TEST(PlatformContainers, PickedItemsAreTheLastCountedOnesAndTheNodeOnesTurnIgnored)
{
    Calculation calc;
    PgIdContext* ctx = calc.ctx();
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "group-image");
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "ignored-image", false,
                        true);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "first");
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "second");
    pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_ID, "ignored-id", false, true);
    PgPickedContainerItems picked;
    // The ignored image comes after "group-image" and is passed over, so the last counted item
    // wins, not simply the last one. The only container id is ignored, which leaves that pick
    // null.
    pg_pickContainerItems(&calc.result().groupItems, &calc.result().nodeItems, &picked);
    ASSERT_NE(picked.imageName, nullptr);
    EXPECT_STREQ(picked.imageName->text, "group-image");
    ASSERT_NE(picked.containerName, nullptr);
    EXPECT_STREQ(picked.containerName->text, "second");
    EXPECT_EQ(picked.containerId, nullptr);
    // Both names turn ignored, including "first", which was not the one picked. Otherwise it would
    // go on counting in the node id.
    EXPECT_EQ(itemsOf(calc.result().nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME),
              (Values{"first!", "second!"}));

    // Once a node item carries an image name it wins over the group's "group-image", which is
    // still in the group list.
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "node-image");
    pg_pickContainerItems(&calc.result().groupItems, &calc.result().nodeItems, &picked);
    EXPECT_STREQ(picked.imageName->text, "node-image");
    EXPECT_EQ(picked.containerName, nullptr) << "already ignored";
}

// Points the platform files at a scratch directory while it lives.
class PlatformFiles : public ::testing::Test {
protected:
    // The paths are kept in members, so the C strings handed over here stay valid through
    // TearDown. Neither file exists yet: each test writes the one it needs.
    void SetUp() override
    {
        m_cloudRun = m_scratch.path() / "cloudrun";
        m_ecs = m_scratch.path() / "ecs.json";
        pg_setPlatformFilesForTesting(m_cloudRun.c_str(), m_ecs.c_str());
    }
    // The override is not tied to a context, so it has to be cleared here. Otherwise later tests
    // would look for their files in a deleted scratch directory.
    void TearDown() override { pg_setPlatformFilesForTesting(nullptr, nullptr); }

    pathtest::ScratchDirectory m_scratch;
    std::string m_cloudRun;
    std::string m_ecs;
};

// A standalone process with this environment and these settings.
struct Standalone {
    // Sets the standalone flag that the ECS, Azure and Cloud Run detectors require. Without it
    // they add nothing, whatever the environment holds.
    Standalone(const char* settings, std::vector<std::string> environment)
    {
        calc.settings(settings).env(std::move(environment));
        const_cast<PgIdInput*>(calc.ctx()->input)->standalone = 1;
    }
    Calculation calc;
};

// Joined into one JSON document. It has both a container ARN and a Docker id, so the test can show
// which of them is preferred and then remove the ARN to reach the other.
const char* const kEcsTask =
    R"({"Name":"web","DockerName":"ecs-shop-7-web","ContainerARN":"arn:aws:ecs:eu:1:container/c-55",)"
    R"("DockerId":"d0cker","Labels":{"com.amazonaws.ecs.cluster":"prod",)"
    R"("com.amazonaws.ecs.task-definition-family":"shop-42",)"
    R"("com.amazonaws.ecs.task-definition-version":"7","com.amazonaws.ecs.task-arn":"arn:t"}})";

// The same task file is read in two forms. Without the switch only group and node items appear and
// the family is masked. With it the family stays whole and the container group is filled as well.
TEST_F(PlatformFiles, EcsTaskNamesTheGroupAndWithItsSwitchTheContainerGroup)
{
    pathtest::writeFile(m_ecs, kEcsTask);
    Standalone plain("", {"ECS_CONTAINER_METADATA_URI_V4=http://x"});
    handleAwsEcsFile(plain.calc.ctx());
    const ProcessGroupIdResult& p = plain.calc.result();
    EXPECT_EQ(itemValue(p.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER), "prod");
    const PgIdItem* family = findItem(p.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY);
    ASSERT_NE(family, nullptr);
    // The item text is masked to "shop-*", but the pending name below still says "shop-42 web":
    // masking affects grouping, not what is displayed.
    EXPECT_STREQ(family->text, "shop-*");
    EXPECT_EQ(itemValue(p.nodeItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_REVISION), "7");
    EXPECT_STREQ(plain.calc.ctx()->pendingGroupNamePart, "shop-42 web");
    EXPECT_STREQ(plain.calc.ctx()->pendingNodeNamePart, "Rev. 7");
    EXPECT_EQ(p.cgItems.count + p.cgiItems.count, 0u) << "switch off: no container group";

    Standalone grouped("[general]\nenableCGForAWSECS on\n",
                       {"ECS_CONTAINER_METADATA_URI=http://x"});
    handleAwsEcsFile(grouped.calc.ctx());
    const ProcessGroupIdResult& g = grouped.calc.result();
    EXPECT_EQ(itemsOf(g.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY), Values{"shop-42"});
    EXPECT_EQ(itemValue(g.cgItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_NAME), "ecs-shop-7-web");
    EXPECT_EQ(itemValue(g.groupItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_NAME), "ecs-shop-7-web");
    EXPECT_EQ(itemValue(g.cgiItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN),
              "arn:aws:ecs:eu:1:container/c-55");
    // itemValue answers "(none)" for a missing key. The Docker id is only a fallback, so it must
    // not appear while the ARN is present.
    EXPECT_EQ(itemValue(g.nodeItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_ID), "(none)");
    EXPECT_EQ(std::string(g.cgName), "web shop-42");
    // The instance name takes the part of the ARN behind the last '/', so
    // "arn:aws:ecs:eu:1:container/c-55" contributes "c-55".
    EXPECT_EQ(std::string(g.cgiName), "ecs-shop-7-web c-55");

    // Without a container ARN the Docker id names the instance.
    std::string withoutArn = kEcsTask;
    // Renaming the key instead of cutting the entry out keeps the JSON valid, so the fallback is
    // reached through a missing property and not through a parse error.
    withoutArn.replace(withoutArn.find("\"ContainerARN\""), std::string("\"ContainerARN\"").size(),
                       "\"OtherARN\"");
    pathtest::writeFile(m_ecs, withoutArn);
    Standalone byDockerId("[general]\nenableCGForAWSECS on\n",
                          {"ECS_CONTAINER_METADATA_URI=http://x"});
    handleAwsEcsFile(byDockerId.calc.ctx());
    const ProcessGroupIdResult& d = byDockerId.calc.result();
    EXPECT_EQ(itemValue(d.cgiItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_ID), "d0cker");
    EXPECT_EQ(itemValue(d.nodeItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_ID), "d0cker");
    EXPECT_EQ(itemValue(d.nodeItems, PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN), "(none)");
    EXPECT_EQ(std::string(d.cgiName), "ecs-shop-7-web d0cker");

    // Not standalone, or no metadata variable: nothing.
    Calculation notStandalone;
    // Each of the two processes lacks exactly one condition: this one has the variable but not the
    // flag, the next has the flag but not the variable.
    notStandalone.env({"ECS_CONTAINER_METADATA_URI_V4=http://x"});
    handleAwsEcsFile(notStandalone.ctx());
    Standalone noVariable("", {});
    handleAwsEcsFile(noVariable.calc.ctx());
    EXPECT_EQ(notStandalone.result().groupItems.count + noVariable.calc.result().groupItems.count,
              0u);
}

// Incomplete or unreadable metadata must give no group items at all, because a partial set would
// put the process into a wrong group. The reason is logged in both cases.
TEST_F(PlatformFiles, EcsTaskWithoutWhatItsFormNeedsAddsNothing)
{
    clogtest::CLogCapture log;
    // The container-group form needs the task ARN.
    pathtest::writeFile(m_ecs, R"({"Name":"web","ContainerARN":"a/b","Labels":{)"
                               R"("com.amazonaws.ecs.cluster":"prod",)"
                               R"("com.amazonaws.ecs.task-definition-family":"shop",)"
                               R"("com.amazonaws.ecs.task-definition-version":"7"}})");
    // The general switch for all containers also selects the container-group form for ECS, just as
    // enableCGForAWSECS does.
    Standalone grouped("[general]\nenableCGForAllContainers on\n",
                       {"ECS_CONTAINER_METADATA_URI_V4=http://x"});
    handleAwsEcsFile(grouped.calc.ctx());
    EXPECT_EQ(grouped.calc.result().groupItems.count, 0u);
    EXPECT_TRUE(log.contains("handleAwsEcsFile: missing ECS properties"));

    // The second case overwrites the file, and the next call has to read it afresh. An answer
    // remembered from the first case would not produce the parsing message.
    pathtest::writeFile(m_ecs, "{not json");
    Standalone broken("", {"ECS_CONTAINER_METADATA_URI_V4=http://x"});
    handleAwsEcsFile(broken.calc.ctx());
    EXPECT_EQ(broken.calc.result().groupItems.count, 0u);
    EXPECT_TRUE(log.contains("handleAwsEcsFile: parsing ECS file `" + m_ecs + "` failed"));
}

// The forms are tried in a fixed order and the first whose variables are complete is used. Rows
// with a variable set to "ignored" hold part of a later form, and that value must not reach the
// names.
TEST(PlatformAzure, TheFirstCompleteFormNamesTheContainerGroup)
{
    struct Case {
        std::vector<std::string> environment;
        uint32_t groupKey; // in the group list and, for the "both" forms, the container group
        const char* groupValue;
        uint32_t instanceKey; // in the node list or the container-group-instance list
        const char* instanceValue;
        const char* cgName;
        const char* cgiName;
    };
    // The names differ by form. App Service gives "site" and "site pc", where the computer name
    // marks the instance. Service Fabric with an application id joins package, code package and id
    // into "pkg code aid" and uses "aid r-2" for the instance.
    const Case cases[] = {
        {{"WEBSITE_INSTANCE_ID=i-1", "WEBSITE_OWNER_NAME=owner", "WEBSITE_SITE_NAME=site",
          "COMPUTERNAME=pc", "CONTAINER_APP_NAME=ignored"},
         PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_SITE_NAME,
         "site",
         PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_INSTANCE_ID,
         "i-1",
         "site",
         "site pc"},
        {{"CONTAINER_APP_REPLICA_NAME=rep-1", "CONTAINER_APP_NAME=app",
          "CONTAINER_APP_ENV_DNS_SUFFIX=dns"},
         PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_ENV_DNS_SUFFIX,
         "dns",
         PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_REPLICA_NAME,
         "rep-1",
         "app",
         "rep-1"},
        {{"Fabric_ReplicaId=r-2", "Fabric_ServicePackageName=pkg", "Fabric_CodePackageName=code",
          "Fabric_ApplicationId=aid", "Fabric_ApplicationName=ignored"},
         PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_APPLICATIONID,
         "aid",
         PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_REPLICAID,
         "r-2",
         "pkg code aid",
         "aid r-2"},
        {{"Fabric_CodePackageName=code", "Fabric_ApplicationName=fabric:/shop"},
         PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_APPLICATIONNAME,
         "fabric:/shop",
         PG_ID_CALC_INPUT_KEY_UNKNOWN,
         nullptr,
         "code",
         "code"},
        {{"SPRING_APPLICATION_NAME=orders", "SPRING_CLOUD_CONFIG_URI=http://cfg",
          "POD_NAME=orders-1"},
         PG_ID_CALC_INPUT_KEY_AZURE_SPRING_CLOUD_CONFIG_URI,
         "http://cfg",
         PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME,
         "orders-1",
         "orders",
         "orders-1"},
    };
    for (const Case& c : cases) {
        const std::string label = c.environment[0];
        Standalone process("[general]\nenableCGForAzure on\n", c.environment);
        pg_detectAzure(process.calc.ctx());
        const ProcessGroupIdResult& r = process.calc.result();
        EXPECT_EQ(itemValue(r.groupItems, c.groupKey), c.groupValue) << label;
        // The Service Fabric form without a replica has no instance item. Its expected value is
        // null, which must not be compared as text, and both names are then just "code".
        if (c.instanceValue != nullptr) {
            EXPECT_EQ(itemValue(r.nodeItems, c.instanceKey), c.instanceValue) << label;
            EXPECT_EQ(itemValue(r.cgiItems, c.instanceKey), c.instanceValue) << label;
        }
        EXPECT_EQ(std::string(r.cgName), c.cgName) << label;
        EXPECT_EQ(std::string(r.cgiName), c.cgiName) << label;

        // Without the switch, or not standalone, Azure adds nothing.
        Standalone off("", c.environment);
        pg_detectAzure(off.calc.ctx());
        Calculation notStandalone("[general]\nenableCGForAllContainers on\n");
        notStandalone.env(c.environment);
        pg_detectAzure(notStandalone.ctx());
        EXPECT_EQ(off.calc.result().groupItems.count + off.calc.result().cgItems.count +
                      notStandalone.result().groupItems.count,
                  0u)
            << label;
    }
    EXPECT_FALSE(pg_isAzureAppServicePlatform(nullptr));
}

// The file supplies project, region and instance id, while the environment tells a service from a
// job. Only the last path segment of the region is kept, so "projects/1/regions/us-central1"
// becomes "us-central1".
TEST_F(PlatformFiles, CloudRunServiceAndJob)
{
    pathtest::writeFile(m_cloudRun, "[cloudrun]\ninstanceRegion projects/1/regions/us-central1\n"
                                    "projectId shop-prod\ninstanceId i-1\n");
    Standalone service("", {"K_SERVICE=orders", "K_REVISION=orders-00007"});
    pg_detectCloudRun(service.calc.ctx());
    const ProcessGroupIdResult& s = service.calc.result();
    EXPECT_EQ(itemValue(s.groupItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_SERVICE), "orders");
    EXPECT_EQ(itemValue(s.groupItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT), "shop-prod");
    EXPECT_EQ(itemValue(s.groupItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_INSTANCE_REGION),
              "us-central1");
    EXPECT_STREQ(service.calc.ctx()->pendingGroupNamePart, "orders in shop-prod (us-central1)");
    // K_REVISION is set, yet no node item comes from it, because this process runs without a
    // container-group switch.
    EXPECT_EQ(s.nodeItems.count + s.cgItems.count + s.cgiItems.count, 0u)
        << "revision only for container groups";

    // For a job the job name fills the group and container group, and the execution identifies the
    // node and the instance. The same execution name is also left pending for the node name.
    Standalone job("[general]\nenableCGForGoogle on\n",
                   {"CLOUD_RUN_JOB=nightly", "CLOUD_RUN_EXECUTION=nightly-x1"});
    pg_detectCloudRun(job.calc.ctx());
    const ProcessGroupIdResult& j = job.calc.result();
    EXPECT_EQ(itemValue(j.groupItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_JOB), "nightly");
    EXPECT_EQ(itemValue(j.cgItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_JOB), "nightly");
    EXPECT_EQ(itemValue(j.nodeItems, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_EXECUTION),
              "nightly-x1");
    EXPECT_EQ(std::string(j.cgName), "nightly");
    EXPECT_EQ(std::string(j.cgiName), "nightly-x1");
    EXPECT_STREQ(job.calc.ctx()->pendingNodeNamePart, "nightly-x1");

    // A job is nothing without the container-group switch.
    Standalone jobOff("", {"CLOUD_RUN_JOB=nightly", "CLOUD_RUN_EXECUTION=nightly-x1"});
    pg_detectCloudRun(jobOff.calc.ctx());
    EXPECT_EQ(jobOff.calc.result().groupItems.count, 0u);
}

// A job without its execution is incomplete, even though project and region are known. The log
// line lists every value with NULL for the missing ones, so it shows which part was absent.
TEST_F(PlatformFiles, CloudRunWithMissingMetadataLogsAndAddsNothing)
{
    clogtest::CLogCapture log;
    pathtest::writeFile(m_cloudRun, "[cloudrun]\ninstanceRegion projects/1/regions/us-central1\n"
                                    "projectId shop-prod\n");
    Standalone job("[general]\nenableCGForGoogle on\n", {"CLOUD_RUN_JOB=nightly"});
    pg_detectCloudRun(job.calc.ctx());
    EXPECT_EQ(job.calc.result().groupItems.count, 0u);
    // The expected text has to agree letter for letter with what the detector logs, so the two
    // must be changed together.
    EXPECT_TRUE(log.contains("Google Cloud Run missing metadata service|job: nightly, "
                             "revison|execution: NULL, instanceRegion: us-central1, "
                             "projectId: shop-prod"));

    // A region without '/' counts as missing.
    pathtest::writeFile(m_cloudRun, "[cloudrun]\ninstanceRegion us-central1\nprojectId p\n");
    Standalone service("", {"K_SERVICE=orders"});
    pg_detectCloudRun(service.calc.ctx());
    EXPECT_EQ(service.calc.result().groupItems.count, 0u);
    EXPECT_TRUE(log.contains("instanceRegion: NULL, projectId: p"));
}

// The file lies at a predictable path in a shared directory, so its kind and owner are checked
// before its content is used. Each step puts something different at the same path and reads it
// again.
TEST_F(PlatformFiles, CloudRunFileIsReadOnlyWhenItIsOurOwnRegularFile)
{
    // Returns the status together with the value. The value is copied into a std::string before
    // the query's storage is released, since query.value may not be used after that.
    const auto instanceId = [] {
        pg_ConfQuery query = {"[cloudrun]", "instanceId", nullptr};
        const int status = pg_readCloudRunValues(&query, 1);
        const std::string value = query.value != nullptr ? query.value : "(none)";
        pg_freeConfValues(&query, 1);
        return std::make_pair(status, value);
    };
    pathtest::writeFile(m_cloudRun, "[cloudrun]\ninstanceId own\n");
    EXPECT_EQ(instanceId(), std::make_pair(0, std::string("own")));

    // A link planted in the temporary directory, even to a file of ours.
    const std::string target = m_scratch.path() / "target";
    pathtest::writeFile(target, "[cloudrun]\ninstanceId planted\n");
    // The old entry has to go first, because symlink and mkfifo both fail with EEXIST when the
    // name is taken.
    std::remove(m_cloudRun.c_str());
    ASSERT_EQ(::symlink(target.c_str(), m_cloudRun.c_str()), 0);
    // Only the value is compared here, not the status. The link's target is a readable regular
    // file of the same user, so getting "planted" would mean the link had been followed.
    EXPECT_EQ(instanceId().second, "(none)");

    // A FIFO: refused at once instead of waiting for a writer.
    std::remove(m_cloudRun.c_str());
    // A plain blocking open for reading would wait until some process opened the FIFO for writing,
    // and the test would hang. EPERM shows that it was refused instead.
    ASSERT_EQ(::mkfifo(m_cloudRun.c_str(), 0600), 0);
    EXPECT_EQ(instanceId(), std::make_pair(EPERM, std::string("(none)")));

    // Another user's file.
    std::remove(m_cloudRun.c_str());
    // Opens the directory to all users so that the other user can create the file there.
    ASSERT_EQ(::chmod(m_scratch.path().c_str(), 0777), 0);
    // The root check comes first and short-circuits, so nothing is planted without root. The skip
    // leaves the test at this point, after the earlier checks have already run.
    if (::geteuid() != 0 || !pathtest::plantAsOtherUser(m_cloudRun, "[cloudrun]\ninstanceId x\n")) {
        GTEST_SKIP() << "planting another user's file needs root";
    }
    EXPECT_EQ(instanceId(), std::make_pair(EPERM, std::string("(none)")));
}

// The full length without the terminator is returned whatever the buffer size, so a caller can
// measure with a null buffer and detect a cut result. With process id 42 the path is
// "/tmp/cloudrun_42" and the answer 16.
TEST(PlatformCloudRunPath, IsMeasuredAndCutLikeSnprintf)
{
    const std::string expected = "/tmp/cloudrun_" + std::to_string(::getpid());
    EXPECT_EQ(pg_getCloudRunFilePath(nullptr, 0), expected.size());
    char buffer[64];
    EXPECT_EQ(pg_getCloudRunFilePath(buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    char small[8];
    EXPECT_EQ(pg_getCloudRunFilePath(small, sizeof small), expected.size()) << "did not fit";
    // Eight bytes hold seven characters and the terminator, here "/tmp/cl". A result at least as
    // large as the buffer size means the path was cut.
    EXPECT_EQ(std::string(small), expected.substr(0, 7));
}

// App Engine is detected from the environment alone, without the standalone flag. The version is
// reported only with a container-group switch, and then a missing version stops the detection.
TEST(PlatformGoogle, AppEngineNeedsItsWholeEnvironment)
{
    const std::vector<std::string> all = {"GOOGLE_CLOUD_PROJECT=shop", "GAE_SERVICE=default",
                                          "GAE_INSTANCE=inst-1", "GAE_VERSION=v3"};
    Calculation plain;
    plain.env(all);
    pg_detectAppEngine(plain.ctx());
    const ProcessGroupIdResult& p = plain.result();
    EXPECT_EQ(itemValue(p.groupItems, PG_ID_CALC_INPUT_KEY_GAE_SERVICE), "default");
    EXPECT_EQ(itemValue(p.nodeItems, PG_ID_CALC_INPUT_KEY_GAE_INSTANCE), "inst-1");
    EXPECT_STREQ(plain.ctx()->pendingGroupNamePart, "shop");
    EXPECT_STREQ(plain.ctx()->pendingNodeNamePart, "inst-1");
    EXPECT_EQ(p.cgItems.count + p.cgiItems.count, 0u);
    // GAE_VERSION is set in this environment too. It is left out because the container-group
    // switch is off, so here a new version does not change the group.
    EXPECT_EQ(itemValue(p.groupItems, PG_ID_CALC_INPUT_KEY_GAE_VERSION), "(none)");

    Calculation grouped("[general]\nenableCGForGoogle on\n");
    grouped.env(all);
    pg_detectAppEngine(grouped.ctx());
    const ProcessGroupIdResult& g = grouped.result();
    EXPECT_EQ(itemValue(g.cgItems, PG_ID_CALC_INPUT_KEY_GAE_VERSION), "v3");
    EXPECT_EQ(itemValue(g.groupItems, PG_ID_CALC_INPUT_KEY_GAE_VERSION), "v3");
    EXPECT_EQ(itemValue(g.cgiItems, PG_ID_CALC_INPUT_KEY_GAE_INSTANCE), "inst-1");
    EXPECT_EQ(std::string(g.cgName), "default");
    EXPECT_EQ(std::string(g.cgiName), "inst-1");

    clogtest::CLogCapture log;
    Calculation withoutVersion("[general]\nenableCGForAllContainers on\n");
    // Passes everything except the version. With the switch on that is incomplete: no group items
    // are added, and the log shows the three known values and NULL for the version.
    withoutVersion.env({all[0], all[1], all[2]});
    pg_detectAppEngine(withoutVersion.ctx());
    EXPECT_EQ(withoutVersion.result().groupItems.count, 0u);
    EXPECT_TRUE(log.contains("Google App Engine missing environment GOOGLE_CLOUD_PROJECT: shop, "
                             "GAE_SERVICE: default, GAE_INSTANCE: inst-1, GAE_VERSION: NULL"));
}

// Unlike detectors that extend a name, this one discards what was collected before and builds
// "aem-publish-prod" from the tier and the environment type.
TEST(PlatformAem, TheTierAndEnvironmentTypeReplaceTheNames)
{
    Calculation calc;
    calc.env({"AEM_SERVICE=cm-p1-e2", "AEM_ENV_TYPE=prod", "AEM_TIER=publish"});
    PgIdContext* ctx = calc.ctx();
    // Group, node and pending names are filled first, since the clearing could not be seen on
    // empty fields.
    pg_appendGroupName(ctx, false, "Tomcat");
    pg_appendNodeName(ctx, false, "node");
    pg_appendPendingGroupName(ctx, false, "pending");
    pg_appendPendingNodeName(ctx, false, "pending");
    pg_detectAem(ctx);
    EXPECT_EQ(calc.groupName(), "aem-publish-prod");
    EXPECT_EQ(calc.nodeName(), "");
    EXPECT_STREQ(ctx->pendingGroupNamePart, "");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_AEM_SERVICE), "cm-p1-e2");
    EXPECT_EQ(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_AEM_PROGRAM), nullptr) << "no AEM_PROGRAM";

    Calculation partial;
    // AEM_SERVICE is missing here. The tier and type alone would be enough to build the name, but
    // the process is not taken as AEM and "Tomcat" has to survive.
    partial.env({"AEM_ENV_TYPE=prod", "AEM_TIER=publish"});
    pg_appendGroupName(partial.ctx(), false, "Tomcat");
    pg_detectAem(partial.ctx());
    EXPECT_EQ(partial.groupName(), "Tomcat");
}

} // namespace platformtest
