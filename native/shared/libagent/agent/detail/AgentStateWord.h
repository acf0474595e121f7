#pragma once

#include <agent/IAgentState.h>

#include <atomic>
#include <cstdint>

namespace agent::detail {

/// The agent state operations over a word that lives elsewhere (a member of the derived class
/// or a word in shared memory). Each change is one atomic read-modify-write, so concurrent
/// changes of different flags by threads or processes are never lost; reads take no lock.
class AgentStateWord : public IAgentState {
public:
    void setActive(bool value) override { change(FLAG_ACTIVE, value); }
    bool getActive() const override { return has(FLAG_ACTIVE); }
    void setDeactivated(bool value) override { change(FLAG_DEACTIVATED, value); }
    bool getDeactivated() const override { return has(FLAG_DEACTIVATED); }
    void setUninstalled(bool value) override { change(FLAG_UNINSTALLED, value); }
    bool getUninstalled() const override { return has(FLAG_UNINSTALLED); }
    void setDisabled(bool value) override { change(FLAG_DISABLED, value); }
    bool getDisabled() const override { return has(FLAG_DISABLED); }
    void setHostIdChanged(bool value) override { change(FLAG_HOST_ID_CHANGED, value); }
    bool getHostIdChanged() const override { return has(FLAG_HOST_ID_CHANGED); }
    std::int32_t getState() const override { return deriveState(load()); }

protected:
    /// The word must outlive this object and be suitably aligned for atomic access.
    explicit AgentStateWord(std::uint32_t* word) noexcept : m_word(word) {}

    void change(std::uint32_t flags, bool set) noexcept
    {
        std::atomic_ref<std::uint32_t> word(*m_word);
        if (set) {
            word.fetch_or(flags);
        } else {
            word.fetch_and(~flags);
        }
    }

private:
    bool has(std::uint32_t flag) const noexcept { return (load() & flag) != 0; }
    std::uint32_t load() const noexcept
    {
        return std::atomic_ref<std::uint32_t>(*m_word).load(std::memory_order_relaxed);
    }

    std::uint32_t* m_word;
};

} // namespace agent::detail
