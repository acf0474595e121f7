#include <util/consumption/ThreadHandler.h>

#include <util/RuntimeConfig.h>
#include <util/consumption/ConsumptionLevel.h>
#include <util/consumption/ThreadRegistration.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace util::consumption {

namespace {

struct ThreadEntry {
    std::uint64_t id;
    ThreadRegistration* registration; // null once the thread has unregistered
    Consumption last;
    Info info;
};

} // namespace

struct ThreadHandler::Table {
    explicit Table(const RuntimeIntegerProperty& property) : level(property) {}

    boost::unordered_flat_map<std::uint64_t, std::unique_ptr<ThreadEntry>> entries;
    std::uint64_t nextId = 0;
    AtomicReadWriteLock lock;
    RuntimeIntegerProperty level;
};

ThreadHandler::ThreadHandler(RuntimeConfig& config)
    : m_table(std::make_unique<Table>(config.registerIntegerProperty(CONSUMPTION_LEVEL)))
{
}

ThreadHandler::~ThreadHandler() = default;

int ThreadHandler::getLevel() const noexcept
{
    return m_table->level.get();
}

std::uint64_t ThreadHandler::addThread(ThreadRegistration& registration, const std::string& name)
{
    std::lock_guard exclusive(m_table->lock);
    const std::uint64_t id = m_table->nextId++;
    m_table->entries.emplace(
        id, std::make_unique<ThreadEntry>(
                ThreadEntry{id, &registration, Consumption{}, Info{name, id, Info::THREAD}}));
    return id;
}

void ThreadHandler::removeThread(ThreadRegistration& registration)
{
    std::lock_guard exclusive(m_table->lock);
    const auto found = m_table->entries.find(registration.getId());
    if (found == m_table->entries.end() || found->second->registration != &registration) {
        return;
    }
    found->second->last = registration.measure();
    found->second->registration = nullptr;
}

std::int64_t ThreadHandler::accept(IVisitor& visitor)
{
    if (getLevel() < LEVEL_COUNT) {
        return 0;
    }
    std::vector<std::pair<Info, Consumption>> visits;
    {
        // Exclusive: measuring stores into the entries, and a registration must not go away
        // while it is measured. The visitor runs after release, free to register threads.
        std::lock_guard exclusive(m_table->lock);
        std::vector<ThreadEntry*> entries;
        entries.reserve(m_table->entries.size());
        for (const auto& [id, entry] : m_table->entries) {
            entries.push_back(entry.get());
        }
        std::sort(
            entries.begin(), entries.end(),
            [](const ThreadEntry* left, const ThreadEntry* right) { return left->id < right->id; });
        visits.reserve(entries.size());
        for (ThreadEntry* entry : entries) {
            if (entry->registration != nullptr) {
                entry->last = entry->registration->measure();
            }
            visits.emplace_back(entry->info, entry->last);
        }
    }
    for (const auto& [info, consumption] : visits) {
        visitor.visit(info, consumption);
    }
    return static_cast<std::int64_t>(visits.size());
}

} // namespace util::consumption
