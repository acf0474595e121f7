/*
 * Checks how an agent's flags combine into one state number, for the in-process DefaultAgentState
 * and for SharedAgentState, which works on a named shared memory segment. One table of flag words
 * runs against both through IAgentState. Other tests change flags from several threads at once,
 * and from a forked child that opens the segment by name while the parent keeps its own view. The
 * last two check the segment itself: finding a zeroed object by name, removal, and a request too
 * big for it.
 */
#include <agent/DefaultAgentState.h>
#include <agent/multiprocess/SharedAgentState.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <ScratchSegment.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::IAgentState;
using agent::multiprocess::SharedAgentState;
using agent::multiprocess::SharedMemoryManager;

using testsupport::ScratchSegment;

/// Sets exactly the flags of a word through the setters.
void setWord(IAgentState& state, std::uint32_t word)
{
    state.setActive((word & IAgentState::FLAG_ACTIVE) != 0);
    state.setDeactivated((word & IAgentState::FLAG_DEACTIVATED) != 0);
    state.setUninstalled((word & IAgentState::FLAG_UNINSTALLED) != 0);
    state.setDisabled((word & IAgentState::FLAG_DISABLED) != 0);
    state.setHostIdChanged((word & IAgentState::FLAG_HOST_ID_CHANGED) != 0);
}

void expectDerivedStates(IAgentState& state)
{
    struct Case {
        std::uint32_t word;
        std::int32_t state;
    };
    // The flags rank: uninstalled (4) gives 3, else deactivated (2) or host id changed (16) gives
    // 2, else disabled (8) or not active gives 1, else 0. So 27 = 16 + 8 + 2 + 1 gives 2, and
    // adding 4 makes 31, which gives 3.
    const Case cases[] = {
        {1, 0}, {9, 1}, {17, 2}, {5, 3}, {0, 1},  {3, 2},
        {8, 1}, {2, 2}, {16, 2}, {4, 3}, {31, 3}, {27, 2},
    };
    for (const auto& c : cases) {
        setWord(state, c.word);
        EXPECT_EQ(c.state, state.getState()) << "word " << c.word;
        EXPECT_EQ((c.word & 1) != 0, state.getActive()) << "word " << c.word;
        EXPECT_EQ((c.word & 2) != 0, state.getDeactivated()) << "word " << c.word;
        EXPECT_EQ((c.word & 4) != 0, state.getUninstalled()) << "word " << c.word;
        EXPECT_EQ((c.word & 8) != 0, state.getDisabled()) << "word " << c.word;
        EXPECT_EQ((c.word & 16) != 0, state.getHostIdChanged()) << "word " << c.word;
    }
    // Setting twice and clearing once must end cleared, because the flag is not a count of
    // requests. With active alone left, the state is back to 0.
    setWord(state, 1);
    state.setDeactivated(true);
    state.setDeactivated(true);
    state.setDeactivated(false);
    EXPECT_FALSE(state.getDeactivated());
    EXPECT_EQ(0, state.getState());
}

TEST(AgentStateTest, DerivesTheStateFromTheFlagsInProcessAndShared)
{
    agent::DefaultAgentState local;
    EXPECT_TRUE(local.getActive());
    EXPECT_EQ(0, local.getState());
    expectDerivedStates(local);

    ScratchSegment segment;
    SharedAgentState shared(*segment.memory);
    expectDerivedStates(shared);
}

// Each thread toggles its own flag. A setter that wrote back a stale view of the other flags would
// undo another thread's final true, or bring back the active flag cleared at the start.
TEST(AgentStateTest, ConcurrentChangesOfDifferentFlagsAreNeverLost)
{
    agent::DefaultAgentState state;
    state.setActive(false);
    const std::vector<std::function<void(bool)>> setters = {
        [&](bool v) { state.setDeactivated(v); }, [&](bool v) { state.setUninstalled(v); },
        [&](bool v) { state.setDisabled(v); }, [&](bool v) { state.setHostIdChanged(v); }};
    std::vector<std::thread> threads;
    for (const auto& set : setters) {
        // The capture refers to the element inside setters, which outlives the threads because
        // they are joined below.
        threads.emplace_back([&set] {
            for (int i = 0; i < 20000; ++i) {
                set(i % 2 == 0);
            }
            set(true);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(state.getDeactivated());
    EXPECT_TRUE(state.getUninstalled());
    EXPECT_TRUE(state.getDisabled());
    EXPECT_TRUE(state.getHostIdChanged());
    EXPECT_FALSE(state.getActive());
}

TEST(AgentStateTest, SharedWordIsOneForEveryProcessOfTheGroup)
{
    ScratchSegment segment;
    SharedAgentState parent(*segment.memory);
    parent.setDisabled(true);
    parent.setHostIdChanged(false);

    // The child reports through its exit code: 0 when it saw the parent's change, 1 when the
    // deadline passed or the state was wrong, 2 on an exception. It leaves by _exit, so it does
    // not run the exit handlers inherited from the test process.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The child finds the object by name in its own view of the segment. Building the
        // state marks the agent active and clears disabled, but keeps the shared host-id flag.
        int code = 1;
        try {
            SharedMemoryManager memory(segment.name, 64 * 1024);
            SharedAgentState state(memory);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!state.getHostIdChanged() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (state.getHostIdChanged() && state.getState() == 2) {
                state.setDeactivated(true);
                code = 0;
            }
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    // Set after the fork, so the child can learn of it through the segment but not through its
    // copy of the parent's memory.
    parent.setHostIdChanged(true);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(parent.getDeactivated());
    // The parent set disabled before the fork; it reads false here because the child's
    // construction cleared it in the shared word.
    EXPECT_FALSE(parent.getDisabled());
    EXPECT_TRUE(parent.getActive());
    EXPECT_EQ(2, parent.getState());
}

TEST(AgentStateTest, SegmentFindsTheSameZeroedObjectByNameAndCanBeRemoved)
{
    ScratchSegment segment;
    struct Record {
        std::uint64_t a;
        std::uint32_t b;
    };
    Record* first = segment.memory->findOrConstruct<Record>("Record");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->a);
    EXPECT_EQ(0u, first->b);
    first->a = 42;

    SharedMemoryManager again(segment.name, 64 * 1024);
    Record* second = again.findOrConstruct<Record>("Record");
    EXPECT_EQ(42u, second->a);
    // Two views of one segment in the same process map it at different addresses, so the 42
    // arrives through shared memory and not through an equal pointer.
    EXPECT_NE(static_cast<void*>(first), static_cast<void*>(second));

    EXPECT_TRUE(SharedMemoryManager::removeSegment(segment.name));
    // The name is gone after the first removal, so the second finds nothing and returns false.
    EXPECT_FALSE(SharedMemoryManager::removeSegment(segment.name));
}

TEST(AgentStateTest, SegmentWithoutRoomRaisesBadAlloc)
{
    ScratchSegment segment;
    // At 128 KiB the record is twice the 64 KiB that the other tests pass when opening a segment
    // by name.
    struct Big {
        char bytes[128 * 1024];
    };
    EXPECT_THROW(segment.memory->findOrConstruct<Big>("Big"), boost::interprocess::bad_alloc);
}

} // namespace
