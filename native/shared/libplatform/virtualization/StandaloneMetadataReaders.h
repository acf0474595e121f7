#pragma once

namespace virtualization {

/// Hands the ECS and Cloud Run readers to the agent core's standalone configuration request,
/// which writes the platform metadata files the grouping layer reads, and the Cloud Foundry and
/// cloud vendor readers to the agent's host names. Called by the agent's creation before the
/// configuration is bootstrapped (and so before the agent works out its display name).
void installStandaloneMetadataReaders();

} // namespace virtualization
