#pragma once

// A stand-in for the host's OS agent, for the local channel's tests and benchmark: a Unix
// stream listener at the channel's socket path that parses frames against the wire layout
// written out here (not with the code under test).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mqtest {

// Frame: u8 format (2), u8 kind, u32 payload size, i64 sender pid, u32 check value, payload;
// host byte order, unaligned.
struct Frame {
    uint8_t format = 0;
    uint8_t kind = 0;
    uint32_t size = 0;
    int64_t pid = 0;
    uint32_t check = 0;
    std::vector<uint8_t> payload;
};

// The check value as the peer computes it: accumulator pid + 20; a word collects bytes; at each
// positive multiple of 4 the word is XORed in and cleared (that byte is skipped).
// A temporary directory (mkdtemp pattern, kept short: the socket path must fit the 107 bytes
// of a socket address) holding the OS agent's configuration directory, set as
// ZQ_VAR_CONFIG_DIR; call it before the agent's paths are first computed. Aborts on failure.
inline std::string makeVarConfigDir(std::string pattern)
{
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    std::filesystem::create_directories(pattern + "/vostrelan/sorbanix/agent/config");
    ::setenv("ZQ_VAR_CONFIG_DIR", pattern.c_str(), 1);
    return pattern;
}

// The stand-in's socket path below such a directory.
inline std::string discoverySocketPathIn(const std::string& varConfigDir)
{
    return varConfigDir + "/vostrelan/sorbanix/agent/config/discovery_entry_point";
}

inline uint32_t peerCheckValue(const std::vector<uint8_t>& payload, int64_t pid)
{
    uint32_t acc = static_cast<uint32_t>(pid) + 20;
    uint32_t word = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            acc ^= word;
            word = 0;
        } else {
            word = (word << 8) | payload[i];
        }
    }
    return acc ^ word;
}

inline std::vector<uint8_t> encodeFrame(uint8_t kind, const std::vector<uint8_t>& payload,
                                        int64_t pid, uint8_t format = 2, int checkDelta = 0)
{
    std::vector<uint8_t> out(18 + payload.size());
    const uint32_t size = static_cast<uint32_t>(payload.size());
    const uint32_t check = peerCheckValue(payload, pid) + static_cast<uint32_t>(checkDelta);
    out[0] = format;
    out[1] = kind;
    std::memcpy(&out[2], &size, 4);
    std::memcpy(&out[6], &pid, 8);
    std::memcpy(&out[14], &check, 4);
    if (!payload.empty()) {
        std::memcpy(&out[18], payload.data(), payload.size());
    }
    return out;
}

inline std::vector<uint8_t> managementPayload(uint8_t type)
{
    return {'T', 'O', 'L', 'V', 'M', 'Q', 1, type};
}

inline std::vector<uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

class OsAgentStandIn {
public:
    explicit OsAgentStandIn(std::string path) : m_path(std::move(path)) { start(); }
    ~OsAgentStandIn() { stop(); }

    void start()
    {
        ::unlink(m_path.c_str());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0) {
            throw std::runtime_error("stand-in cannot listen at " + m_path);
        }
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }

    // Closes the listener and every connection.
    void stop()
    {
        if (!m_running.exchange(false)) {
            return;
        }
        m_thread.join();
        ::close(m_listener);
        std::lock_guard lock(m_mutex);
        if (m_client != -1) {
            ::close(m_client);
            m_client = -1;
        }
        ::unlink(m_path.c_str());
    }

    // Stops (or resumes) reading, so that the client's writes back up.
    void setStalled(bool stalled) { m_stalled = stalled; }

    // Writes raw bytes to the connected client.
    bool sendRaw(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard lock(m_mutex);
        return m_client != -1 && ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(bytes.size());
    }

    // Closes the current connection (the client sees a broken pipe on its next write).
    void dropClient()
    {
        std::lock_guard lock(m_mutex);
        if (m_client != -1) {
            ::close(m_client);
            m_client = -1;
        }
    }

    std::vector<Frame> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    int connections() const { return m_connections; }
    bool framingError() const { return m_framingError; }

    // Waits until the frames that arrived satisfy the condition.
    template <class Condition>
    bool waitForFramesWhere(Condition condition, int ms = 5000) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return condition(m_frames); });
    }
    // Waits until at least count frames arrived.
    bool waitForFrames(std::size_t count, int ms = 5000) const
    {
        return waitForFramesWhere([count](const auto& frames) { return frames.size() >= count; },
                                  ms);
    }
    bool waitForConnections(int count, int ms = 5000) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_connections >= count; });
    }

private:
    void run()
    {
        std::vector<uint8_t> pending;
        while (m_running) {
            int client;
            {
                std::lock_guard lock(m_mutex);
                client = m_client;
            }
            struct pollfd fds[2] = {{m_listener, POLLIN, 0}, {client, POLLIN, 0}};
            const nfds_t count = (client != -1 && !m_stalled) ? 2 : 1;
            if (::poll(fds, count, 10) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard lock(m_mutex);
                if (m_client != -1) {
                    ::close(m_client);
                }
                m_client = accepted;
                pending.clear();
                ++m_connections;
                m_changed.notify_all();
                continue;
            }
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
                uint8_t buffer[65536];
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    std::lock_guard lock(m_mutex);
                    if (m_client == client) {
                        ::close(m_client);
                        m_client = -1;
                    }
                    pending.clear();
                    continue;
                }
                pending.insert(pending.end(), buffer, buffer + n);
                parse(pending);
            }
        }
    }

    void parse(std::vector<uint8_t>& pending)
    {
        while (pending.size() >= 18) {
            Frame frame;
            frame.format = pending[0];
            frame.kind = pending[1];
            std::memcpy(&frame.size, &pending[2], 4);
            std::memcpy(&frame.pid, &pending[6], 8);
            std::memcpy(&frame.check, &pending[14], 4);
            if (frame.format != 2 || frame.size == 0 || frame.size > 32 * 1024 * 1024) {
                m_framingError = true;
                pending.clear();
                return;
            }
            if (pending.size() < 18 + frame.size) {
                return;
            }
            frame.payload.assign(pending.begin() + 18, pending.begin() + 18 + frame.size);
            pending.erase(pending.begin(), pending.begin() + 18 + frame.size);
            if (peerCheckValue(frame.payload, frame.pid) != frame.check) {
                m_framingError = true;
            }
            std::lock_guard lock(m_mutex);
            m_frames.push_back(std::move(frame));
            m_changed.notify_all();
        }
    }

    std::string m_path;
    int m_listener = -1;
    int m_client = -1;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_framingError{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Frame> m_frames;
    std::thread m_thread;
};

} // namespace mqtest
