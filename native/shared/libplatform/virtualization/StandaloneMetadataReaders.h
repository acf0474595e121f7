#pragma once

namespace virtualization {

/// Hands the ECS and Cloud Run readers to the agent core's standalone configuration request,
/// which writes the platform metadata files the grouping layer reads. Called by the agent's
/// creation before the configuration is bootstrapped.
void installStandaloneMetadataReaders();

} // namespace virtualization
