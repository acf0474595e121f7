/*
 * Checks that agent::createContainerState returns a usable state when detection works on a fake
 * cgroup v2 tree, and null plus one info line with the reason when detection finds no active
 * controller.
 */
#include <agent/ContainerState.h>

#include "../../libosapi/test/CgroupTestSupport.h"

#include <gtest/gtest.h>

namespace {

using cgrouptest::CgroupTree;
using cgrouptest::Layout;
using cgrouptest::RecordingLog;

TEST(AgentContainerStateTest, KeepsTheDetectedStateOrLogsWhyThereIsNone)
{
    CgroupTree tree(Layout::v2);
    RecordingLog log;
    const osapi::Info osInfo(&log, {});
    const auto state =
        agent::createContainerState(&log, osInfo, {}, tree.proc(), tree.candidates());
    ASSERT_NE(nullptr, state);
    EXPECT_TRUE(osInfo.containerMemoryStats(state.get(), "").has_value());
    EXPECT_EQ(1, log.count("osapi: Container state object activated!", util::Log::LEVEL_INFO));

    tree.writeCgroups({});
    tree.remove("cgroup.controllers");
    // The log is emptied first, so the count below sees only what the second, failing detection
    // writes.
    log.clear();
    EXPECT_EQ(nullptr,
              agent::createContainerState(&log, osInfo, {}, tree.proc(), tree.candidates()));
    EXPECT_EQ(1, log.count("osapi: No container state object detected - No active cgroup "
                           "controller found version detection",
                           util::Log::LEVEL_INFO));
}

} // namespace
