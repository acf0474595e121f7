#include <util/consumption/Handler.h>

#include <osapi/InfoBase.h>
#include <osapi/ProcessId.h>
#include <util/consumption/Info.h>
#include <util/consumption/ScopeHandler.h>
#include <util/consumption/ScopeMonitor.h>
#include <util/consumption/ThreadHandler.h>

namespace util::consumption {

struct Handler::Impl {
    Impl(RuntimeConfig& config, const osapi::InfoBase& info)
        : scopes(config, info), threads(std::make_shared<ThreadHandler>(config)),
          process{"Process", static_cast<std::uint64_t>(osapi::getProcessId()), Info::PROCESS},
          osInfo(info)
    {
    }

    ScopeHandler scopes;
    std::shared_ptr<ThreadHandler> threads;
    Info process;
    osapi::InfoBase osInfo;
};

Handler::Handler(RuntimeConfig& config, const osapi::InfoBase* osInfo)
    : m_impl(std::make_unique<Impl>(config, osInfo != nullptr ? *osInfo : osapi::InfoBase()))
{
}

Handler::~Handler() = default;

std::unique_ptr<osapi::profiler::IScope> Handler::createScope(const char* name)
{
    return std::make_unique<ScopeMonitor>(m_impl->scopes.getScope(name));
}

std::int64_t Handler::accept(IVisitor& visitor)
{
    std::int64_t count = m_impl->scopes.accept(visitor);
    count += m_impl->threads->accept(visitor);
    osapi::info::CpuTimes times;
    (void)m_impl->osInfo.processTimeStartup(times); // failed parts stay 0
    visitor.visit(m_impl->process, Consumption{static_cast<std::uint64_t>(times.user),
                                               static_cast<std::uint64_t>(times.system),
                                               static_cast<std::uint64_t>(times.elapsed), 0});
    return count;
}

ScopeHandler& Handler::getScopeHandler() noexcept
{
    return m_impl->scopes;
}

const std::shared_ptr<ThreadHandler>& Handler::getThreadHandler() const noexcept
{
    return m_impl->threads;
}

const Info& Handler::getProcessInfo() const noexcept
{
    return m_impl->process;
}

} // namespace util::consumption
