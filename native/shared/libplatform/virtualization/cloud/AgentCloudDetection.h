#pragma once

namespace virtualization::cloud {

/// Lets the agent core start CloudDetectionSingleThread (with the standard metadata addresses)
/// on its first request for cloud data.
void installAgentCloudDetection();

} // namespace virtualization::cloud
