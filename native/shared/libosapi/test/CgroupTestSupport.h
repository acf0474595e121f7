#pragma once

// Fixture trees of the cgroup tests: a scratch directory holding proc/self/mounts,
// proc/cgroups, proc/self/cgroup and the controller files below sys/fs/cgroup, laid out as a
// pure cgroup v1, a pure cgroup v2 or a hybrid host.

#include "OsapiTestSupport.h"

#include <osapi/Info.h>
#include <osapi/linux/CgroupMounts.h>
#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cgrouptest {

/// Keeps every line handed to it, whatever the level (the threshold is the lowest).
class RecordingLog : public util::Log {
public:
    RecordingLog() : Log(LEVEL_FINEST) {}
    void log(const char* message, int level, int) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(level, message);
    }
    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    /// Lines at `level` that contain `text`.
    int count(const std::string& text, int level = LEVEL_DEBUG) const
    {
        int found = 0;
        for (const auto& [lineLevel, line] : lines()) {
            found += lineLevel == level && line.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};

enum class Layout { v1, v2, hybrid };

/// A host's cgroup view in a scratch directory. `cgroupRoot()` is the fallback candidate
/// (sys/fs/cgroup); files are written relative to it.
class CgroupTree {
public:
    explicit CgroupTree(Layout layout)
    {
        m_proc = m_scratch.path() / "proc";
        m_cgroup = m_scratch.path() / "sys/fs/cgroup";
        m_candidates = {m_cgroup.string(), (m_scratch.path() / "cgroup").string()};
        osapitest::writeFile(m_proc / "self/ns/cgroup", "");
        osapitest::writeFile(m_proc / "self/cgroup", "0::/\n");
        const std::string r = m_cgroup.string();
        switch (layout) {
        case Layout::v2:
            writeMounts("cgroup2 " + r + " cgroup2 rw,nosuid,nodev,noexec 0 0\n");
            writeCgroups({{"cpuset", "0", "1"},
                          {"cpu", "0", "1"},
                          {"cpuacct", "0", "1"},
                          {"memory", "0", "1"},
                          {"pids", "0", "1"}});
            write("cgroup.controllers", "cpuset cpu io memory pids\n");
            break;
        case Layout::v1:
            writeMounts(
                "tmpfs " + r + " tmpfs ro 0 0\n" + "cgroup2 " + r + "/unified cgroup2 rw 0 0\n" +
                "cgroup " + r + "/systemd cgroup rw,name=systemd 0 0\n" + "cgroup " + r +
                "/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n" + "cgroup " + r +
                "/memory cgroup rw,memory 0 0\n" + "cgroup " + r +
                "/cpuset cgroup rw,cpuset 0 0\n" + "cgroup " + r + "/pids cgroup rw,pids 0 0\n" +
                "cgroup " + r + "/net_cls,net_prio cgroup rw 0 0\n");
            writeCgroups({{"cpuset", "3", "1"},
                          {"cpu", "2", "1"},
                          {"cpuacct", "2", "1"},
                          {"blkio", "4", "1"},
                          {"memory", "5", "1"},
                          {"pids", "6", "1"}});
            write("unified/cgroup.controllers", "\n");
            break;
        case Layout::hybrid:
            writeMounts("cgroup2 " + r + "/unified cgroup2 rw 0 0\n" + "cgroup " + r +
                        "/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n");
            writeCgroups({{"cpu", "2", "1"}, {"cpuacct", "2", "1"}, {"memory", "0", "1"}});
            write("unified/cgroup.controllers", "memory\n");
            break;
        }
    }

    /// A file below the cgroup root (sys/fs/cgroup/<relative>).
    void write(const std::string& relative, const std::string& content) const
    {
        osapitest::writeFile(m_cgroup / relative, content);
    }
    void remove(const std::string& relative) const { std::filesystem::remove(m_cgroup / relative); }
    void writeMounts(const std::string& content) const
    {
        osapitest::writeFile(m_proc / "self/mounts", content);
        // The detection reads <proc>/mounts, which on a real host links to self/mounts.
        osapitest::writeFile(m_proc / "mounts", content);
    }
    /// Rows of name, hierarchy id and enabled flag.
    void writeCgroups(const std::vector<std::vector<std::string>>& rows) const
    {
        std::string text = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";
        for (const auto& row : rows) {
            text += row[0] + "\t" + row[1] + "\t1\t" + row[2] + "\n";
        }
        osapitest::writeFile(m_proc / "cgroups", text);
    }

    const std::filesystem::path& proc() const { return m_proc; }
    const std::filesystem::path& cgroupRoot() const { return m_cgroup; }
    std::vector<std::string_view> candidates() const { return {m_candidates[0], m_candidates[1]}; }

    /// The detected state, as the agent gets it.
    std::unique_ptr<osapi::Info::ContainerState>
    state(util::Log* log = nullptr, util::RuntimeIntegerProperty bits = {},
          osapi::InfoBase::ControllerExclusionFnType exclusion = {}) const
    {
        auto created =
            osapi::Info::containerState(log, bits, std::move(exclusion), m_proc, candidates());
        EXPECT_TRUE(created.has_value()) << created.error();
        return created ? std::move(*created) : nullptr;
    }

private:
    osapitest::ScratchDirectory m_scratch;
    std::filesystem::path m_proc;
    std::filesystem::path m_cgroup;
    std::vector<std::string> m_candidates;
};

/// Debug bits that tests set at will.
inline util::RuntimeIntegerProperty debugBits(int value)
{
    util::RuntimeIntegerProperty bits;
    bits.cell()->set(value);
    return bits;
}

} // namespace cgrouptest
