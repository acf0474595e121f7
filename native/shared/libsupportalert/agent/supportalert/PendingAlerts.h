#pragma once

#include <agent/communication/Message.h>
#include <util/SpinLock.h>

#include <protocols/messages/support/SupportAlertRequest.pb-c.h>

#include <mutex>
#include <vector>

namespace agent::supportalert {

/// Owned support alert requests, each given back to its own allocator when it goes.
using Alerts = std::vector<
    communication::UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertRequest>>;

/// The alerts waiting to be sent: the handler appends, the sender takes all at once.
class PendingAlerts {
public:
    void append(Alerts&& alerts)
    {
        std::lock_guard guard(m_lock);
        for (auto& alert : alerts) {
            m_alerts.push_back(std::move(alert));
        }
        alerts.clear();
    }

    Alerts takeAll()
    {
        Alerts taken;
        std::lock_guard guard(m_lock);
        taken.swap(m_alerts);
        return taken;
    }

private:
    util::SpinLock m_lock;
    Alerts m_alerts;
};

} // namespace agent::supportalert
