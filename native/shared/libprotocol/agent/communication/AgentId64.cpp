#include <agent/communication/AgentId64.h>

#include <basics/random/Random.h>
#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>

#include <exception>

namespace agent::communication {

namespace {

basics::random::VmGenerationCounter hostGeneration()
{
    try {
        return basics::random::VmGenerationCounter(basics::random::sysgenidCounter());
    } catch (const std::exception&) {
        // A counter that cannot be mapped is a host without one.
        return basics::random::VmGenerationCounter(nullptr);
    }
}

} // namespace

AgentId64::AgentId64(bool deferred) : AgentId64(deferred, hostGeneration()) {}

AgentId64::AgentId64(bool deferred, basics::random::VmGenerationCounter generation)
    : m_data(std::make_shared<AgentIdData>())
{
    m_data->generation = generation;
    if (!deferred) {
        draw(*m_data);
    }
}

AgentId64 AgentId64::fromValue(std::uint64_t id)
{
    AgentId64 made(true, basics::random::VmGenerationCounter(nullptr));
    made.m_data->id = id;
    made.m_data->valid.store(true, std::memory_order_release);
    return made;
}

void AgentId64::draw(AgentIdData& data)
{
    if (!data.valid.load(std::memory_order_relaxed)) {
        data.id = basics::random::nextUint64();
        data.valid.store(true, std::memory_order_release);
    }
}

void AgentId64::initialize()
{
    std::lock_guard lock(m_data->mutex);
    draw(*m_data);
}

std::uint64_t AgentId64::get() const
{
    if (m_data->valid.load(std::memory_order_acquire)) {
        return m_data->id;
    }
    {
        std::lock_guard lock(m_data->mutex);
        if (m_data->generation.changed()) {
            draw(*m_data);
        }
        if (m_data->valid.load(std::memory_order_relaxed)) {
            return m_data->id;
        }
    }
    UTIL_THROW(util::BaseException("Agent ID not yet initialized"));
}

} // namespace agent::communication
