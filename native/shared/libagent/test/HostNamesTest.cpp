#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/SemanticHostname.h>
#include <agent/StandaloneConfiguration.h>
#include <osapi/SystemIdentity.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/HostId.h>
#include <zarudazuzidavazir/pg/PgIdContext.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <RerunTestSupport.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hostnamestest {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

agent::SemanticHostname makeSemantic(const std::shared_ptr<logtest::KeepingAgentLog>& log,
                                     std::shared_ptr<agent::Configuration> configuration,
                                     std::string displayName)
{
    auto runtime = configuration->getRuntimeConfig();
    return agent::SemanticHostname(
        log, std::move(configuration), std::move(runtime), std::move(displayName),
        [](std::chrono::milliseconds) {
            return std::shared_ptr<const virtualization::cloud::CLOUD_DATA>();
        });
}

TEST(SemanticHostnameTest, HostnameConfigFilesGiveTheirJoinedLinesOrAWarning)
{
    pathtest::ScratchDirectory scratch;
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    agent::SemanticHostname semantic =
        makeSemantic(log, agenttestsupport::makeBareConfiguration(log), "display");
    const std::string longest(256, 'h');
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::string expected;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "", ""},
        {"comment and name", "# written by the installer\nmyhost\n", "myhost", ""},
        {"lines joined as they stand", "a\n#b\n c\r\n", "a c\r", ""},
        {"256 characters", longest, longest, ""},
        {"257 characters", longest + "\nh", "", "Hostname config exceeds max length. Size: 257"},
        {"comments do not count", "#" + longest + "\nshort", "short", ""},
        {"ampersand", "web&db", "", "Hostname config contains forbidden character(s): <>&'\""},
        {"apostrophe", "o'host", "", "Hostname config contains forbidden character(s): <>&'\""},
    };
    for (const Case& c : cases) {
        log->clear();
        const fs::path file = scratch.path() / "hostname.conf";
        fs::remove(file);
        if (c.content) {
            writeText(file, *c.content);
        }
        EXPECT_EQ(semantic.readHostnameConfig(file.string()), c.expected) << c.name;
        const auto warnings = log->containing("Hostname config");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.name;
        } else {
            ASSERT_EQ(warnings.size(), 1U) << c.name;
            EXPECT_EQ(warnings[0], c.warning) << c.name;
        }
    }
    // Something there that cannot be read as a file: the path is quoted with its quote escaped.
    log->clear();
    const fs::path odd = scratch.path() / "we\"ird";
    fs::create_directories(odd);
    EXPECT_EQ(semantic.readHostnameConfig(odd.string()), "");
    EXPECT_EQ(log->containing("Hostname config file exists but be cannot read \"" +
                              scratch.path().string() + "/we\\\"ird\"")
                  .size(),
              1U);
    // A link planted in place of the file is not followed.
    log->clear();
    writeText(scratch.path() / "elsewhere", "planted");
    fs::create_symlink(scratch.path() / "elsewhere", scratch.path() / "linked.conf");
    EXPECT_EQ(semantic.readHostnameConfig((scratch.path() / "linked.conf").string()), "");
    EXPECT_EQ(log->containing("Hostname config file exists but be cannot read").size(), 1U);
}

TEST(SemanticHostnameTest, SystemNameRule)
{
    using agent::SemanticHostname;
    struct Case {
        std::string name;
        std::set<std::string> canonical;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"db01.example.com", {"other.example.com"}, "db01.example.com"},
        {"db01", {}, "db01"},
        {"db01", {"db01"}, "db01"},
        {"db01",
         {"zz.example.com", "db01.example.com", "localhost.localdomain"},
         "db01.example.com"},
        {"localhost", {"localhost.localdomain"}, "EmptyHostName"},
        {"localhost", {"localhost.localdomain", "box.lan"}, "box.lan"},
        {"localhost.localdomain", {}, "EmptyHostName"},
        {"", {}, "EmptyHostName"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SemanticHostname::chooseSystemHostname(c.name, c.canonical), c.expected)
            << c.name;
    }
    EXPECT_TRUE(SemanticHostname::isFullyQualified("a.b"));
    EXPECT_FALSE(SemanticHostname::isFullyQualified("ab"));
    EXPECT_FALSE(SemanticHostname::isFullyQualified("localhost.x"));
    EXPECT_FALSE(SemanticHostname::isFullyQualified(""));
    // The real system call always gives a name.
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    EXPECT_FALSE(makeSemantic(log, agenttestsupport::makeBareConfiguration(log), "display")
                     .getSystemHostname()
                     .empty());
}

// The environment, the agent configuration directory and the process-group items each case
// sets up, and the names they give. Runs in a child of its own: the configuration directory is
// fixed at its first use and the platform readers are process-wide.
struct Platform {
    std::string overrideHostname{};
    std::vector<envtest::Variable> variables{};
    std::optional<std::string> containerConf{};
    std::optional<std::string> hostnameConf{};
    std::vector<std::pair<std::uint32_t, const char*>> items{};
    bool standalone = false;
    bool cloudRun = false;
    std::optional<std::string> cloudRunFile{};
    // Set: VCAP_APPLICATION is there and the reader gives this; "throw" in the name throws.
    std::optional<agent::PlatformMetadataReaders::CloudFoundryInstance> cloudFoundry{};
};

struct Expected {
    std::string display;  // "<machine>": the machine's host name
    std::string semantic; // "<system>": the system call's name
    std::string source;
    std::string warning;
};

class HostNamesInChild {
public:
    HostNamesInChild()
    {
        (void)osapi::getHostName(m_machine);
        auto log = std::make_shared<logtest::KeepingAgentLog>();
        m_system =
            makeSemantic(log, agenttestsupport::makeBareConfiguration(log), "").getSystemHostname();
        m_configDir = pg_getAgentConfigDir();
        m_cloudRunFile = m_scratch.path() / "cloudrun";
        pg_setPlatformFilesForTesting(m_cloudRunFile.c_str(), nullptr);
    }
    ~HostNamesInChild() { pg_setPlatformFilesForTesting(nullptr, nullptr); }
    HostNamesInChild(const HostNamesInChild&) = delete;
    HostNamesInChild& operator=(const HostNamesInChild&) = delete;

    void check(const char* name, const Platform& platform, const Expected& expected)
    {
        std::vector<envtest::Variable> variables = {
            {"ZQ_HOST_ID", nullptr},
            {"ZEMBO_HOST_ID", nullptr},
            {"ZQ_K8S_NODE_NAME", nullptr},
            {"ZEMBO_K8S_NODE_NAME", nullptr},
            {"VCAP_APPLICATION", platform.cloudFoundry ? "{}" : nullptr}};
        variables.insert(variables.end(), platform.variables.begin(), platform.variables.end());
        envtest::ScopedVariables scoped;
        for (const envtest::Variable& variable : variables) {
            scoped.set(variable.name, variable.value);
        }
        place(m_configDir / "container.conf", platform.containerConf);
        place(m_configDir / "hostname.conf", platform.hostnameConf);
        place(m_cloudRunFile, platform.cloudRunFile);

        agent::PlatformMetadataReaders readers;
        readers.isCloudRun = [&] { return platform.cloudRun; };
        if (platform.cloudFoundry) {
            readers.getCloudFoundryInstance = [&] {
                if (platform.cloudFoundry->applicationName == "throw") {
                    throw std::runtime_error("Could not parse VCAP_APPLICATION");
                }
                return *platform.cloudFoundry;
            };
        }
        agent::setPlatformMetadataReaders(readers);

        auto log = std::make_shared<logtest::KeepingAgentLog>();
        auto configuration = agenttestsupport::makeBareConfiguration(log);
        configuration->overrideHostname = platform.overrideHostname.c_str();
        configuration->processGroupIdResult->standalone = platform.standalone ? 1 : 0;
        for (const auto& [key, value] : platform.items) {
            pg_addItem(&configuration->processGroupIdResult->groupItems, "group", key, value, false,
                       false, false);
        }
        const std::string display = agent::getHostDisplayName(log.get(), configuration.get());
        EXPECT_EQ(display, expected.display == "<machine>" ? m_machine : expected.display) << name;
        agent::SemanticHostname semantic = makeSemantic(log, configuration, display);
        const std::string detected = semantic.getHostname();
        EXPECT_EQ(detected, expected.semantic == "<system>" ? m_system : expected.semantic) << name;
        EXPECT_EQ(
            log->containing("Hostname: " + detected + " Detected by: " + expected.source).size(),
            1U)
            << name;
        if (!expected.warning.empty()) {
            EXPECT_EQ(log->containing(expected.warning).size(), 1U) << name;
        }
        agent::setPlatformMetadataReaders({});
    }

    const fs::path& configDir() const { return m_configDir; }

private:
    static void place(const fs::path& path, const std::optional<std::string>& content)
    {
        std::error_code ignored;
        fs::remove(path, ignored);
        if (content) {
            writeText(path, *content);
        }
    }

    pathtest::ScratchDirectory m_scratch;
    std::string m_machine;
    std::string m_system;
    fs::path m_configDir;
    fs::path m_cloudRunFile;
};

constexpr const char* SYSTEM = "System call";
constexpr const char* KUBERNETES = "Kubernetes or OpenShift node name";
constexpr const char* CUSTOMISED = "Customized host name - hostname.conf";
const std::string NODE_CONF = "[container]\nk8s_node_name=node-7\nk8s_cluster_id=c-1\n";

TEST(HostNamesTest, EnvironmentsGiveTheDisplayAndSemanticNames)
{
    constexpr const char* NAME = "HostNamesTest.EnvironmentsGiveTheDisplayAndSemanticNames";
    if (!reruntest::isChildFor(NAME)) {
        EXPECT_EQ(reruntest::rerunTest(NAME, {}), 0);
        return;
    }
    HostNamesInChild child;
    using CF = agent::PlatformMetadataReaders::CloudFoundryInstance;
    const std::string ecsCluster = "arn:aws:ecs:eu-west-1:123456789012:cluster/prod";
    const std::string cloudRunFile =
        "[cloudrun]\nprojectId p\nservice checkout\ninstanceId 0123456789abcdefghijkl\n";
    Platform everything;
    everything.overrideHostname = "configured-host";
    everything.variables = {{"ZQ_HOST_ID", "host-id-1"}};
    everything.containerConf = NODE_CONF;
    everything.cloudFoundry = CF{"shop", "0", "abcdef12"};

    child.check("override wins", everything, {"configured-host", "node-7", KUBERNETES, ""});
    child.check("HOST_ID", {.variables = {{"ZQ_HOST_ID", "host-id-1"}}, .containerConf = NODE_CONF},
                {"host-id-1", "node-7", KUBERNETES, ""});
    child.check("HOST_ID under the former prefix", {.variables = {{"ZEMBO_HOST_ID", "old-id"}}},
                {"old-id", "<system>", SYSTEM, ""});
    child.check("node name needs the cluster id",
                {.variables = {{"ZQ_K8S_NODE_NAME", "env-node"}},
                 .containerConf = "[container]\nk8s_node_name=node-7\n"},
                {"<machine>", "env-node", KUBERNETES, ""});
    child.check("Cloud Foundry",
                {.containerConf = "[container]\nk8s_cluster_id=c-1\n",
                 .cloudFoundry = CF{"shop", "0", "abcdef12"}},
                {"shop (Instance 0, Space abcd...)", "<system>", SYSTEM, ""});
    child.check("Cloud Foundry without space id", {.cloudFoundry = CF{"shop", "0", std::nullopt}},
                {"shop (Instance 0, Space n.a.)", "<system>", SYSTEM, ""});
    child.check(
        "Cloud Foundry unreadable: ECS follows",
        {.items = {{PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER, ecsCluster.c_str()},
                   {PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY, "web"}},
         .cloudFoundry = CF{"throw", {}, {}}},
        {"prod web", "<system>", SYSTEM, "getHostDisplayName: Could not parse VCAP_APPLICATION"});
    child.check("ECS cluster without '/'",
                {.items = {{PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER, "prod"},
                           {PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY, "web"}}},
                {"web", "<system>", SYSTEM, ""});
    child.check("ECS without family",
                {.items = {{PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER, ecsCluster.c_str()}}},
                {"prod ", "<system>", SYSTEM, ""});
    child.check("Cloud Run of a standalone process",
                {.standalone = true, .cloudRun = true, .cloudRunFile = cloudRunFile},
                {"CloudRun checkout (0123456789abcdefg...)", "<system>", SYSTEM, ""});
    child.check("Cloud Run needs standalone mode", {.cloudRun = true, .cloudRunFile = cloudRunFile},
                {"<machine>", "<system>", SYSTEM, ""});
    child.check(
        "Cloud Run file without instance id",
        {.standalone = true, .cloudRun = true, .cloudRunFile = "[cloudrun]\nservice checkout\n"},
        {"<machine>", "<system>", SYSTEM, "getHostDisplayName: no instanceId"});
    child.check("hostname.conf wins over the node",
                {.containerConf = NODE_CONF, .hostnameConf = "# set by the installer\nmyhost\n"},
                {"node-7", "myhost", CUSTOMISED, ""});
    child.check("rejected hostname.conf falls through to the node",
                {.containerConf = NODE_CONF, .hostnameConf = "my&host\n"},
                {"node-7", "node-7", KUBERNETES, "forbidden character(s)"});
}

// The agent's two names, and the semantic name worked out once.
TEST(HostNamesTest, AgentKeepsBothNames)
{
    constexpr const char* NAME = "HostNamesTest.AgentKeepsBothNames";
    if (!reruntest::isChildFor(NAME)) {
        EXPECT_EQ(reruntest::rerunTest(NAME, {{"ZQ_HOST_ID", "host-id-2"}}), 0);
        return;
    }
    const fs::path config = pg_getAgentConfigDir();
    writeText(config / "hostname.conf", "custom-name\n");
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    {
        auto agent =
            agenttestsupport::makeAgentOver(log, agenttestsupport::makeBareConfiguration(log));
        EXPECT_EQ(agent->getDetectedName(), "host-id-2");
        EXPECT_EQ(agent->getIdentificationHostName(), "custom-name");
        writeText(config / "hostname.conf", "changed-name\n");
        EXPECT_EQ(agent->getIdentificationHostName(), "custom-name");
        EXPECT_EQ(
            log->containing("Hostname: custom-name Detected by: " + std::string(CUSTOMISED)).size(),
            1U);
    }
    // With the semantic names switched off, the plain host name.
    auto configuration = agenttestsupport::makeBareConfiguration(log);
    configuration->getRuntimeConfig()->setBoolean(
        "debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative", false, 1, false);
    auto agent = agenttestsupport::makeAgentOver(log, configuration);
    EXPECT_EQ(agent->getIdentificationHostName(), agent->getHostName());
    agent::SemanticHostname semantic = makeSemantic(log, configuration, "the display name");
    EXPECT_EQ(semantic.getHostname(), "the display name");
    fs::remove(config / "hostname.conf");
}

} // namespace hostnamestest
