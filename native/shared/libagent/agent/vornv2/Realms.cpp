/*
 * Ties each realm to the capability its metrics need and tests that capability against the agent's
 * bit mask, which gates both sampling and composing.
 */
#include <agent/vornv2/Realms.h>

namespace agent::vornv2 {

std::optional<AgentCapability> capabilityOfRealm(::resourceattributes::Realm realm) noexcept
{
    switch (realm) {
    case ::resourceattributes::Realm::General:
    case ::resourceattributes::Realm::Host:
        return AgentCapability::Metrics_System_Basic;
    case ::resourceattributes::Realm::Container:
    case ::resourceattributes::Realm::Process:
        return AgentCapability::Metrics_System_Detailed;
    case ::resourceattributes::Realm::Technology:
        return AgentCapability::Metrics_TechSpecific;
    }
    // The switch has no default label, so a value outside the enumeration ends up here and
    // isRealmAllowed refuses it.
    return std::nullopt;
}

bool isRealmAllowed(::resourceattributes::Realm realm, AgentCapabilities allowed) noexcept
{
    const std::optional<AgentCapability> capability = capabilityOfRealm(realm);
    return capability && (allowed & capabilityBit(*capability)) != 0;
}

} // namespace agent::vornv2
