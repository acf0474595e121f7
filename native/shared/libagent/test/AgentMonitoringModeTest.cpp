#include <agent/AgentCapability.h>
#include <agent/AgentMonitoringMode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent::AgentCapability;
using agent::AgentMonitoringMode;

TEST(AgentMonitoringModeTest, CapabilityNamesAndSets)
{
    EXPECT_EQ(agent::capabilitiesToString(0x1400), "Tracing, LogEnrichment");
    EXPECT_EQ(agent::capabilitiesToString(0), "");
    EXPECT_EQ(agent::capabilitiesToString(0x400B),
              "AppSec, CrashAlerts, Metrics_System_Basic, LiveDebugger");
    // Bits above the known capabilities are not named.
    EXPECT_EQ(agent::capabilitiesToString(0xFFFF0000u | 0x8000u), "ContainerInjection");
    EXPECT_EQ(agent::capabilitiesToString(0xFFFF),
              "AppSec, CrashAlerts, ProcessGroupTechDetection, Metrics_System_Basic, "
              "Metrics_System_Detailed, Metrics_TechSpecific, Metrics_Sdk, CpuSampling, "
              "AllocationSampling, HeapDumps, Tracing, RealUserMonitoring, LogEnrichment, "
              "BizEvents, LiveDebugger, ContainerInjection");
    EXPECT_EQ(agent::capabilityName(AgentCapability::Metrics_TechSpecific), "Metrics_TechSpecific");
    EXPECT_EQ(agent::capabilityName(AgentCapability::COUNT), "COUNT");
    EXPECT_EQ(agent::capabilityName(static_cast<AgentCapability>(17)),
              "invalid AgentCapability enum");
    EXPECT_EQ(agent::capabilityBit(AgentCapability::Tracing), 0x400u);
}

TEST(AgentMonitoringModeTest, ModesParseOnlyTheirWholeNames)
{
    struct Case {
        const char* text;
        AgentMonitoringMode mode;
    };
    for (const Case& c : std::vector<Case>{{"FULL", AgentMonitoringMode::FULL},
                                           {"CLOUD_INFRASTRUCTURE_MONITORING",
                                            AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING},
                                           {"DISCOVERY", AgentMonitoringMode::DISCOVERY},
                                           {"discovery", AgentMonitoringMode::DISCOVERY},
                                           {"FULLER", AgentMonitoringMode::INVALID},
                                           {"FULL ", AgentMonitoringMode::INVALID},
                                           {"INVALID", AgentMonitoringMode::INVALID},
                                           {"", AgentMonitoringMode::INVALID},
                                           {nullptr, AgentMonitoringMode::INVALID}}) {
        EXPECT_EQ(agent::parseAgentMonitoringMode(c.text), c.mode) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(agent::toString(AgentMonitoringMode::INVALID), "INVALID");
    EXPECT_EQ(agent::toString(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING),
              "CLOUD_INFRASTRUCTURE_MONITORING");
    EXPECT_EQ(agent::toString(static_cast<AgentMonitoringMode>(7)), "7");

    EXPECT_EQ(agent::getAllowedCapabilities(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING),
              0x403Fu);
    EXPECT_EQ(agent::getAllowedCapabilities(AgentMonitoringMode::DISCOVERY), 0x400Bu);
    EXPECT_EQ(agent::getAllowedCapabilities(AgentMonitoringMode::FULL), 0xFFFFu);
    EXPECT_EQ(agent::getAllowedCapabilities(AgentMonitoringMode::INVALID), 0xFFFFu);
    EXPECT_EQ(agent::getAllowedCapabilities(static_cast<AgentMonitoringMode>(9)), 0xFFFFu);
}

} // namespace
