#include <agent/detail/AgentModuleCollection.h>

#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>

#include <exception>
#include <string>

namespace agent::detail {

namespace {

using util::Log;

/// The module's name for a log line; a name that cannot be had is shown as "???".
std::string moduleName(const module::Module& module) noexcept
{
    try {
        return module.getName();
    } catch (...) {
        try {
            return "???";
        } catch (...) {
            return {};
        }
    }
}

} // namespace

AgentModuleCollection::AgentModuleCollection(std::shared_ptr<util::Log> log)
    : m_log(std::move(log)), m_list(std::make_shared<const ModuleList>())
{
}

void AgentModuleCollection::add(const std::shared_ptr<module::Module>& module)
{
    if (module == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("module != nullptr"));
    }
    const std::lock_guard lock(m_mutex);
    const auto current = snapshot();
    auto next = std::make_shared<ModuleList>();
    next->reserve(current->size() + 1);
    next->assign(current->begin(), current->end());
    next->push_back(module);
    replaceList(std::move(next));
}

void AgentModuleCollection::init(IAgentModule* agent)
{
    static constexpr const char* kOperation = "agent::detail::AgentModuleCollection::init";
    const std::lock_guard lock(m_mutex);
    const auto list = snapshot();
    for (const auto& module : *list) {
        try {
            module->init(agent);
        } catch (const std::exception& e) {
            if (Log::isLoggable(m_log.get(), Log::LEVEL_SEVERE)) {
                Log::logFormatted(m_log.get(), Log::LEVEL_SEVERE,
                                  "{}: Exception initializing module {}: {}", kOperation,
                                  moduleName(*module), e.what());
            }
        } catch (...) {
            if (Log::isLoggable(m_log.get(), Log::LEVEL_SEVERE)) {
                Log::logFormatted(m_log.get(), Log::LEVEL_SEVERE,
                                  "{}: Unknown exception initializing module {}.", kOperation,
                                  moduleName(*module));
            }
        }
    }
}

void AgentModuleCollection::shutdown(IAgentModule* agent, bool logSteps)
{
    static constexpr const char* kOperation = "agent::detail::AgentModuleCollection::shutdown";
    const std::lock_guard lock(m_mutex);
    const auto list = snapshot();
    for (const auto& module : *list) {
        if (logSteps && Log::isLoggable(m_log.get(), Log::LEVEL_DEBUG)) {
            Log::logFormatted(m_log.get(), Log::LEVEL_DEBUG, "{}: Shutting down module {}...",
                              kOperation, moduleName(*module));
        }
        try {
            module->shutdown(agent);
        } catch (const std::exception& e) {
            if (Log::isLoggable(m_log.get(), Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log.get(), Log::LEVEL_WARNING,
                                  "{}: Exception shutting down module {}: {}", kOperation,
                                  moduleName(*module), e.what());
            }
        } catch (...) {
            if (Log::isLoggable(m_log.get(), Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log.get(), Log::LEVEL_WARNING,
                                  "{}: Unknown exception shutting down module {}.", kOperation,
                                  moduleName(*module));
            }
        }
    }
}

void AgentModuleCollection::notifyShutdownRequested(IAgentModule* agent) noexcept
{
    // The snapshot keeps the list and its modules alive even when add or clear replace it now.
    const auto list = snapshot();
    for (const auto& module : *list) {
        try {
            module->onShutdownRequested(agent);
        } catch (...) {
        }
    }
}

std::shared_ptr<const AgentModuleCollection::ModuleList>
AgentModuleCollection::snapshot() const noexcept
{
    const std::lock_guard lock(m_listPointerMutex);
    return m_list;
}

void AgentModuleCollection::replaceList(std::shared_ptr<const ModuleList> list) noexcept
{
    {
        const std::lock_guard lock(m_listPointerMutex);
        m_list.swap(list);
    }
    // The old list is released here, outside the guard; a walker's snapshot keeps it alive.
}

void AgentModuleCollection::clear()
{
    const std::lock_guard lock(m_mutex);
    replaceList(std::make_shared<const ModuleList>());
}

} // namespace agent::detail
