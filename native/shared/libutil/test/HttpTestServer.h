#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for the HTTP client tests. One
// thread accepts, one thread serves each connection, every response closes its connection, and
// every wait is bounded, so the server ends by itself even when a client vanishes.
//
// Routes:
//   /hello        200, text/plain, "hello world"
//   /plain        200 without Content-Type, "x"
//   /echo         200, text/plain: the request's method line, headers and body, as received
//   /cookie       200, text/plain, with a Set-Cookie and a Server header
//   /status/404   404, text/plain
//   /big          200, 100,000 bytes of 'a' to 'z'
//   /slow         200 with a 100-byte body sent one byte every 50 ms (5 s in all)
// A query string does not change the route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

/// A socket listening on 127.0.0.1 at an ephemeral port; the port goes to port.
inline int listenOnLoopback(std::uint16_t& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("bind/listen failed");
    }
    port = ntohs(address.sin_port);
    return listener;
}

/// Waits for the events on the socket in short steps until the deadline or until stopping.
inline bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>& stopping)
{
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, events, 0};
        if (::poll(&entry, 1, 20) > 0) {
            return true;
        }
    }
    return false;
}

class HttpTestServer {
public:
    static constexpr std::size_t SLOW_BODY_SIZE = 100;
    static constexpr std::size_t BIG_BODY_SIZE = 100000;

    HttpTestServer()
    {
        m_listener = listenOnLoopback(m_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    ~HttpTestServer()
    {
        m_stopping = true;
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections.swap(m_connections);
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    /// How many connections were accepted so far.
    int connectionCount() const { return m_accepted.load(); }

    /// Whether a /slow response ended early because its client went away.
    bool slowClientLeft() const { return m_slowClientLeft.load(); }

    /// The request line ("METHOD /path HTTP/1.1") of the latest request read in full.
    std::string lastRequestLine() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRequestLine;
    }

private:
    static constexpr auto IO_DEADLINE = std::chrono::seconds(5);

    void acceptLoop()
    {
        while (!m_stopping) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            ++m_accepted;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, connection] {
                serve(connection);
                ::close(connection);
            });
        }
    }

    bool sendAll(int fd, const std::string& data) const
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// The request head and as much of the body as Content-Length announces.
    bool readRequest(int fd, std::string& head, std::string& body) const
    {
        const auto deadline = std::chrono::steady_clock::now() + IO_DEADLINE;
        std::string data;
        std::size_t headEnd = std::string::npos;
        std::size_t bodyLength = 0;
        char buffer[4096];
        while (true) {
            if (headEnd == std::string::npos) {
                headEnd = data.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    head = data.substr(0, headEnd + 2);
                    bodyLength = contentLength(head);
                }
            }
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) {
                body = data.substr(headEnd + 4, bodyLength);
                return true;
            }
            if (!waitFor(fd, POLLIN, deadline, m_stopping)) {
                return false;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    static std::size_t contentLength(const std::string& head)
    {
        std::string lower;
        for (char c : head) {
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    static std::string response(const char* status, const char* contentType,
                                const std::string& body, const std::string& extraHeaders = {})
    {
        std::string text = std::string("HTTP/1.1 ") + status + "\r\n";
        if (contentType != nullptr) {
            text += std::string("Content-Type: ") + contentType + "\r\n";
        }
        text += extraHeaders;
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "Connection: close\r\n\r\n";
        return text;
    }

    void serve(int fd)
    {
        std::string head;
        std::string body;
        if (!readRequest(fd, head, body)) {
            return;
        }
        const std::size_t methodEnd = head.find(' ');
        const std::size_t pathEnd = head.find(' ', methodEnd + 1);
        const std::string method = head.substr(0, methodEnd);
        const std::string target = head.substr(methodEnd + 1, pathEnd - methodEnd - 1);
        const std::string path = target.substr(0, target.find('?'));
        const bool isHead = method == "HEAD";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastRequestLine = head.substr(0, head.find("\r\n"));
        }

        auto reply = [&](const char* status, const char* contentType, const std::string& text) {
            sendAll(fd, response(status, contentType, text) + (isHead ? "" : text));
        };
        if (path == "/hello") {
            reply("200 OK", "text/plain", "hello world");
        } else if (path == "/plain") {
            reply("200 OK", nullptr, "x");
        } else if (path == "/echo") {
            reply("200 OK", "text/plain", head + body);
        } else if (path == "/cookie") {
            const std::string text = "ok";
            sendAll(fd, response("200 OK", "text/plain", text,
                                 "Set-Cookie: session=secret-set-cookie\r\nServer: test/1\r\n") +
                            (isHead ? "" : text));
        } else if (path == "/big") {
            std::string big(BIG_BODY_SIZE, ' ');
            for (std::size_t i = 0; i < big.size(); ++i) {
                big[i] = static_cast<char>('a' + i % 26);
            }
            reply("200 OK", "application/octet-stream", big);
        } else if (path == "/slow") {
            serveSlowly(fd);
        } else {
            reply("404 Not Found", "text/plain", "not found");
        }
    }

    void serveSlowly(int fd)
    {
        if (!sendAll(fd, response("200 OK", "text/plain", std::string(SLOW_BODY_SIZE, 's')))) {
            return;
        }
        for (std::size_t i = 0; i < SLOW_BODY_SIZE && !m_stopping; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!sendAll(fd, "s")) {
                m_slowClientLeft = true;
                return;
            }
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_slowClientLeft{false};
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::string m_lastRequestLine;
    std::thread m_acceptor;
};

/// A loopback port that refuses connections while the object lives: bound, never listening.
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        m_port = ntohs(address.sin_port);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort() { ::close(m_fd); }

    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace testhttp
