#pragma once

#include <agent/detail/AgentStateWord.h>

#include <cstdint>

namespace agent {

/// The agent state word of a single process; starts active.
class DefaultAgentState final : public detail::AgentStateWord {
public:
    DefaultAgentState() noexcept : AgentStateWord(&m_word) {}

    DefaultAgentState(const DefaultAgentState&) = delete;
    DefaultAgentState& operator=(const DefaultAgentState&) = delete;

private:
    alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t m_word = FLAG_ACTIVE;
};

} // namespace agent
