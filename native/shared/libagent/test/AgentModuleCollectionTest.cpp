#include <agent/detail/AgentModuleCollection.h>

#include <util/IllegalArgumentException.h>

#include <LogTestSupport.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Named (not anonymous) so that the modules' type names are known texts.
namespace agentmoduletest {

enum class Failure { none, standard, other };

/// Records its calls in a shared journal and fails on request.
class JournalModule : public agent::module::Module {
public:
    JournalModule(std::string tag, std::vector<std::string>& journal, Failure initFailure = {},
                  Failure shutdownFailure = {})
        : m_tag(std::move(tag)), m_journal(journal), m_initFailure(initFailure),
          m_shutdownFailure(shutdownFailure)
    {
    }

    void init(agent::IAgentModule* /*agent*/) override { record("init", m_initFailure); }
    void shutdown(agent::IAgentModule* /*agent*/) override
    {
        record("shutdown", m_shutdownFailure);
    }

private:
    void record(const char* step, Failure failure)
    {
        m_journal.push_back(std::string(step) + " " + m_tag);
        if (failure == Failure::standard) {
            throw std::runtime_error(m_tag + " failed");
        }
        if (failure == Failure::other) {
            throw 7;
        }
    }

    std::string m_tag;
    std::vector<std::string>& m_journal;
    Failure m_initFailure;
    Failure m_shutdownFailure;
};

class OtherModule final : public JournalModule {
public:
    using JournalModule::JournalModule;
};

class NamelessModule final : public JournalModule {
public:
    using JournalModule::JournalModule;
    std::string getName() const override { throw std::runtime_error("no name"); }
};

/// Counts shutdown requests; safe to call from any thread.
class CountingModule final : public agent::module::Module {
public:
    void init(agent::IAgentModule* /*agent*/) override {}
    void onShutdownRequested(agent::IAgentModule* /*agent*/) override
    {
        requests.fetch_add(1, std::memory_order_relaxed);
        throw std::runtime_error("dropped silently");
    }
    std::atomic<int> requests{0};
};

} // namespace agentmoduletest

namespace {

using agent::detail::AgentModuleCollection;
using agentmoduletest::CountingModule;
using agentmoduletest::Failure;
using agentmoduletest::JournalModule;
using agentmoduletest::NamelessModule;
using agentmoduletest::OtherModule;

constexpr const char* kInit = "agent::detail::AgentModuleCollection::init";
constexpr const char* kShutdown = "agent::detail::AgentModuleCollection::shutdown";

TEST(AgentModuleCollectionTest, AFailingModuleIsLoggedAndTheOthersStillRun)
{
    auto log = std::make_shared<logtest::RecordingLog>();
    std::vector<std::string> journal;
    AgentModuleCollection modules(log);
    modules.add(std::make_shared<JournalModule>("a", journal));
    modules.add(std::make_shared<OtherModule>("b", journal, Failure::standard, Failure::other));
    modules.add(std::make_shared<NamelessModule>("c", journal, Failure::other, Failure::standard));
    modules.add(std::make_shared<JournalModule>("d", journal));

    modules.init(nullptr);
    modules.shutdown(nullptr, false);

    EXPECT_EQ((std::vector<std::string>{"init a", "init b", "init c", "init d", "shutdown a",
                                        "shutdown b", "shutdown c", "shutdown d"}),
              journal);
    const std::string other = "agentmoduletest::OtherModule";
    EXPECT_EQ(
        (std::vector<logtest::RecordingLog::Line>{
            {std::string(kInit) + ": Exception initializing module " + other + ": b failed",
             util::Log::LEVEL_SEVERE},
            {std::string(kInit) + ": Unknown exception initializing module ???.",
             util::Log::LEVEL_SEVERE},
            {std::string(kShutdown) + ": Unknown exception shutting down module " + other + ".",
             util::Log::LEVEL_WARNING},
            {std::string(kShutdown) + ": Exception shutting down module ???: c failed",
             util::Log::LEVEL_WARNING},
        }),
        log->lines());
    EXPECT_EQ(4u, modules.snapshot()->size());
}

TEST(AgentModuleCollectionTest, StepLogNamesEachModuleInTheOrderOfAddition)
{
    auto log = std::make_shared<logtest::RecordingLog>();
    std::vector<std::string> journal;
    AgentModuleCollection modules(log);
    modules.add(std::make_shared<OtherModule>("x", journal));
    modules.add(std::make_shared<JournalModule>("y", journal));

    modules.shutdown(nullptr, false);
    EXPECT_TRUE(log->lines().empty());

    modules.shutdown(nullptr, true);
    EXPECT_EQ(
        (std::vector<logtest::RecordingLog::Line>{
            {std::string(kShutdown) + ": Shutting down module agentmoduletest::OtherModule...",
             util::Log::LEVEL_DEBUG},
            {std::string(kShutdown) + ": Shutting down module agentmoduletest::JournalModule...",
             util::Log::LEVEL_DEBUG},
        }),
        log->lines());
}

TEST(AgentModuleCollectionTest, NullModuleIsRefusedAndLeavesTheListAsItWas)
{
    std::vector<std::string> journal;
    AgentModuleCollection modules(std::make_shared<logtest::RecordingLog>());
    modules.add(std::make_shared<JournalModule>("a", journal));
    try {
        modules.add(nullptr);
        FAIL() << "a null module was accepted";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ("module != nullptr", e.getMessage());
    }
    EXPECT_EQ(1u, modules.snapshot()->size());
}

TEST(AgentModuleCollectionTest, ModuleNamesComeFromTheDynamicType)
{
    std::vector<std::string> journal;
    EXPECT_EQ("agentmoduletest::OtherModule", OtherModule("o", journal).getName());
    struct Case {
        const char* raw;
        const char* name;
    };
    const Case cases[] = {
        {"N5agent6module6ModuleE", "agent::module::Module"},
        {"*N5agent6module6ModuleE", "agent::module::Module"},
        {"not a type name!", "not a type name!"},
        {"*not a type name!", "not a type name!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, agent::module::Module::typeName(c.raw)) << c.raw;
    }
}

TEST(AgentModuleCollectionTest, ClearDropsTheModulesButASnapshotKeepsThemAlive)
{
    AgentModuleCollection modules(std::make_shared<logtest::RecordingLog>());
    auto module = std::make_shared<CountingModule>();
    const std::weak_ptr<CountingModule> watch = module;
    modules.add(module);
    module.reset();

    const auto snapshot = modules.snapshot();
    modules.clear();
    EXPECT_TRUE(modules.snapshot()->empty());
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(1u, snapshot->size());
    modules.notifyShutdownRequested(nullptr);
    EXPECT_EQ(0, watch.lock()->requests.load());
}

// Walking the list while other threads replace and free it must never touch a freed list or
// module (AddressSanitizer and ThreadSanitizer builds both run this).
TEST(AgentModuleCollectionTest, ShutdownRequestWhileModulesAreAddedAndCleared)
{
    AgentModuleCollection modules(std::make_shared<logtest::RecordingLog>());
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::thread walker([&] {
        while (!stop.load()) {
            modules.notifyShutdownRequested(nullptr);
            walks.fetch_add(1);
        }
    });
    std::thread changer([&] {
        // On a busy machine the walker may start late: let it begin before the changes do.
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return walks.load() != 0; }, "the walker's first walk"));
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < 5; ++i) {
                modules.add(std::make_shared<CountingModule>());
            }
            modules.clear();
        }
        stop.store(true);
    });
    testsupport::joinWithin(changer, "the changer's 300 rounds");
    testsupport::joinWithin(walker, "the walker to stop");
    EXPECT_GT(walks.load(), 0);
    EXPECT_TRUE(modules.snapshot()->empty());
}

} // namespace
