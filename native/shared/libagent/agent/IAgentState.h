#pragma once

#include <cstdint>

namespace agent {

/// The agent's state word: five flags that several components set and read, and the state
/// derived from them that tells whether the agent may send data. Kept either in the process or
/// in the process group's shared memory, so that every process of a forking server sees one word.
class IAgentState {
public:
    /// Flag bits of the word; all other bits stay zero.
    static constexpr std::uint32_t FLAG_ACTIVE = 1;
    static constexpr std::uint32_t FLAG_DEACTIVATED = 2;
    static constexpr std::uint32_t FLAG_UNINSTALLED = 4;
    static constexpr std::uint32_t FLAG_DISABLED = 8;
    static constexpr std::uint32_t FLAG_HOST_ID_CHANGED = 16;

    /// Derived states; 0 means the agent may send data.
    static constexpr std::int32_t STATE_OK = 0;
    static constexpr std::int32_t STATE_INACTIVE = 1;
    static constexpr std::int32_t STATE_DEACTIVATED = 2;
    static constexpr std::int32_t STATE_UNINSTALLED = 3;

    virtual ~IAgentState() = default;

    virtual void setActive(bool value) = 0;
    virtual bool getActive() const = 0;
    virtual void setDeactivated(bool value) = 0;
    virtual bool getDeactivated() const = 0;
    virtual void setUninstalled(bool value) = 0;
    virtual bool getUninstalled() const = 0;
    virtual void setDisabled(bool value) = 0;
    virtual bool getDisabled() const = 0;
    virtual void setHostIdChanged(bool value) = 0;
    virtual bool getHostIdChanged() const = 0;
    /// The derived state of the word (one of the STATE_ values).
    virtual std::int32_t getState() const = 0;

    /// The derived state of a word: uninstalled wins over deactivated or a changed host id,
    /// those over the active flag; active and not disabled is the only state that may send.
    static constexpr std::int32_t deriveState(std::uint32_t word) noexcept
    {
        if ((word & FLAG_UNINSTALLED) != 0) {
            return STATE_UNINSTALLED;
        }
        if ((word & (FLAG_DEACTIVATED | FLAG_HOST_ID_CHANGED)) != 0) {
            return STATE_DEACTIVATED;
        }
        if ((word & FLAG_ACTIVE) != 0 && (word & FLAG_DISABLED) == 0) {
            return STATE_OK;
        }
        return STATE_INACTIVE;
    }
};

} // namespace agent
