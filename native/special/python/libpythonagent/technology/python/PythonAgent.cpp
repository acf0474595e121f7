#include <technology/python/PythonAgent.h>

#include <technology/python/AgentConfiguration.h>
#include <technology/python/ExportLog.h>

#include <agent/Configuration.h>
#include <util/AgentLog.h>
#include <util/Environment.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/NotSupportedException.h>
#include <util/ThrowWithLocation.h>
#include <virtualization/ContainerPlatformQueries.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace technology::python {

namespace {

constexpr std::string_view kCpythonPrefix = "cpython-";

/// Decoration flags of every line: the process id (4) and the thread id (8) beside the time.
constexpr int kLineDecoration = 14;

agent::AgentDependencies pythonAgentDependencies(std::shared_ptr<util::AgentLog> log,
                                                 std::shared_ptr<agent::Configuration> configuration)
{
    agent::AgentDependencies dependencies;
    dependencies.log = std::move(log);
    dependencies.configuration = std::move(configuration);
    return dependencies;
}

std::string trimmedLower(std::string_view text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

PyAbiParseResult parsePyAbiId(const char* tag) noexcept
{
    if (tag == nullptr) {
        return {std::nullopt, "ABI undefined"};
    }
    const std::string_view text(tag);
    if (text.substr(0, kCpythonPrefix.size()) != kCpythonPrefix) {
        return {std::nullopt, "not cpython"};
    }
    const std::string_view rest = text.substr(kCpythonPrefix.size());
    const std::size_t hyphen = rest.find('-');
    if (rest.empty() || hyphen == std::string_view::npos) {
        return {std::nullopt, "version not terminated by hyphen"};
    }
    if (hyphen == 0) {
        return {std::nullopt, "version empty"};
    }
    const std::string_view version = rest.substr(0, hyphen);
    constexpr std::pair<std::string_view, PyAbiId> known[] = {
        {"314", PyAbiId::cpy314}, {"313", PyAbiId::cpy313},
        {"312", PyAbiId::cpy312}, {"311", PyAbiId::cpy311}};
    for (const auto& [digits, id] : known) {
        if (version == digits) {
            return {id, nullptr};
        }
    }
    return {std::nullopt, "unsupported Python ABI"};
}

bool isForkableByEnvironment()
{
    const std::optional<std::string> value = util::environment::get("ZQ_PYTHON_FORKABLE");
    if (!value.has_value()) {
        return true;
    }
    const std::string word = trimmedLower(*value);
    return !(word == "false" || word == "no" || word == "off" || word == "0");
}

agent::AgentSettings PythonAgent::makeSettings(bool forkable)
{
    agent::AgentSettings settings;
    settings.installForkHandlers = true;
    settings.debugProcessGroupIdRecheck = true;
    settings.requireForkableLog = true;
    settings.useCompanionWorker = forkable;
    settings.flag5 = true;
    settings.flag6 = true;
    settings.sendWorkerCoreMetrics = true;
    settings.flag8 = true;
    settings.flag9 = true;
    settings.flag12 = true;
    settings.flag14 = true;
    settings.flag15 = true;
    settings.flag16 = forkable;
    settings.value = SUPPORTED_CAPABILITIES;
    settings.configFromServerFlags = CONFIG_FROM_SERVER_FLAGS;
    return settings;
}

PythonAgent::PythonAgent(std::shared_ptr<util::AgentLog> log,
                         std::shared_ptr<agent::Configuration> configuration,
                         std::optional<PyAbiId> abiId, RuntimeConfigCallback configCallback,
                         RuntimeConfigCallback capabilitiesCallback, bool forkable)
    : PathAgent(pythonAgentDependencies(std::move(log), std::move(configuration)),
                makeSettings(forkable)),
      m_configCallback(configCallback),
      m_capabilitiesCallback(capabilitiesCallback),
      m_abiId(abiId)
{
    if (m_configCallback == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("configCallback != nullptr"));
    }
    util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO, "PythonAgent forkable: {}", forkable);
}

PythonAgent::~PythonAgent()
{
    util::Log::logMessage(getLog(), util::Log::LEVEL_INFO, "~PythonAgent");
    try {
        shutdown();
    } catch (...) {
        // The path agent's destructor makes its own emergency attempt and reports it.
    }
}

bool PythonAgent::initialize()
{
    UTIL_THROW(util::NotSupportedException("Call initialize() overload with parameters instead"));
}

bool PythonAgent::initialize(const char* edition, const char* version)
{
    (void)edition;
    (void)version;
    bool initialized = false;
    m_initializing = true;
    try {
        initialized = PathAgent::initialize();
    } catch (const std::exception&) {
        m_initializing = false;
        const std::string name =
            std::string("base agent initialization in ") + getProcessTypeName();
        logCurrentException(getLog(), name.c_str());
        return false;
    } catch (...) {
        m_initializing = false;
        throw;
    }
    m_initializing = false;
    if (!initialized) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "Cannot initialize Base Agent in {}", getProcessTypeName());
        return false;
    }
    try {
        setUpConfiguration(false);
        postInitialize();
    } catch (const std::exception&) {
        logCurrentException(getLog(), "python agent initialization");
        return false;
    }
    return true;
}

void PythonAgent::onPyFork(PyForkState state)
{
    switch (state) {
    case PyForkState::BEFORE_FORK:
        // Nested announcements pair up; only the outermost one prepares the fork.
        if (m_pyForkDepth.fetch_add(1) == 0) {
            PathAgent::prepareFork();
        }
        return;
    case PyForkState::AFTER_FORK_PARENT:
        if (m_pyForkDepth.fetch_sub(1) == 1) {
            PathAgent::afterForkInParent();
        }
        return;
    case PyForkState::AFTER_FORK_CHILD:
        // Without an announced fork there is nothing to finish.
        if (m_pyForkDepth.exchange(0) != 0) {
            PathAgent::afterForkInChild();
        }
        return;
    }
    UTIL_THROW(util::IllegalArgumentException("Unknown PyForkState"));
}

void PythonAgent::prepareFork()
{
    // The interpreter's notifications do this work (onPyFork).
}

void PythonAgent::afterForkInParent()
{
    // The interpreter's notifications do this work (onPyFork).
}

void PythonAgent::afterForkInChild()
{
    if (m_pyForkDepth.load() != 0) {
        // The interpreter's child notification follows.
        return;
    }
    const agent::ProcessType type = getProcessType();
    if ((type == agent::ProcessType::MASTER || type == agent::ProcessType::WORKER) &&
        !m_initializing) {
        // Forked behind the interpreter's back from a forking server: no agent in the child.
        requestShutdown();
        return;
    }
    PathAgent::afterForkInChild();
}

void PythonAgent::shutdownImpl()
{
    PathAgent::shutdownImpl();
}

PythonAgent* createAgent(const char* agentArguments, const char* abiTag,
                         PythonAgent::RuntimeConfigCallback configCallback,
                         PythonAgent::RuntimeConfigCallback capabilitiesCallback)
{
    std::shared_ptr<util::AgentLog> log;
    try {
        log = util::createAgentLog(true, true);
        log->setFlags(kLineDecoration);
        auto configuration = createAgentConfiguration(
            log, agentArguments != nullptr ? agentArguments : "");

        const PyAbiParseResult abi = parsePyAbiId(abiTag);
        const char* shownTag = abiTag != nullptr ? abiTag : "(null)";
        if (abi.id.has_value()) {
            util::Log::logFormatted(log.get(), util::Log::LEVEL_INFO,
                                    "Python SOABI '{}' identified with internal ID {}", shownTag,
                                    static_cast<int>(*abi.id));
        } else {
            util::Log::logFormatted(log.get(), util::Log::LEVEL_INFO,
                                    "Some functionality not available due to Python SOABI '{}': {}",
                                    shownTag, abi.error);
        }
        const bool forkable = isForkableByEnvironment();
        // The container metric module asks the platform layer through these; they must be in
        // place before the path agent makes its modules.
        virtualization::installContainerPlatformQueries();
        return new PythonAgent(log, std::move(configuration), abi.id, configCallback,
                               capabilitiesCallback, forkable);
    } catch (...) {
        logCurrentException(log.get(), "createAgent");
        throw;
    }
}

} // namespace technology::python
