#pragma once

// A test binary whose agents may start their cloud and platform detections registers this
// environment once, so that every metadata service stays on a closed loopback port for the
// whole run (a test that needs stand-ins sets its own endpoints and restores these):
//   [[maybe_unused]] ::testing::Environment* const g_closed =
//       ::testing::AddGlobalTestEnvironment(new testsupport::ClosedPlatformEndpointsEnvironment);

#include <ClosedPlatformEndpoints.h>

#include <virtualization/PlatformEndpoints.h>

#include <gtest/gtest.h>

namespace testsupport {

class ClosedPlatformEndpointsEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        virtualization::PlatformEndpoints::set(
            virtualization::PlatformEndpoints::parse(CLOSED_PLATFORM_ENDPOINTS));
    }
};

} // namespace testsupport
