#pragma once

#include <agent/PathAgent.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace util {
class AgentLog;
} // namespace util

namespace agent {
class Configuration;
} // namespace agent

namespace technology::python {

/// The CPython ABIs whose interpreter structures the agent knows, newest first.
enum class PyAbiId : std::int32_t { cpy314 = 0, cpy313 = 1, cpy312 = 2, cpy311 = 3 };

/// The interpreter's SOABI tag ("cpython-312-x86_64-linux-gnu") as an ABI id, or the reason it
/// is none (a static text).
struct PyAbiParseResult {
    std::optional<PyAbiId> id;
    const char* error = nullptr;
};
PyAbiParseResult parsePyAbiId(const char* tag) noexcept;

/// The interpreter's fork phases as the Python package reports them.
enum class PyForkState : std::int32_t { BEFORE_FORK = 1, AFTER_FORK_CHILD = 2, AFTER_FORK_PARENT = 3 };

/// The agent object of the Python technology: one per process, the handle of every export.
class PythonAgent : public agent::PathAgent {
public:
    using RuntimeConfigCallback = void (*)(const char*);

    /// AppSec, ProcessGroupTechDetection, Metrics_System_Basic, Metrics_System_Detailed,
    /// Metrics_TechSpecific, CpuSampling, Tracing and LogEnrichment.
    static constexpr std::uint64_t SUPPORTED_CAPABILITIES = 0x14bd;
    /// The runtime and agent monitoring configurations are the kinds asked of the server.
    static constexpr std::uint32_t CONFIG_FROM_SERVER_FLAGS = 0x41;

    /// The settings the Python technology hands the path agent; a forkable agent becomes the
    /// master of a forking server at its first fork.
    static agent::AgentSettings makeSettings(bool forkable);

    PythonAgent(std::shared_ptr<util::AgentLog> log,
                std::shared_ptr<agent::Configuration> configuration,
                std::optional<PyAbiId> abiId, RuntimeConfigCallback configCallback,
                RuntimeConfigCallback capabilitiesCallback, bool forkable);
    ~PythonAgent() override;

    /// Not for this agent: throws util::NotSupportedException.
    bool initialize() override;
    /// The path agent's initialisation with the interpreter's edition and version; false (with
    /// a log line) when it failed.
    bool initialize(const char* edition, const char* version);

    /// The interpreter's fork notification; a state outside 1 to 3 throws
    /// util::IllegalArgumentException "Unknown PyForkState".
    void onPyFork(PyForkState state);

    void prepareFork() override;
    void afterForkInParent() override;
    void afterForkInChild() override;
    void shutdownImpl() override;

    std::optional<PyAbiId> getAbiId() const noexcept { return m_abiId; }
    RuntimeConfigCallback getConfigCallback() const noexcept { return m_configCallback; }
    RuntimeConfigCallback getCapabilitiesCallback() const noexcept
    {
        return m_capabilitiesCallback;
    }
    int getPyForkDepth() const noexcept { return m_pyForkDepth.load(); }

private:
    RuntimeConfigCallback m_configCallback = nullptr;
    RuntimeConfigCallback m_capabilitiesCallback = nullptr;
    std::optional<PyAbiId> m_abiId;
    std::atomic<int> m_pyForkDepth{0};
    bool m_initializing = false;
};

/// Builds the log, the configuration (the agent arguments as a source of order 13) and the agent.
/// Logs a failure under "createAgent" and rethrows it.
PythonAgent* createAgent(const char* agentArguments, const char* abiTag,
                         PythonAgent::RuntimeConfigCallback configCallback,
                         PythonAgent::RuntimeConfigCallback capabilitiesCallback);

/// ZQ_PYTHON_FORKABLE: false only for "false", "no", "off" or "0" (any case, blanks around).
bool isForkableByEnvironment();

} // namespace technology::python
