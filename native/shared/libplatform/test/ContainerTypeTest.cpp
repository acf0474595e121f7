#include <virtualization/container/ContainerType.h>

#include "DetectionTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace containertypetest {

using namespace virtualization::container;
using platformtest::EndpointsScope;
using platformtest::FixtureTree;

TEST(ContainerTypeTest, FromTheControlGroupsOfProcessOne)
{
    const struct {
        const char* name;
        const char* cgroup;
        CONTAINER_TYPE expected;
    } cases[] = {
        {"docker v1", "12:pids:/docker/3f1c2a\n11:memory:/docker/3f1c2a\n", CONTAINER_TYPE_DOCKER},
        {"lxc", "4:cpu:/lxc/web01\n", CONTAINER_TYPE_LXC},
        {"both", "3:cpu:/lxc/a\n2:memory:/docker/b\n", CONTAINER_TYPE_DOCKER},
        {"upper case", "0::/system.slice/DOCKER-3f1c.scope\n", CONTAINER_TYPE_DOCKER},
        {"cgroup v2 root", "0::/\n", CONTAINER_TYPE_UNKNOWN},
        {"empty", "", CONTAINER_TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        EndpointsScope scope(tree);
        tree.write("/proc/1/cgroup", c.cgroup);
        platformtest::KeptDebugLog debug;
        EXPECT_EQ(get_container_type(&debug.log), c.expected);
        EXPECT_EQ(debug.has("Container detection: /proc/1/cgroup yielded nothing"),
                  c.expected == CONTAINER_TYPE_UNKNOWN);
    }
}

TEST(ContainerTypeTest, UnreadableFileIsUnknown)
{
    FixtureTree tree;
    EndpointsScope scope(tree);
    EXPECT_EQ(get_container_type(nullptr), CONTAINER_TYPE_UNKNOWN);
    // A directory in its place is no regular file.
    std::filesystem::create_directories(tree.root() + "proc/1/cgroup/docker");
    EXPECT_EQ(get_container_type(nullptr), CONTAINER_TYPE_UNKNOWN);
}

TEST(ContainerTypeTest, Names)
{
    EXPECT_STREQ(toString(CONTAINER_TYPE_UNKNOWN), "unknown");
    EXPECT_STREQ(toString(CONTAINER_TYPE_DOCKER), "Docker");
    EXPECT_STREQ(toString(CONTAINER_TYPE_LXC), "LXC");
    EXPECT_STREQ(toString(static_cast<CONTAINER_TYPE>(3)), "unknown");
}

} // namespace containertypetest
