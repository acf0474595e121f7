#pragma once

// A TCP port of its own on 127.0.0.1 for a test's transfers: refusing (bound, not listening:
// every connect is refused at once) or silent (listening, never accepting: a connect completes,
// and the request waits for an answer that never comes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class LoopbackTcpPort {
public:
    enum class Mode { REFUSING, SILENT };

    explicit LoopbackTcpPort(Mode mode)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            (mode == Mode::REFUSING || ::listen(m_fd, 8) == 0) &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~LoopbackTcpPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    LoopbackTcpPort(const LoopbackTcpPort&) = delete;
    LoopbackTcpPort& operator=(const LoopbackTcpPort&) = delete;

    /// 0 when the port could not be made.
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace testsupport
