#include <util/consumption/ScopeHandler.h>

#include <osapi/InfoBase.h>
#include <util/AtomicReadWriteLock.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/ConsumptionLevel.h>
#include <util/consumption/ScopeCounters.h>
#include <util/consumption/detail/SharedGuard.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace util::consumption {

struct ScopeHandler::Table {
    Table(const RuntimeIntegerProperty& property, const osapi::InfoBase& info)
        : level(property), osInfo(info)
    {
    }

    // The counters are owned one by one, so they stay in place when the map grows.
    boost::unordered_flat_map<const char*, std::unique_ptr<ScopeCounters>> scopes;
    AtomicReadWriteLock lock;
    RuntimeIntegerProperty level;
    osapi::InfoBase osInfo;
};

ScopeHandler::ScopeHandler(RuntimeConfig& config, const osapi::InfoBase& osInfo)
    : m_table(std::make_unique<Table>(config.registerIntegerProperty(CONSUMPTION_LEVEL), osInfo))
{
}

ScopeHandler::~ScopeHandler() = default;

int ScopeHandler::getLevel() const noexcept
{
    return m_table->level.get();
}

ScopeCounters& ScopeHandler::getScope(const char* name)
{
    {
        detail::SharedGuard shared(m_table->lock);
        const auto found = m_table->scopes.find(name);
        if (found != m_table->scopes.end()) {
            return *found->second;
        }
    }
    std::lock_guard exclusive(m_table->lock);
    std::unique_ptr<ScopeCounters>& counters = m_table->scopes[name];
    if (!counters) {
        counters = std::make_unique<ScopeCounters>(m_table->level, m_table->osInfo);
    }
    return *counters;
}

std::int64_t ScopeHandler::accept(IVisitor& visitor)
{
    if (getLevel() < LEVEL_COUNT) {
        return 0;
    }
    std::vector<std::pair<const char*, ScopeCounters*>> scopes;
    {
        detail::SharedGuard shared(m_table->lock);
        scopes.reserve(m_table->scopes.size());
        for (const auto& [name, counters] : m_table->scopes) {
            scopes.emplace_back(name, counters.get());
        }
    }
    // Counters are never removed, so the table need not stay locked while the visitor runs
    // (it may well open scopes of its own).
    std::sort(scopes.begin(), scopes.end(), [](const auto& left, const auto& right) {
        return std::strcmp(left.first, right.first) < 0;
    });
    for (const auto& [name, counters] : scopes) {
        const Consumption consumption = counters->snapshot();
        if (consumption.calls == 0) {
            continue;
        }
        visitor.visit(Info{name, 0, Info::SCOPE}, consumption);
    }
    return static_cast<std::int64_t>(scopes.size());
}

} // namespace util::consumption
