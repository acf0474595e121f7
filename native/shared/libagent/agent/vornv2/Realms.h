#pragma once

// The realms in the order their resources are composed into a report, and the capability the
// agent must have for each realm's metrics.

#include <agent/AgentCapability.h>

#include <resourceattributes/ResourceAttributeTypes.h>

#include <array>
#include <optional>

namespace agent::vornv2 {

inline constexpr std::array<::resourceattributes::Realm, 5> REALMS_IN_COMPOSITION_ORDER = {
    ::resourceattributes::Realm::General, ::resourceattributes::Realm::Host,
    ::resourceattributes::Realm::Container, ::resourceattributes::Realm::Process,
    ::resourceattributes::Realm::Technology};

/// General and Host need Metrics_System_Basic, Container and Process Metrics_System_Detailed,
/// Technology Metrics_TechSpecific; nothing for a value outside the enumeration.
std::optional<AgentCapability> capabilityOfRealm(::resourceattributes::Realm realm) noexcept;

/// Whether the allowed capabilities hold the realm's capability (false for an unknown realm).
bool isRealmAllowed(::resourceattributes::Realm realm, AgentCapabilities allowed) noexcept;

} // namespace agent::vornv2
