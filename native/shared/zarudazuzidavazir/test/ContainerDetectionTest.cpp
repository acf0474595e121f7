#include "CLogCapture.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace containertest {

const std::string hexA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string hexB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

PgContainerInfo detect(const std::string& cgroup, const std::string* mountinfo = nullptr)
{
    PgContainerInfo info{};
    int fd = -1;
    pathtest::ScratchDirectory scratch;
    if (mountinfo != nullptr) {
        const std::string path = scratch / "mountinfo";
        pathtest::writeFile(path, *mountinfo);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    pg_detectContainer(&info, cgroup.c_str(), fd);
    if (fd >= 0) {
        close(fd);
    }
    return info;
}

TEST(ContainerDetection, CgroupPatternsOfEachRuntime)
{
    struct Case {
        std::string cgroup;
        int32_t type;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"12:devices:/docker/" + hexA + "\n", PG_CONTAINER_DOCKER, hexA},
        {"0::/system.slice/docker-" + hexA + ".scope\n", PG_CONTAINER_DOCKER, hexA},
        {"0::/system.slice/docker-" + hexA + ".SCOPE", PG_CONTAINER_DOCKER, hexA},
        {"0::/crio-" + hexA + "\n", PG_CONTAINER_CRIO, hexA},
        {"0::/crio-conmon-" + hexA + "\n", PG_CONTAINER_OTHER, ""},
        {"0::/ecs/task1/" + hexA + "\n", PG_CONTAINER_DOCKER, hexA},
        {"0::/system.slice/cri-containerd-" + hexA + ".scope\n", PG_CONTAINER_CONTAINERD, hexA},
        {"0::/machine.slice/libpod-" + hexA + ".scope\n", PG_CONTAINER_PODMAN, hexA},
        {"0::/garden/01234567-89ab-cdef-0123-456789abcdef\n", PG_CONTAINER_GARDEN,
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"0::/garden.service/01234567-89ab-cdef-0123-4567/x\n", PG_CONTAINER_GARDEN,
         "01234567-89ab-cdef-0123-4567"},
        {"11:cpu:/kubepods/burstable/pod1234/" + hexA + "\n", PG_CONTAINER_KUBERNETES_UNKNOWN,
         hexA},
        {"11:cpu:/kubepods/pod1234/" + hexB + "\n", PG_CONTAINER_KUBERNETES_UNKNOWN, hexB},
        {"0::/runc-bpm-web-1\n", PG_CONTAINER_BPM, "runc-bpm-web-1"},
        {"0::/ABCDEFGH234567Q=\n", PG_CONTAINER_BPM, "ABCDEFGH234567Q="},
        {"0::/ABCDEFGH234567==\n", PG_CONTAINER_OTHER, "ABCDEFGH234567=="},
        {"0::/x-service-bpm-web\n", PG_CONTAINER_BPM, "web"},
        {"0::/system.slice/sshd.service\n", PG_CONTAINER_OTHER, "system.slice/sshd.service"},
        {"0::/\n1:name=systemd:/\n", PG_CONTAINER_NONE, ""},
        {"not a cgroup line\n", PG_CONTAINER_ERROR, ""},
        {"2:cpu:/\n1:cpu:/docker/" + hexA + "\n", PG_CONTAINER_DOCKER, hexA},
        {"0::/docker/" + hexA + "/docker/" + hexB + "\n", PG_CONTAINER_DOCKER, hexA},
        {"0::/docker/" + hexA + "/libpod-" + hexB + "\n", PG_CONTAINER_PODMAN, hexB},
    };
    for (const Case& each : cases) {
        const PgContainerInfo info = detect(each.cgroup);
        EXPECT_EQ(info.type, each.type) << each.cgroup;
        EXPECT_EQ(std::string(info.id), each.id) << each.cgroup;
    }
}

TEST(ContainerDetection, MountinfoRefinesKubernetesAndConfirmsContainerd)
{
    const std::string kubepods = "11:cpu:/kubepods/burstable/pod1234/" + hexA + "\n";
    const std::string containerd = "1 0 0:1 / /run/containerd/x rw - tmpfs tmpfs rw\n";
    const std::string docker = "1 0 0:1 / /var/lib/docker/containers/" + hexA + "/hosts rw\n";
    const std::string skipped = "1 0 0:1 / / rw - overlay overlay rw,/run/docker\n";
    struct Case {
        std::string cgroup;
        std::string mountinfo;
        int32_t type;
        std::string id;
    };
    const std::vector<Case> cases = {
        {kubepods, containerd, PG_CONTAINER_CONTAINERD, hexA},
        {kubepods, docker, PG_CONTAINER_DOCKER, hexA},
        {kubepods, skipped, PG_CONTAINER_KUBERNETES_UNKNOWN, hexA},
        {"0::/system.slice/containerd.service/" + hexB + "\n", containerd, PG_CONTAINER_CONTAINERD,
         hexB},
        {"0::/system.slice/containerd.service/" + hexB + "\n", "nothing here\n", PG_CONTAINER_OTHER,
         "system.slice/containerd.service/" + hexB},
        {"0::/docker/" + hexA + "\n", containerd, PG_CONTAINER_DOCKER, hexA},
    };
    for (const Case& each : cases) {
        const PgContainerInfo info = detect(each.cgroup, &each.mountinfo);
        EXPECT_EQ(info.type, each.type) << each.cgroup << each.mountinfo;
        EXPECT_EQ(std::string(info.id), each.id) << each.cgroup << each.mountinfo;
    }
}

TEST(ContainerDetection, FilesOfAFakeProcessRoot)
{
    pathtest::ScratchDirectory root;
    std::filesystem::create_directories(root / "proc/self");
    PgContainerInfo info{};
    pg_detectContainerFromFiles(&info, (root / "proc/self/cgroup").c_str(), nullptr);
    EXPECT_EQ(info.type, PG_CONTAINER_ERROR) << "an unreadable cgroup file";
    pathtest::writeFile(root / "proc/self/cgroup", "");
    pg_detectContainerFromFiles(&info, (root / "proc/self/cgroup").c_str(), nullptr);
    EXPECT_EQ(info.type, PG_CONTAINER_ERROR) << "an empty cgroup file";

    pathtest::writeFile(root / "proc/self/cgroup", "0::/kubepods/besteffort/pod1/" + hexA + "\n");
    pathtest::writeFile(root / "proc/self/mountinfo",
                        "1 0 0:1 / /etc/hosts rw - ext4 /dev/sda rw docker/containers\n");
    pg_setContainerRootForTesting(root.path().c_str());
    pg_resetContainerCacheForTesting();
    EXPECT_EQ(pg_getContainerType(), PG_CONTAINER_DOCKER);
    EXPECT_EQ(std::string(pg_getContainerId()), hexA);
    EXPECT_TRUE(processgroupid_isRunningInContainer(nullptr));

    pathtest::writeFile(root / "proc/self/cgroup", "0::/\n");
    pg_resetContainerCacheForTesting();
    EXPECT_FALSE(processgroupid_isRunningInContainer(nullptr));
    std::filesystem::create_directories(root / "app/.heroku");
    EXPECT_FALSE(processgroupid_isRunningInContainer(nullptr)) << "answered once per thread";
    pg_resetContainerCacheForTesting();
    EXPECT_TRUE(processgroupid_isRunningInContainer(nullptr)) << "a Heroku dyno";

    pg_setContainerRootForTesting(nullptr);
    pg_resetContainerCacheForTesting();
}

TEST(ContainerDetection, ContainerConfGivesIdAndRuntime)
{
    clogtest::CLogCapture log;
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "container.conf";
    struct Case {
        std::string text;
        int32_t type;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"[container]\ncontainerId = abc\ncontainerRuntime = CONTAINERD\n", PG_CONTAINER_CONTAINERD,
         "abc"},
        {"[container]\ncontainerId = abc\n", PG_CONTAINER_UNKNOWN, "abc"},
        {"[container]\ncontainerId = abc\ncontainerRuntime = docker\n", PG_CONTAINER_ERROR, "abc"},
        {"[container]\ncontainerRuntime = DOCKER\n", PG_CONTAINER_NONE, ""},
        {"[other]\ncontainerId = abc\n", PG_CONTAINER_NONE, ""},
        {"[container]\ncontainerId = " + std::string(200, 'x') + "\n", PG_CONTAINER_UNKNOWN,
         std::string(127, 'x')},
    };
    for (const Case& each : cases) {
        pathtest::writeFile(path, each.text);
        PgContainerInfo info{};
        pg_readContainerConf(&info, path.c_str());
        EXPECT_EQ(info.type, each.type) << each.text;
        EXPECT_EQ(std::string(info.id), each.id) << each.text;
    }
    EXPECT_TRUE(log.contains("invalid runtime type string \"docker\""));
    PgContainerInfo missing{};
    pg_readContainerConf(&missing, (scratch / "none.conf").c_str());
    EXPECT_EQ(missing.type, PG_CONTAINER_NONE);
    EXPECT_STREQ(pg_getContainerRuntimeTypeName(11), "ERROR");
    EXPECT_EQ(pg_getContainerRuntimeTypeName(12), nullptr);
}

TEST(ContainerDetection, HerokuNamesNeedAllThreeVariables)
{
    struct Case {
        std::vector<std::string> environment;
        bool applied;
    };
    const std::vector<Case> cases = {
        {{"DYNO=web.1", "HEROKU_APP_DEFAULT_DOMAIN_NAME=shop.example", "HEROKU_RELEASE_VERSION=v7"},
         true},
        {{"DYNO=web.1", "HEROKU_RELEASE_VERSION=v7"}, false},
        {{}, false},
    };
    for (const Case& each : cases) {
        clogtest::CLogCapture log;
        std::vector<std::string> texts = each.environment;
        std::vector<char*> environment;
        for (std::string& text : texts) {
            environment.push_back(text.data());
        }
        environment.push_back(nullptr);
        PgIdInput input{};
        input.environment = environment.data();
        input.standalone = 1;
        PgIdSettings settings{};
        settings.enableCGForHeroku = 1;
        ProcessGroupIdResult result{};
        PgIdContext ctx{};
        ctx.result = &result;
        ctx.settings = &settings;
        ctx.input = &input;
        pg_applyHerokuNames(&ctx);
        EXPECT_EQ(result.groupItems.count, each.applied ? 2u : 0u);
        if (each.applied) {
            EXPECT_STREQ(ctx.pendingGroupNamePart, "shop.example v7");
            EXPECT_STREQ(result.cgName, "shop.example v7");
            EXPECT_STREQ(ctx.pendingNodeNamePart, "web.1");
            EXPECT_STREQ(result.cgiName, "web.1");
            EXPECT_EQ(result.cgItems.count, 2u);
            EXPECT_EQ(result.nodeItems.items[0].key,
                      static_cast<uint32_t>(PG_ID_CALC_INPUT_KEY_HEROKU_DYNO));
        } else if (!each.environment.empty()) {
            EXPECT_TRUE(log.contains("Heroku missing metadata HEROKU_APP_DEFAULT_DOMAIN_NAME: "
                                     "NULL, HEROKU_RELEASE_VERSION: v7, DYNO: web.1"));
        }
        input.standalone = 0;
        processgroupid_freeResultItems(&result);
    }
}

TEST(ContainerDetection, ConcurrentFirstCallsAgreeOnTheCachedInfo)
{
    pathtest::ScratchDirectory root;
    std::filesystem::create_directories(root / "proc/self");
    pathtest::writeFile(root / "proc/self/cgroup", "0::/docker/" + hexB + "\n");
    pg_setContainerRootForTesting(root.path().c_str());
    pg_resetContainerCacheForTesting();
    std::vector<std::thread> threads;
    std::vector<std::string> ids(4);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&ids, i] {
            ids[i] = pg_getContainerId();
            EXPECT_TRUE(processgroupid_isRunningInContainer(nullptr));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(id, hexB);
    }
    pg_setContainerRootForTesting(nullptr);
    pg_resetContainerCacheForTesting();
}

} // namespace containertest
