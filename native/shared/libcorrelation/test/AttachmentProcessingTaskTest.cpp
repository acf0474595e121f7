// The rules by which the sending thread completes web request attachments: the server name,
// the client address chain from the forwarding headers and the default application id.

#include "TestLog.h"

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/CorrelationStartupConfig.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using basics::string::EncodedStringView;
using correlation::AttachmentProcessingTask;
using correlationtest::TestLog;
using ServerName = AttachmentProcessingTask::ServerName;

bool isLocalHost(std::string_view host)
{
    return host == "localhost" || host == "myself";
}

TEST(AttachmentProcessingServerName, RulesForVirtualHostsDynamicPortsAndPods)
{
    struct Case {
        const char* name;
        const char* virtualHost;
        bool ignorePorts;
        const char* pod;
        std::optional<ServerName> expected;
    };
    const Case cases[] = {
        // Dynamic ports without a virtual host: the host as written, the port as a wildcard.
        {"MyHost:8080", "", true, "", ServerName{"MyHost:*", 819}},
        {"MyHost:8080", "", false, "", std::nullopt},
        {"MyHost", "", true, "", std::nullopt},
        // A virtual host replaces the default, empty and local hosts.
        {"default-host:8080", "vhost", false, "", ServerName{"vhost:8080", 819}},
        {"default-host", "vhost", false, "", ServerName{"vhost", 1209}},
        {"default-host:8080", "vhost", true, "", ServerName{"vhost:*", 1209}},
        {"Default-Host", "vhost", false, "", ServerName{"vhost", 1209}},
        {":8080", "vhost", false, "", ServerName{"vhost:8080", 819}},
        {"LOCALHOST:80", "vhost", false, "", ServerName{"vhost:80", 819}},
        {"myself", "vhost", false, "", ServerName{"vhost", 1209}},
        {"remote.example:80", "vhost", false, "", std::nullopt},
        {"remote.example:80", "vhost", true, "", ServerName{"remote.example:*", 819}},
        // A pod name replaces local and numeric hosts only.
        {"10.1.2.3", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"10.1.2.3:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"localhost:80", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"app/LocalHost", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"[::1]:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"shop.example", "", false, "pod-7", std::nullopt},
        // More than one ':' and no ']' before the last: all host, no port.
        {"fe80::1:8080", "", true, "", std::nullopt},
        {"fe80::1:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"[fe80::1]:8080", "", true, "", ServerName{"[fe80::1]:*", 819}},
    };
    for (const Case& c : cases) {
        AttachmentProcessingTask::ServerNameSettings settings;
        settings.virtualHostName = c.virtualHost;
        settings.ignoreDynamicPorts = c.ignorePorts;
        settings.podName = c.pod;
        settings.isLocalHost = isLocalHost;
        EXPECT_EQ(AttachmentProcessingTask::processServerName(c.name, 819, settings), c.expected)
            << c.name << " vhost '" << c.virtualHost << "' ignorePorts " << c.ignorePorts
            << " pod '" << c.pod << "'";
    }
}

TEST(AttachmentProcessingServerName, WithoutAResolverNoHostIsLocal)
{
    AttachmentProcessingTask::ServerNameSettings settings;
    settings.virtualHostName = "vhost";
    EXPECT_EQ(AttachmentProcessingTask::processServerName("localhost", 819, settings),
              std::nullopt);
    EXPECT_EQ(AttachmentProcessingTask::processServerName("default-host", 819, settings),
              (ServerName{"vhost", 1209}));
}

class AttachmentProcessingForwarded : public testing::Test {
protected:
    AttachmentProcessingForwarded() : task(startup) {}

    // The chain as address texts, "none" when there is no chain.
    std::string chainOf(const char* remote, std::vector<const char*> headers)
    {
        std::vector<EncodedStringView> views;
        for (const char* h : headers) {
            views.emplace_back(h, 1209);
        }
        last = task.processForwardedAddresses(EncodedStringView(remote, 1209), views, log);
        if (!last.clientChain) {
            return "none";
        }
        std::string text;
        for (const util::IpContainer& element : *last.clientChain) {
            for (const auto& address : element.addresses()) {
                char buffer[64] = {};
                inet_ntop(address.type() == 4 ? AF_INET : AF_INET6, address.bytes().data(), buffer,
                          sizeof buffer);
                text += std::string(text.empty() ? "" : " ") + buffer;
            }
        }
        return text;
    }

    correlation::CorrelationStartupConfig startup;
    AttachmentProcessingTask task;
    AttachmentProcessingTask::ForwardedAddresses last;
    TestLog log{util::Log::LEVEL_INFO};
};

TEST_F(AttachmentProcessingForwarded, ChainStartsAfterTheClientAndEndsWithTheRemoteAddress)
{
    struct Case {
        const char* remote;
        std::vector<const char*> headers;
        const char* chain;
    };
    const Case cases[] = {
        {"10.0.0.3", {"10.0.0.1, 10.0.0.2"}, "10.0.0.2 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1", "10.0.0.2"}, "10.0.0.2 10.0.0.3"},
        {"10.0.0.3", {"for=10.0.0.1, for=10.0.0.2", "10.0.0.5"}, "10.0.0.2 10.0.0.5 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1, 10.0.0.1, 10.0.0.2, 10.0.0.1"}, "10.0.0.2 10.0.0.1 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1, 10.0.0.1"}, "10.0.0.3"},
        {"10.0.0.3:5555", {"2001:db8::1, 10.0.0.9"}, "10.0.0.9 10.0.0.3"},
        {"10.0.0.3", {}, "none"},
        {"10.0.0.3", {""}, "none"},
        {"10.0.0.3", {"10.0.0.1", "not-an-address"}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chainOf(c.remote, c.headers), c.chain) << c.remote;
        EXPECT_TRUE(last.remoteAddress.has_value()) << "the remote address is stored anyway";
    }
    EXPECT_TRUE(log.lines().empty()) << "a failed X-Forwarded-For list ends silently";
}

TEST_F(AttachmentProcessingForwarded, FailedForwardedHeaderDropsTheWholeChainAndIsThrottled)
{
    EXPECT_EQ(chainOf("10.0.0.3", {"10.0.0.1", "for=10.0.0.2;secret=1", "10.0.0.4"}), "none");
    ASSERT_TRUE(last.remoteAddress.has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "AttachmentProcessingTask::processXForwardForHeaders: "
                                   "parseHTTPHeaderForwarded failed for 'for=10.0.0.2;secret=1'");
    EXPECT_EQ(chainOf("bogus", {"10.0.0.1"}), "none");
    EXPECT_FALSE(last.remoteAddress.has_value());
    EXPECT_EQ(log.lines().size(), 1u) << "one parse-failure line per ten minutes";
    EXPECT_EQ(chainOf("", {"10.0.0.1"}), "none") << "no remote address, nothing to do";
}

TEST(AttachmentProcessingApplicationId, DefaultOnlyForUnsetIdsOrNodesThatAsk)
{
    correlation::CorrelationStartupConfig startup;
    startup.defaultApplicationId = "shop";
    const AttachmentProcessingTask task(startup);
    const util::HashableString empty("");
    const util::HashableString set("checkout");
    util::HashableString emptyHashOnly("x");
    emptyHashOnly.setHash(util::HashableString::hashBytes("", 0, 1209));
    struct Case {
        const util::HashableString* id;
        bool requested;
        bool methodNode;
        std::int32_t value;
        bool expected;
    };
    const Case cases[] = {
        {&empty, false, false, 0, true},  {&emptyHashOnly, false, false, 0, true},
        {&set, true, false, 0, false},    {nullptr, false, false, 0, false},
        {nullptr, true, false, -1, true}, {nullptr, true, true, 0, true},
        {nullptr, true, true, -1, false},
    };
    for (const Case& c : cases) {
        AttachmentProcessingTask::ApplicationIdState state;
        state.applicationId = c.id;
        state.nodeRequestsApplicationId = c.requested;
        state.methodNode = c.methodNode;
        state.methodNodeValue = c.value;
        EXPECT_EQ(task.needsDefaultApplicationId(state), c.expected)
            << (c.id ? c.id->text() : "(none)") << " requested " << c.requested << " method "
            << c.methodNode << " value " << c.value;
    }
    correlation::CorrelationStartupConfig noDefault;
    AttachmentProcessingTask::ApplicationIdState unset;
    unset.applicationId = &empty;
    EXPECT_FALSE(AttachmentProcessingTask(noDefault).needsDefaultApplicationId(unset));
}

} // namespace
