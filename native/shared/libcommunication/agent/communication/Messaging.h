#pragma once

#include <agent/communication/Dispatcher.h>
#include <agent/communication/PeriodicMessageCenter.h>

#include <memory>
#include <utility>

namespace agent::communication {

/// The agent's link to the server: it owns the dispatcher and the periodic message centre. So
/// far it is given both; building them from the agent comes with the messaging layer.
class Messaging {
public:
    Messaging(std::unique_ptr<Dispatcher> dispatcher,
              std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter) noexcept
        : m_dispatcher(std::move(dispatcher)),
          m_periodicMessageCenter(std::move(periodicMessageCenter))
    {
    }

    Messaging(const Messaging&) = delete;
    Messaging& operator=(const Messaging&) = delete;

    /// The centre goes first: its tasks send through the dispatcher.
    ~Messaging()
    {
        m_periodicMessageCenter.reset();
        m_dispatcher.reset();
    }

    Dispatcher* getDispatcher() const noexcept { return m_dispatcher.get(); }
    PeriodicMessageCenter* getPeriodicMessageCenter() const noexcept
    {
        return m_periodicMessageCenter.get();
    }

private:
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<PeriodicMessageCenter> m_periodicMessageCenter;
};

} // namespace agent::communication
