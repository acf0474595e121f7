#pragma once

#include <agent/supportalert/PendingAlerts.h>

namespace agent {
class Agent;
}

namespace agent::supportalert {

class ISupportAlertManager;

/// Replaces `alerts` by one support alert request per new memory dump of the agent's
/// memory-dump directory (made 01777 first), recording each dump in the manager; with `save`
/// the manager's state is saved at the end. Failures of the scan are logged; the requests
/// built before stay.
void checkMemoryDumpAlerts(Agent& agent, ISupportAlertManager& manager, Alerts& alerts, bool save);

} // namespace agent::supportalert
