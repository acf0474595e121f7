// The vulnerable-function rule sets over scratch directories: the tag, file-name and key rules,
// the start-up scan, what a response stores or refuses, who writes where, when updates stop, and
// the limited support alerts.

#include <agent/configuration/ConfigFromServer.h>
#include <agent/configuration/VulnerableFunctionRulesetUtil.h>

#include <agent/communication/AgentId64.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/AprInitializer.h>
#include <util/LockedScope.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/Uuid.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/Sensor.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinition.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinitionRevision.pb-c.h>

#include <AgentLogTestSupport.h>
#include <ConfigFromServerTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vulnerablefunctionrulesetstest {

namespace fs = std::filesystem;
using agent::AgentType;
using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using Revisions = std::map<std::int32_t, std::int64_t>;

constexpr const char* JAVA_KEY = "com.brantexor.apm.knowledgesensor.java.dorv.callcounter";
constexpr std::int32_t JAVA = 1;
constexpr std::int32_t PYTHON = 21;

/// A packed rule set (a Sensor) with the key and, when given, the tag.
std::string ruleset(const std::string& key, const std::optional<std::string>& tag)
{
    Protocols__Messages__Uuid uuid = PROTOCOLS__MESSAGES__UUID__INIT;
    Protocols__Messages__Configuration__Sensor sensor =
        PROTOCOLS__MESSAGES__CONFIGURATION__SENSOR__INIT;
    std::string keyText = key;
    std::string tagText = tag.value_or("");
    sensor.key = keyText.data();
    sensor.revision = 3;
    sensor.uuid = &uuid;
    sensor.tag = tag.has_value() ? tagText.data() : nullptr;
    return configfromserversupport::packed(sensor.base);
}

std::string javaRuleset(std::int64_t revision)
{
    return ruleset(JAVA_KEY, "dorv vulnerableFunctionDefinitionRevision(" +
                                 std::to_string(revision) + ") callcounter");
}

/// One entry of a response's definitions; absent parts stay unset.
struct Entry {
    std::optional<std::int32_t> agentType;
    std::optional<std::int64_t> revision;
    std::optional<std::string> definition;
    bool withRevisionRecord = true;
};

class VulnerableFunctionRulesetsTest : public configfromserversupport::StoreTest {
protected:
    void SetUp() override
    {
        m_runtime.setBoolean("debugLogVulnerableFunctionRulesetUpdateNative", true, 1, false);
    }

    std::unique_ptr<ConfigFromServer> makeStore(AgentType type)
    {
        ConfigFromServer::Paths paths;
        paths.sharedVulnerableFunctionDirectory = sharedDirectory();
        auto store =
            StoreTest::makeStore(ConfigFromServer::VULNERABLE_FUNCTIONS, type, std::move(paths));
        store->initSupportAlerts(m_alerts,
                                 std::make_shared<agent::communication::AgentId64>(
                                     agent::communication::AgentId64::fromValue(7)),
                                 99);
        return store;
    }

    std::string sharedDirectory() const { return m_scratch / "shared-vf"; }

    static void writeRulesets(const std::string& directory, const std::vector<std::int64_t>& revs)
    {
        fs::create_directories(directory);
        for (const std::int64_t revision : revs) {
            pathtest::writeFile(directory + "/vulnerablefunction-" + std::to_string(revision),
                                javaRuleset(revision));
        }
    }

    static std::vector<std::string> rulesetFiles(const std::string& directory)
    {
        return configfromserversupport::filesWithPrefix(directory, "vulnerablefunction-");
    }

    static Revisions held(ConfigFromServer& store)
    {
        const util::LockedScope<ConfigFromServer::VulnerableFunctionRevisions> revisions(
            store.getVulnerableFunctionRevisions());
        return revisions->revisions;
    }

    static void hold(ConfigFromServer& store, Revisions revisions)
    {
        const util::LockedScope<ConfigFromServer::VulnerableFunctionRevisions> holder(
            store.getVulnerableFunctionRevisions());
        holder->revisions = std::move(revisions);
    }

    /// The entries the next request reports.
    Revisions requested(ConfigFromServer& store)
    {
        return readRequest(store, [](const Request& request) {
            Revisions reported;
            for (std::size_t i = 0; i < request.n_vulnerablefunctiondefinitionrevisions; ++i) {
                const auto* entry = request.vulnerablefunctiondefinitionrevisions[i];
                reported[entry->agenttype] = entry->revision;
            }
            return reported;
        });
    }

    /// Applies a response with these definitions.
    std::uint32_t apply(ConfigFromServer& store, const std::vector<Entry>& entries)
    {
        std::vector<Protocols__Messages__Configuration__VulnerableFunctionDefinitionRevision>
            revisions(entries.size());
        std::vector<Protocols__Messages__Configuration__VulnerableFunctionDefinition> definitions(
            entries.size());
        std::vector<Protocols__Messages__Configuration__VulnerableFunctionDefinition*> pointers;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            revisions[i] =
                PROTOCOLS__MESSAGES__CONFIGURATION__VULNERABLE_FUNCTION_DEFINITION_REVISION__INIT;
            definitions[i] =
                PROTOCOLS__MESSAGES__CONFIGURATION__VULNERABLE_FUNCTION_DEFINITION__INIT;
            if (entry.agentType.has_value()) {
                revisions[i].has_agenttype = true;
                revisions[i].agenttype =
                    static_cast<Protocols__Global__AgentType>(*entry.agentType);
            }
            if (entry.revision.has_value()) {
                revisions[i].has_revision = true;
                revisions[i].revision = *entry.revision;
            }
            if (entry.withRevisionRecord) {
                definitions[i].revision = &revisions[i];
            }
            if (entry.definition.has_value()) {
                definitions[i].has_definition = true;
                definitions[i].definition.data =
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(entry.definition->data()));
                definitions[i].definition.len = entry.definition->size();
            }
            pointers.push_back(&definitions[i]);
        }
        Response message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        message.n_vulnerablefunctiondefinitions = pointers.size();
        message.vulnerablefunctiondefinitions = pointers.data();
        return StoreTest::apply(store, message);
    }

    std::shared_ptr<configfromserversupport::CountingAlertFactory> m_alerts =
        std::make_shared<configfromserversupport::CountingAlertFactory>();
};

TEST(VulnerableFunctionRulesTest, TagFileNameAndKeyRules)
{
    const agent::configuration::VulnerableFunctionRulesetUtil util;
    enum Rule { TAG, FILE_NAME };
    struct Case {
        Rule rule;
        std::string text;
        std::optional<std::int64_t> revision;
        const char* warning; // of a tag read with a log
    };
    const std::string prefix = "vulnerableFunctionDefinitionRevision(";
    const std::vector<Case> cases = {
        {TAG, prefix + "42)", 42, nullptr},
        {TAG, "dorv " + prefix + "-7) rest", -7, nullptr},
        {TAG, ") " + prefix + "8)(9)", 8, nullptr},
        {TAG, prefix + "9223372036854775807)", INT64_MAX, nullptr},
        {TAG, prefix + ")", std::nullopt, "[dorvcllcnt] ruleset revision cannot be parsed ''"},
        {TAG, prefix + "4x)", std::nullopt, "[dorvcllcnt] ruleset revision cannot be parsed '4x'"},
        {TAG, prefix + "+4)", std::nullopt, "[dorvcllcnt] ruleset revision cannot be parsed '+4'"},
        {TAG, prefix + " 4)", std::nullopt, "[dorvcllcnt] ruleset revision cannot be parsed ' 4'"},
        {TAG, prefix + "9223372036854775808)", std::nullopt,
         "[dorvcllcnt] ruleset revision cannot be parsed '9223372036854775808'"},
        {TAG, prefix + "5", std::nullopt,
         "[dorvcllcnt] ruleset tag does not contain expected prefix and suffix in "
         "'vulnerableFunctionDefinitionRevision(5'"},
        {TAG, "revision(5)", std::nullopt,
         "[dorvcllcnt] ruleset tag does not contain expected prefix and suffix in "
         "'revision(5)'"},
        {FILE_NAME, "vulnerablefunction-7", 7, nullptr},
        {FILE_NAME, "vulnerablefunction--7", -7, nullptr},
        {FILE_NAME, "vulnerablefunction-007", std::nullopt, nullptr},
        {FILE_NAME, "vulnerablefunction-+7", std::nullopt, nullptr},
        {FILE_NAME, "vulnerablefunction-", std::nullopt, nullptr},
        {FILE_NAME, "vulnerablefunction-7.old", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.rule == FILE_NAME) {
            std::int64_t revision = 0;
            const bool read = util.tryGetRevisionFromFileName(c.text, revision);
            EXPECT_EQ(read ? std::optional<std::int64_t>(revision) : std::nullopt, c.revision);
            continue;
        }
        // The store reads tags without a log; with one, the reason is told.
        EXPECT_EQ(agent::configuration::parseRulesetRevisionFromTag(c.text), c.revision);
        logtest::KeepingAgentLog log;
        EXPECT_EQ(agent::configuration::parseRulesetRevisionFromTag(c.text, &log), c.revision);
        const auto messages = log.messages();
        if (c.warning == nullptr) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1U);
            EXPECT_EQ(messages[0].text, c.warning);
            EXPECT_EQ(messages[0].level, util::Log::LEVEL_WARNING);
        }
    }

    // One key, for Java only, compared whole.
    const std::string key = JAVA_KEY;
    const std::vector<std::tuple<AgentType, std::string, bool>> keys = {
        {AgentType::JAVA, key, true},
        {AgentType::PYTHON, key, false},
        {AgentType::OS, key, false},
        {AgentType::JAVA, key + "x", false},
        {AgentType::JAVA, key.substr(0, key.size() - 1), false},
        {AgentType::JAVA, "", false},
    };
    for (const auto& [type, candidate, allowed] : keys) {
        EXPECT_EQ(agent::configuration::isRulesetKeyAllowed(type, candidate), allowed)
            << static_cast<int>(type) << " " << candidate;
    }
}

TEST_F(VulnerableFunctionRulesetsTest, StartUpTakesTheNewestJavaRulesetAndAlertsOnceAboutSeveral)
{
    // Only this user's or root's regular files with exact names count.
    writeRulesets(pgDirectory(), {3, 9, 5, 11});
    ASSERT_EQ(::chown((pgDirectory() + "/vulnerablefunction-11").c_str(), pathtest::kOtherUser,
                      pathtest::kOtherUser),
              0);
    pathtest::writeFile(pgDirectory() + "/vulnerablefunction-012", "");
    fs::create_directory(pgDirectory() + "/vulnerablefunction-13");
    fs::create_symlink(pgDirectory() + "/vulnerablefunction-3", pgDirectory() + "/vulnerablefunction-14");
    auto store = makeStore(AgentType::JAVA);
    store->initFromDisk(false);
    EXPECT_EQ(held(*store), (Revisions{{JAVA, 9}}));
    EXPECT_EQ(m_published, (std::vector<std::uint32_t>{States::VULNERABLE_FUNCTION_RULESETS}));
    EXPECT_EQ(m_alerts->names, (std::vector<std::string>{"vulnerableFunctionProblem:"}));
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: More than one vulnerable function ruleset found "
                    "for java. Number of found revisions: 3. Will only apply newest revision 9. "
                    "Sending support alert."),
              1U);
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: vulnerable function ruleset found for java "
                    "with revision 9."),
              1U);
    EXPECT_EQ(requested(*store), (Revisions{{JAVA, 9}}));

    struct Case {
        const char* name;
        AgentType type;
        bool sharedExists;
        std::vector<std::int64_t> files; // in the type's lookup directory
        std::optional<Revisions> expected; // nullopt: nothing loaded
    };
    const std::vector<Case> cases = {
        {"java, nothing on disk", AgentType::JAVA, false, {}, Revisions{{JAVA, -1}}},
        {"os agent, shared java directory", AgentType::OS, true, {4}, Revisions{{JAVA, 4}}},
        {"os agent without the shared directory", AgentType::OS, false, {6}, Revisions{{JAVA, 6}}},
        {"java agent beside a shared directory", AgentType::JAVA, true, {4}, std::nullopt},
        {"python agent", AgentType::PYTHON, false, {4}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pgDirectory());
        fs::remove_all(sharedDirectory());
        fs::create_directory(pgDirectory());
        if (c.sharedExists) {
            fs::create_directory(sharedDirectory());
            writeRulesets(sharedDirectory() + "/java", c.files);
        } else {
            writeRulesets(pgDirectory(), c.files);
        }
        m_published.clear();
        auto other = makeStore(c.type);
        other->initFromDisk(false);
        EXPECT_EQ(held(*other), c.expected.value_or(Revisions{}));
        EXPECT_EQ(m_published, (std::vector<std::uint32_t>{
                                   c.expected ? States::VULNERABLE_FUNCTION_RULESETS : 0U}));
    }
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: vulnerable function ruleset not found for "
                    "java, will report revision -1."),
              1U);
    EXPECT_EQ(m_alerts->names.size(), 1U);
}

TEST_F(VulnerableFunctionRulesetsTest, StoredRulesetReplacesOlderRevisionsAndIsReported)
{
    writeRulesets(pgDirectory(), {10, 11});
    auto store = makeStore(AgentType::JAVA);
    store->initFromDisk(false);
    ASSERT_EQ(held(*store), (Revisions{{JAVA, 11}}));

    // Two rule sets for Java: the first is taken, the second warned about.
    const std::string twelve = javaRuleset(12);
    EXPECT_EQ(apply(*store, {{JAVA, 12, twelve}, {JAVA, 13, javaRuleset(13)}}),
              States::VULNERABLE_FUNCTION_RULESETS);
    EXPECT_EQ(rulesetFiles(pgDirectory()), (std::vector<std::string>{"vulnerablefunction-12"}));
    EXPECT_EQ(pathtest::readFile(pgDirectory() + "/vulnerablefunction-12"), twelve);
    EXPECT_EQ(pathtest::modeOf(pgDirectory() + "/vulnerablefunction-12"), 0644);
    EXPECT_EQ(held(*store), (Revisions{{JAVA, 12}}));
    EXPECT_EQ(requested(*store), (Revisions{{JAVA, 12}}));
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: vulnerable function ruleset received multiple "
                    "entries for agent type java. (0 events discarded since last log)"),
              1U);
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: Updating vulnerable function ruleset for java "
                    "from revision 11 to 12 ("),
              1U);
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: vulnerable function ruleset saved to: " +
                    pgDirectory() + "/vulnerablefunction-12"),
              1U);
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: vulnerable function ruleset remove file: " +
                    pgDirectory() + "/vulnerablefunction-10."),
              1U);

    // The OS agent keeps them in the shared directory's "java" folder, made when missing; an
    // agent of another type on that host leaves them alone.
    fs::create_directory(sharedDirectory());
    auto os = makeStore(AgentType::OS);
    os->initFromDisk(false);
    ASSERT_EQ(held(*os), (Revisions{{JAVA, -1}}));
    EXPECT_EQ(apply(*os, {{JAVA, 12, twelve}}), States::VULNERABLE_FUNCTION_RULESETS);
    EXPECT_EQ(rulesetFiles(sharedDirectory() + "/java"),
              (std::vector<std::string>{"vulnerablefunction-12"}));

    auto special = makeStore(AgentType::PYTHON);
    hold(*special, {{PYTHON, -1}});
    EXPECT_EQ(apply(*special, {{PYTHON, 3, javaRuleset(3)}}), 0U);
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: special agent can only write into the pgi "
                    "folder, but shared folder is available. (0 events discarded since last "
                    "log)."),
              1U);
    EXPECT_EQ(held(*special), (Revisions{{PYTHON, -1}}));
    EXPECT_EQ(rulesetFiles(pgDirectory()), (std::vector<std::string>{"vulnerablefunction-12"}));
}

// g++ 12 at -O2 takes the engaged flag of an optional<string> in a partly built case table
// for uninitialised (a known false report of the compiler); the table is plainly built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(VulnerableFunctionRulesetsTest, RefusedRulesetsLeaveTheDiskAndAreNotReportedAgain)
{
    struct Case {
        const char* name;
        AgentType type;
        Entry entry;
        std::string warning;
    };
    const std::string note = "(0 events discarded since last log)";
    const std::string unable = "[dorvcllcnt] ConfigFromServer: Unable to store vulnerable function "
                               "ruleset (";
    const std::vector<Case> cases = {
        {"java key for python", AgentType::PYTHON, {PYTHON, 12, javaRuleset(12)},
         unable + "ruleset key is not allowlisted for agent type python: " + JAVA_KEY + "). " +
             note},
        {"revision of the tag differs", AgentType::JAVA, {JAVA, 42, javaRuleset(43)},
         unable + "ruleset revision does not match. dorv vulnerableFunctionDefinitionRevision(43) "
                  "callcounter != 42). " + note},
        {"no tag", AgentType::JAVA, {JAVA, 42, ruleset(JAVA_KEY, std::nullopt)},
         unable + "tag not found). " + note},
        {"not a rule set", AgentType::JAVA, {JAVA, 42, std::string("\xff\xff\xff")},
         unable + "Failed to parse). " + note},
        {"empty definition", AgentType::JAVA, {JAVA, 42, std::string()},
         "[dorvcllcnt] ConfigFromServer: vulnerable function ruleset received is empty for agent "
         "type java. has_revision: 1; has_definition: 1; definition.len: 0; " + note},
        {"no definition", AgentType::JAVA, {JAVA, 42, std::nullopt},
         "[dorvcllcnt] ConfigFromServer: vulnerable function ruleset received is empty for agent "
         "type java. has_revision: 1; has_definition: 0; " + note},
        {"type not asked for", AgentType::JAVA, {PYTHON, 42, javaRuleset(42)},
         "[dorvcllcnt] ConfigFromServer: vulnerable function ruleset received not requested entry "
         "for agent type python. " + note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        auto store = makeStore(c.type);
        const std::int32_t own = static_cast<std::int32_t>(c.type);
        hold(*store, {{own, -1}});
        EXPECT_EQ(apply(*store, {c.entry}), 0U);
        EXPECT_EQ(count(c.warning), 1U);
        EXPECT_TRUE(rulesetFiles(pgDirectory()).empty());
        // The type the server answered for is not asked about again.
        const Revisions left = own == *c.entry.agentType ? Revisions{} : Revisions{{own, -1}};
        EXPECT_EQ(held(*store), left);
        EXPECT_EQ(requested(*store), left);
        EXPECT_FALSE(store->updatesDisabled());
    }

    // Debug off: none of those lines, but the store's info lines still.
    m_runtime.setBoolean("debugLogVulnerableFunctionRulesetUpdateNative", false, 1, false);
    m_log->clear();
    auto quiet = makeStore(AgentType::JAVA);
    hold(*quiet, {{JAVA, -1}});
    apply(*quiet, {{JAVA, 42, javaRuleset(43)}, {JAVA, 44, javaRuleset(44)}, {PYTHON, 1, "x"}});
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: Updating vulnerable function ruleset for java "
                    "from revision -1 to 42 ("),
              1U);
    EXPECT_EQ(count("Unable to store"), 0U);
    EXPECT_EQ(count("multiple entries"), 0U);
    EXPECT_EQ(count("not requested"), 0U);
}
#pragma GCC diagnostic pop

TEST_F(VulnerableFunctionRulesetsTest, CorruptEntriesOrAFailedStoreStopTheUpdatesUntilRestart)
{
    auto store = makeStore(AgentType::JAVA);
    store->initFromDisk(false);
    ASSERT_EQ(requested(*store), (Revisions{{JAVA, -1}}));
    // Two corrupt entries (no revision record; no agent type): one warning. The good one is
    // still stored, but nothing is reported any more.
    Entry noRecord{JAVA, 5, javaRuleset(5)};
    noRecord.withRevisionRecord = false;
    EXPECT_EQ(apply(*store, {noRecord, {std::nullopt, 5, javaRuleset(5)}, {JAVA, 7, javaRuleset(7)}}),
              States::VULNERABLE_FUNCTION_RULESETS);
    EXPECT_TRUE(store->updatesDisabled());
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: found corrupted vulnerable function definition "
                    "message."),
              1U);
    EXPECT_EQ(held(*store), (Revisions{{JAVA, 7}}));
    EXPECT_EQ(requested(*store), Revisions{});

    // A lookup directory others may write: nothing is stored, and the updates stop.
    fs::remove_all(pgDirectory());
    pathtest::makeDirectoryWithMode(pgDirectory(), 0777);
    m_log->clear();
    auto open = makeStore(AgentType::JAVA);
    hold(*open, {{JAVA, -1}});
    EXPECT_EQ(apply(*open, {{JAVA, 7, javaRuleset(7)}}), 0U);
    EXPECT_TRUE(rulesetFiles(pgDirectory()).empty());
    EXPECT_TRUE(open->updatesDisabled());
    EXPECT_EQ(count("[dorvcllcnt] ConfigFromServer: Disabling vulnerable function ruleset "
                    "updates(stopping to requesting them) until next agent start due to an "
                    "exception during storing the ruleset."),
              1U);
    EXPECT_EQ(count("ConfigFromServer: Exception when trying to store vulnerable function ruleset "
                    "(will have to refetch on next agent start) for agentType java and revision "
                    "7. Exception: untrusted directory: "),
              1U);

    // Without automatic updates a response stores nothing.
    fs::permissions(pgDirectory(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    m_runtime.setBoolean("optionVulnerableFunctionAutoUpdateNative", false, 1, false);
    auto manual = makeStore(AgentType::JAVA);
    hold(*manual, {{JAVA, -1}});
    EXPECT_EQ(apply(*manual, {{JAVA, 7, javaRuleset(7)}}), 0U);
    EXPECT_TRUE(rulesetFiles(pgDirectory()).empty());
    EXPECT_EQ(requested(*manual), Revisions{});
}

TEST_F(VulnerableFunctionRulesetsTest, AlertsStopAtTheirLimit)
{
    m_runtime.setInteger("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 2, 1, false);
    writeRulesets(pgDirectory(), {1, 2});
    auto store = makeStore(AgentType::JAVA);
    for (int i = 0; i < 4; ++i) {
        store->initFromDisk(false);
        // The alert's own lines go through the kind's keyed log, one in 6 hours.
        m_now += i == 1 ? 6LL * 3600 * 1000 * 1000 * 1000 : 1;
    }
    EXPECT_EQ(m_alerts->names.size(), 2U);
    EXPECT_EQ(count("Will only apply newest revision 2. Sending support alert."), 2U);
    EXPECT_EQ(count("Will only apply newest revision 2. Not sending support alert (limit of 2 "
                    "reached)."),
              1U);
}

} // namespace vulnerablefunctionrulesetstest
