#pragma once

// The agent's 64-bit id, by which every message names its sender. All copies share one
// record, so they all see the same id. A deferred id is drawn by initialize(), or by itself at
// the next get() after the host's VM generation counter shows a clone or restore.

#include <basics/random/VmGenerationCounter.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace agent::communication {

class AgentId64 {
public:
    /// Draws the id at once unless deferred; watches the host's VM generation counter.
    explicit AgentId64(bool deferred = false);
    /// Watches the given counter instead (tests drive clones through one).
    AgentId64(bool deferred, basics::random::VmGenerationCounter generation);

    /// An id that is already valid with the given value (tests; ids handed over from elsewhere).
    static AgentId64 fromValue(std::uint64_t id);

    /// Draws the id when none is there yet; a second call keeps the first id.
    void initialize();

    /// The id; throws util::BaseException "Agent ID not yet initialized" for a deferred id
    /// whose VM generation has not changed.
    std::uint64_t get() const;

    /// Whether an id has been drawn.
    bool isValid() const noexcept { return m_data->valid.load(std::memory_order_acquire); }

    friend bool operator<(const AgentId64& left, const AgentId64& right)
    {
        return left.get() < right.get();
    }

private:
    struct AgentIdData {
        std::uint64_t id = 0;
        std::atomic<bool> valid{false};
        std::mutex mutex;
        basics::random::VmGenerationCounter generation{nullptr};
    };

    static void draw(AgentIdData& data);

    std::shared_ptr<AgentIdData> m_data;
};

} // namespace agent::communication
