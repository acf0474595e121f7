#include <agent/IAgentModule.h>
#include <agent/ISynchronizedClock.h>

#include <boost/signals2/connection.hpp>

namespace agent {

boost::signals2::connection
IAgentModule::onClusterTimeAvailable(const boost::function<void()>& function)
{
    if (auto* clock = dynamic_cast<ISynchronizedClock*>(getClockProvider())) {
        return clock->onTimeAvailable(function);
    }
    return {};
}

} // namespace agent
