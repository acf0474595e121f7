// The component side of the software-component inventory: cleaning, identifiers, the bounded
// store and the failures of a report.

#include "SoftwareComponentTestSupport.h"

#include <agent/dorv/softwarecomponent/SoftwareComponentEvidenceTexts.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace softwarecomponenttest {

namespace {

using Evidences = sc::SoftwareComponentEvidences;

/// The identifier the manager stored for a single report, or none.
std::optional<std::uint64_t> storedIdentifier(const sc::SoftwareComponentManager& manager)
{
    const std::vector<std::uint64_t> identifiers = manager.getStore().getIdentifiers();
    if (identifiers.size() != 1) {
        return std::nullopt;
    }
    return identifiers.front();
}

class ScriptedDigest final : public sc::SoftwareComponentDigest {
public:
    enum class Mode { FAIL, THROW, OUT_OF_MEMORY };
    explicit ScriptedDigest(Mode mode) : m_mode(mode) {}

    std::pair<bool, std::uint64_t> computeIdentifier(const Evidences&, std::uint32_t) const override
    {
        switch (m_mode) {
        case Mode::FAIL:
            return {false, 0};
        case Mode::THROW:
            throw std::runtime_error("digest broke");
        case Mode::OUT_OF_MEMORY:
            throw std::bad_alloc();
        }
        return {false, 0};
    }

private:
    Mode m_mode;
};

} // namespace

using SoftwareComponentManagerTest = SoftwareComponentFixture;

TEST_F(SoftwareComponentManagerTest, EquivalentReportsAreOneComponent)
{
    const Evidences baseline{requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0.2")};
    struct Case {
        const char* name;
        Evidences evidences;
    };
    const std::vector<Case> cases{
        {"other order", {requiredEvidence(6001, "3.0.2"), requiredEvidence(6000, "flask")}},
        {"repeated evidence",
         {requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0.2"),
          optionalEvidence(6000, "flask")}},
        {"control characters",
         {requiredEvidence(6000, "fl\x01"
                                 "ask\n"),
          requiredEvidence(6001, "3.0.2\x7f")}},
        {"C1 control character",
         {requiredEvidence(6000, "fla\xc2\x85sk"), requiredEvidence(6001, "3.0.2")}},
        {"invalid UTF-8 dropped",
         {requiredEvidence(6000, "fl\xff"
                                 "ask"),
          requiredEvidence(6001, "3.0\xc3.2")}},
        // A lone surrogate would not be valid UTF-8 in the message: it goes as well.
        {"unpaired surrogate dropped",
         {requiredEvidence(6000, "fl\xed\xa0\x80"
                                 "ask"),
          requiredEvidence(6001, "3.0.2")}},
        {"invalid optional evidence dropped",
         {requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0.2"),
          optionalEvidence(7, "   ")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        manager->addSoftwareComponent("flask", c.evidences, "");
        EXPECT_EQ(storedIdentifier(*manager), identifierOf(baseline));
    }
}

TEST_F(SoftwareComponentManagerTest, IdentifierDependsOnSourcesValuesAndTheirSplit)
{
    const std::uint64_t baseline =
        identifierOf({requiredEvidence(6000, "ab"), requiredEvidence(6001, "c")});
    for (const Evidences& other : std::vector<Evidences>{
             {requiredEvidence(6000, "a"), requiredEvidence(6001, "bc")},
             {requiredEvidence(6000, "ab"), requiredEvidence(6002, "c")},
             {requiredEvidence(6000, "ab")},
             {requiredEvidence(6000, "ab"), requiredEvidence(6001, "c"),
              requiredEvidence(6001, "d")},
         }) {
        EXPECT_NE(identifierOf(other), baseline);
    }
    EXPECT_EQ(sc::SoftwareComponentDigest().computeIdentifier({}, sc::kSoftwareComponentIdSeed),
              std::make_pair(false, std::uint64_t{0}));
    // The seed takes part: another seed is another identifier.
    EXPECT_NE(sc::SoftwareComponentDigest()
                  .computeIdentifier({requiredEvidence(6000, "ab"), requiredEvidence(6001, "c")}, 1)
                  .second,
              baseline);
}

TEST_F(SoftwareComponentManagerTest, ValueRulesDecideWhetherAComponentIsKept)
{
    const std::string limit(sc::MAX_EVIDENCE_VALUE_BYTES, 'v');
    struct Case {
        const char* name;
        Evidences evidences;
        bool stored;
    };
    const std::vector<Case> cases{
        {"1024 bytes", {requiredEvidence(6000, "n"), requiredEvidence(6001, limit)}, true},
        {"1025 bytes, required",
         {requiredEvidence(6000, "n"), requiredEvidence(6001, limit + "v")},
         false},
        {"1025 bytes, optional",
         {requiredEvidence(6000, "n"), optionalEvidence(6001, limit + "v")},
         true},
        {"1024 bytes after a control character goes",
         {requiredEvidence(6000, "n"), requiredEvidence(6001, limit + "\t")},
         true},
        {"blanks only, required",
         {requiredEvidence(6000, "n"), requiredEvidence(6001, "   ")},
         false},
        {"control characters only, required",
         {requiredEvidence(6000, "n"), requiredEvidence(6001, "\r\n")},
         false},
        {"empty, required", {requiredEvidence(6000, "n"), requiredEvidence(6001, "")}, false},
        {"only optional invalid ones",
         {optionalEvidence(6000, ""), optionalEvidence(6001, " ")},
         false},
        {"blank inside", {requiredEvidence(6000, " n "), requiredEvidence(6001, "1 0")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        manager->addSoftwareComponent("n", c.evidences, "");
        EXPECT_EQ(manager->getStore().size(), c.stored ? 1U : 0U);
    }

    // The optional evidence that was too long is not part of the identity.
    make();
    manager->addSoftwareComponent(
        "n", {requiredEvidence(6000, "n"), optionalEvidence(6001, limit + "v")}, "");
    EXPECT_EQ(storedIdentifier(*manager), identifierOf({requiredEvidence(6000, "n")}));
}

TEST_F(SoftwareComponentManagerTest, IgnoredAndExtractedComponentsAreLoggedOnlyWithDebugLogging)
{
    make();
    manager->addSoftwareComponent("bad", {requiredEvidence(6000, "  ")}, "/site");
    addPackage("flask", "3.0.2", "/site");
    EXPECT_TRUE(log.lines().empty());

    config->debug = true;
    manager->addSoftwareComponent("bad", {requiredEvidence(6000, "  ")}, "/site");
    addPackage("requests", "2.31", "/site");
    manager->addSoftwareComponent("empty", {}, "/site");
    const std::uint64_t id =
        identifierOf({requiredEvidence(6000, "requests"), requiredEvidence(6001, "2.31")});
    const std::vector<logtest::RecordingLog::Line> expected{
        {"[dorv      ] Ignored an invalid software component with evidences: 'Evidence info: "
         "{6000 = '  ' (byte count:2)}', message: 'bad', Location: /site",
         util::Log::LEVEL_DEBUG},
        {"[dorv      ] Extracted software component: 'requests', id: " + std::to_string(id) +
             ", Location: /site",
         util::Log::LEVEL_DEBUG},
        {"[dorv      ] Evidence info: {6000 = 'requests' (byte count:8)}, {6001 = '2.31' (byte "
         "count:4)}",
         util::Log::LEVEL_DEBUG},
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(SoftwareComponentManagerTest, FullStoreRefusesNewComponentsAndSaysSoOnce)
{
    make(3);
    for (int i = 0; i < 6; ++i) {
        addPackage("pkg" + std::to_string(i), "1.0");
    }
    config->debug = true;
    addPackage("late", "1.0");
    EXPECT_EQ(manager->getStore().size(), 3U);
    EXPECT_EQ(linesContaining("Software component store size limit reached"), 1U);
    EXPECT_TRUE(log.contains("[dorv      ] Software component store size limit reached. Skipping "
                             "new software components from now on.",
                             util::Log::LEVEL_INFO));
    const std::uint64_t late =
        identifierOf({requiredEvidence(6000, "late"), requiredEvidence(6001, "1.0")});
    EXPECT_TRUE(log.contains("[dorv      ] Ignored software component: '" + std::to_string(late) +
                                 "' Evidence info: {6000 = 'late' (byte count:4)}, {6001 = '1.0' "
                                 "(byte count:3)}",
                             util::Log::LEVEL_DEBUG));
    // A known component is still known.
    addPackage("pkg0", "1.0", "/elsewhere");
    EXPECT_EQ(linesContaining("size limit"), 1U);

    // The 4097th of this agent's store is refused.
    make(4096);
    for (int i = 0; i < 4097; ++i) {
        addPackage("p" + std::to_string(i), "1");
    }
    EXPECT_EQ(manager->getStore().size(), 4096U);
}

TEST_F(SoftwareComponentManagerTest, LocationsFollowTheStoreBoundAndTheSwitch)
{
    config->debug = true;
    // No further locations: a second report adds nothing and writes no update line.
    make(4096, 0);
    addPackage("flask", "3.0", "/a");
    const std::uint64_t id =
        identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")});
    addPackage("flask", "3.0", "/b");
    EXPECT_EQ(manager->getStore().find(id)->locations, sc::SoftwareComponentLocations{"/a"});
    EXPECT_EQ(linesContaining("Software component update"), 0U);

    // Room for more: the location is added, the change flag set, the update line written.
    make(4096, 2);
    addPackage("flask", "3.0", "/a");
    EXPECT_NE(adHoc(), nullptr);
    EXPECT_FALSE(manager->getStore().hasChanges());
    addPackage("flask", "3.0", "/b");
    addPackage("flask", "3.0", "/b");
    EXPECT_EQ(manager->getStore().find(id)->locations,
              (sc::SoftwareComponentLocations{"/a", "/b"}));
    EXPECT_TRUE(manager->getStore().hasChanges());
    EXPECT_TRUE(log.contains("[dorv      ] Software component update: 'flask', id: " +
                                 std::to_string(id) + ", Location: /b",
                             util::Log::LEVEL_DEBUG));
    EXPECT_EQ(linesContaining("Software component update"), 1U);
    addPackage("flask", "3.0", "/c");
    EXPECT_EQ(manager->getStore().find(id)->locations.size(), 2U);

    // Switched off: new components are stored without locations, known ones get none.
    config->locations = false;
    make(4096, 2);
    addPackage("flask", "3.0", "/a");
    addPackage("flask", "3.0", "/b");
    EXPECT_TRUE(manager->getStore().find(id)->locations.empty());
}

TEST_F(SoftwareComponentManagerTest, DigestFailuresAreLoggedAndAlerted)
{
    make(4096, 0, std::make_shared<ScriptedDigest>(ScriptedDigest::Mode::FAIL));
    addPackage("flask", "3.0", "/a");
    EXPECT_TRUE(log.contains("[dorv      ] Failed to compute software component id for evidences: "
                             "'Evidence info: {6000 = 'flask' (byte count:5)}, {6001 = '3.0' "
                             "(byte count:3)}', message: 'flask', Location: /a",
                             util::Log::LEVEL_WARNING));
    ASSERT_EQ(submitter->alerts().size(), 1U);
    EXPECT_EQ(submitter->alerts()[0].source, "SoftwareComponentManager");
    EXPECT_EQ(submitter->alerts()[0].message,
              "Failed to compute software component id. Message: 'flask'");
    EXPECT_TRUE(submitter->alerts()[0].attributes.empty());

    make(4096, 0, std::make_shared<ScriptedDigest>(ScriptedDigest::Mode::OUT_OF_MEMORY));
    addPackage("flask", "3.0");
    EXPECT_EQ(linesContaining("message: 'flask' due to: 'std::bad_alloc'"), 1U);
    EXPECT_EQ(submitter->alerts().size(), 1U) << "running out of memory sends no alert";

    make(4096, 0, std::make_shared<ScriptedDigest>(ScriptedDigest::Mode::THROW));
    manager->addSoftwareComponent(
        "flask", {requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0\x01")}, "/site");
    EXPECT_TRUE(log.contains("[dorv      ] Error while reporting software component: digest broke",
                             util::Log::LEVEL_WARNING));
    ASSERT_EQ(submitter->alerts().size(), 2U);
    const KeepingSubmitter::Alert alert = submitter->alerts()[1];
    EXPECT_EQ(alert.message, "Error while reporting software component: digest broke");
    const sc::SoftwareComponentSupportAlertSubmitter::Attributes expected{
        {"message", "flask"},
        {"location", "Location: /site"},
        {"numberOfSoftwareComponentEvidences", "2"},
        // The evidences as reported, not as cleaned.
        {"softwareComponentEvidences",
         "Evidence info: {6000 = 'flask' (byte count:5)}, {6001 = '3.0\x01' (byte count:4)}"}};
    EXPECT_EQ(alert.attributes, expected);
    EXPECT_TRUE(manager->getStore().size() == 0U);
}

TEST_F(SoftwareComponentManagerTest, ConstructionNeedsALogAndTheServerProtocol)
{
    EXPECT_THROW(sc::SoftwareComponentManager(
                     PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON,
                     std::make_shared<sc::SoftwareComponentDigest>(),
                     std::make_unique<sc::SoftwareComponentStoreImpl>(1, 0),
                     std::make_unique<sc::SoftwareComponentMessageDispatcherImpl>(&agent), nullptr,
                     config, submitter, nullptr),
                 util::IllegalArgumentException);
    // Without a periodic centre the registration fails, and with it the construction.
    auto noCenter = [this] {
        agent.center = nullptr;
        return std::make_unique<sc::SoftwareComponentManager>(
            PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON,
            std::make_shared<sc::SoftwareComponentDigest>(),
            std::make_unique<sc::SoftwareComponentStoreImpl>(1, 0),
            std::make_unique<sc::SoftwareComponentMessageDispatcherImpl>(&agent), &log, config,
            submitter, nullptr);
    };
    EXPECT_THROW(noCenter(), util::IllegalStateException);
    agent.protocol = false;
    EXPECT_THROW(sc::SoftwareComponentMessageDispatcherImpl{&agent}, util::AssertionErrorException);
    EXPECT_EQ(
        linesContaining("agent::dorv::softwarecomponent::SoftwareComponentMessageDispatcherImpl::"
                        "SoftwareComponentMessageDispatcherImpl(gsl::not_null<agent::"
                        "IAgentModule*>)"),
        1U);
}

TEST_F(SoftwareComponentManagerTest, ConcurrentReportsAndInventoriesKeepEveryComponent)
{
    make();
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 150;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        agent::communication::MessageAllocator own(1 << 22);
        while (!stop.load()) {
            (void)runInventory(AD_HOC_TASK, own);
            (void)runInventory(PERIODIC_TASK, own);
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < THREADS; ++t) {
        reporters.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Every component twice, from two threads, with different locations.
                const std::string name = "pkg" + std::to_string((t / 2) * PER_THREAD + i);
                addPackage(name, "1.0", "/site" + std::to_string(t));
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    stop = true;
    sender.join();
    EXPECT_EQ(manager->getStore().size(), static_cast<std::size_t>(THREADS / 2 * PER_THREAD));
    for (const auto& entry : manager->getStore()) {
        EXPECT_EQ(entry.second.locations.size(), 1U);
    }
    const Inventory all = periodic();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->n_components, static_cast<std::size_t>(THREADS / 2 * PER_THREAD));
}

TEST(SoftwareComponentEvidenceTextsTest, TextsOfEvidencesAndLocations)
{
    EXPECT_EQ(sc::formatEvidenceInfo({}), "Evidence info: ");
    EXPECT_EQ(sc::formatEvidenceInfo({{-3, "x\xc3\xa4", false}}),
              "Evidence info: {-3 = 'x\xc3\xa4' (byte count:3)}");
    EXPECT_EQ(sc::formatLocationSuffix(", ", ""), "");
    EXPECT_EQ(sc::formatLocationSuffix("", "/a"), "Location: /a");

    // Sorted by signed source, then bytes; the first of equal ones stays.
    sc::SoftwareComponentEvidences evidences{
        {5, "b", true}, {-1, "z", false}, {5, "\xc3\xa4", false}, {5, "b", false}, {5, "a", true}};
    sc::sortAndReduceEvidences(evidences);
    const sc::SoftwareComponentEvidences expected{
        {-1, "z", false}, {5, "a", true}, {5, "b", true}, {5, "\xc3\xa4", false}};
    EXPECT_EQ(evidences, expected);
}

} // namespace softwarecomponenttest
