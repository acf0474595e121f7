#pragma once

// What the detector tests share: a fixture tree that the platform file root points at, the
// endpoint settings pointed at a stand-in for one test, and a debug log that keeps its lines.

#include <virtualization/PlatformEndpoints.h>

#include <osapi/Info.h>
#include <util/DebugLog.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace platformtest {

/// Scratch files below a root that the detectors read instead of "/".
class FixtureTree {
public:
    /// "<scratch>/" (with the slash the endpoint settings expect of a root).
    std::string root() const { return m_directory / ""; }
    /// Writes the file at the fixed path ("/sys/hypervisor/type") below the root.
    void write(const std::string& fixedPath, const std::string& content) const
    {
        const std::filesystem::path path = m_directory.path() / fixedPath.substr(1);
        std::filesystem::create_directories(path.parent_path());
        pathtest::writeFile(path.string(), content);
    }
    void remove(const std::string& fixedPath) const
    {
        std::filesystem::remove(m_directory.path() / fixedPath.substr(1));
    }

private:
    pathtest::ScratchDirectory m_directory;
};

/// The endpoint settings for one scope: the files below the tree, the EC2-style service at
/// the given base (and the Azure and Google services at the cloud base, when one is given);
/// the previous settings come back at the end.
class EndpointsScope {
public:
    EndpointsScope(const FixtureTree& tree, const std::string& ec2Base = "http://127.0.0.1:9",
                   const std::string& cloudBase = "")
        : m_previous(virtualization::PlatformEndpoints::current())
    {
        virtualization::PlatformEndpoints endpoints;
        endpoints.fileSystemRoot = tree.root();
        endpoints.ec2InstanceMetadata = ec2Base;
        if (!cloudBase.empty()) {
            endpoints.azureInstanceMetadata = cloudBase;
            endpoints.gceMetadata = cloudBase;
        }
        virtualization::PlatformEndpoints::set(endpoints);
    }
    ~EndpointsScope() { virtualization::PlatformEndpoints::set(m_previous); }
    EndpointsScope(const EndpointsScope&) = delete;
    EndpointsScope& operator=(const EndpointsScope&) = delete;

private:
    virtualization::PlatformEndpoints m_previous;
};

/// A debug log whose switch is on and whose lines are kept.
struct KeptDebugLog {
    logtest::RecordingLog lines{util::Log::LEVEL_DEBUG};
    util::RuntimeConfig runtime;
    util::DebugLog log{&lines, util::RuntimeBooleanProperty(
                                   runtime.registerBoolean("debugVirtualizationDetectionNative",
                                                           true))};

    bool has(const std::string& text) const { return lines.contains(text, util::Log::LEVEL_DEBUG); }
    /// Every kept line, one per line of the text.
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines.lines()) {
            text += line.text + "\n";
        }
        return text;
    }
};

/// The OS information PaaS detection is given: a log that keeps its lines and a system memory
/// total of the test's choosing (0 or less: unreadable).
class FakeInfo : public osapi::Info {
public:
    explicit FakeInfo(long systemMemoryBytes) : Info(&lines, {}), m_total(systemMemoryBytes) {}
    FakeInfo(const FakeInfo&) = delete;
    FakeInfo& operator=(const FakeInfo&) = delete;

    osapi::Bytes immutableSystemMemoryPhysicalTotal() const override
    {
        return osapi::Bytes(m_total);
    }

    /// Every line at info level or above, "LEVEL text" one per line.
    std::string logged() const
    {
        std::string text;
        for (const auto& line : lines.lines()) {
            if (line.level >= util::Log::LEVEL_INFO && line.level <= util::Log::LEVEL_SEVERE) {
                text += fmt::format("{} {}\n", line.level == util::Log::LEVEL_INFO ? "I" : "W",
                                    line.text);
            }
        }
        return text;
    }

    logtest::RecordingLog lines{util::Log::LEVEL_INFO};

private:
    long m_total;
};

} // namespace platformtest
