#pragma once

// Keeps the HTTP requests of the tests on loopback: a connection guard of the utility library's
// HTTP client that refuses any other host name or address, before it is resolved or connected,
// and fails the running test. A test that forgot to point a platform endpoint at its stand-in
// thus fails instead of reaching the network.

#include <util/http/ConnectionGuard.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class LoopbackGuard final : public util::http::ConnectionGuard {
public:
    LoopbackGuard() { util::http::setConnectionGuard(this); }
    ~LoopbackGuard() override { util::http::setConnectionGuard(nullptr); }
    LoopbackGuard(const LoopbackGuard&) = delete;
    LoopbackGuard& operator=(const LoopbackGuard&) = delete;

    static bool isLoopbackHost(std::string_view host)
    {
        if (host == "localhost" || host == "[::1]" || host == "::1") {
            return true;
        }
        in_addr v4{};
        const std::string text(host);
        return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
    }

    static bool isLoopbackAddress(const sockaddr* address, socklen_t length)
    {
        if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        }
        if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            return IN6_IS_ADDR_LOOPBACK(&v6) ||
                   (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
        }
        return false;
    }

    bool allowsHost(std::string_view host) override
    {
        if (isLoopbackHost(host)) {
            return true;
        }
        refuse("host '" + std::string(host) + "'");
        return false;
    }

    bool allowsAddress(const sockaddr* address, socklen_t length) override
    {
        if (isLoopbackAddress(address, length)) {
            return true;
        }
        refuse("address of family " + std::to_string(address->sa_family));
        return false;
    }

    /// What was refused, in order.
    std::vector<std::string> refusals() const
    {
        std::lock_guard lock(m_mutex);
        return m_refusals;
    }

private:
    void refuse(const std::string& what)
    {
        {
            std::lock_guard lock(m_mutex);
            m_refusals.push_back(what);
        }
        ADD_FAILURE() << "HTTP request to the non-loopback " << what
                      << ": point the endpoint at a loopback stand-in";
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_refusals;
};

/// Keeps a guard installed while the test binary runs:
/// testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment).
class LoopbackGuardEnvironment final : public testing::Environment {
public:
    void SetUp() override { m_guard = std::make_unique<LoopbackGuard>(); }
    void TearDown() override { m_guard.reset(); }

private:
    std::unique_ptr<LoopbackGuard> m_guard;
};

} // namespace testsupport
