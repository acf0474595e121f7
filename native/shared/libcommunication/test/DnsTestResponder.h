#pragma once

// A name server for the resolver's tests: UDP on 127.0.0.1 with an ephemeral port, answering A
// and AAAA questions from a table, NXDOMAIN for names it does not know, late, never or once
// released as told.
// One thread serves; every wait is bounded and watches the stop flag.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

struct DnsAnswer {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    /// The answer waits this long.
    std::chrono::milliseconds delay{0};
    /// No answer at all.
    bool never = false;
    /// The answer waits for release(name).
    bool held = false;
};

class DnsTestResponder {
public:
    DnsTestResponder()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_fd);
            throw std::runtime_error("bind failed");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~DnsTestResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    DnsTestResponder(const DnsTestResponder&) = delete;
    DnsTestResponder& operator=(const DnsTestResponder&) = delete;

    /// "127.0.0.1:<port>", the form the resolver takes as its name servers.
    std::string servers() const { return "127.0.0.1:" + std::to_string(m_port); }

    /// The answer for a name (lower case, no trailing dot); names not set get NXDOMAIN.
    void set(const std::string& name, DnsAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[name] = std::move(answer);
    }

    /// Sends the held answers of the name now, and answers its later questions at once (a
    /// question may still be on its way, or the resolver may ask again).
    void release(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_answers.find(name); found != m_answers.end()) {
            found->second.held = false;
        }
        for (Pending& pending : m_pending) {
            if (pending.name == name) {
                pending.due = Clock::now();
            }
        }
    }

    /// The questions received for the name, A and AAAA alike.
    int questions(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_questions.find(name);
        return found == m_questions.end() ? 0 : found->second;
    }

    int totalQuestions() const
    {
        std::lock_guard lock(m_mutex);
        int total = 0;
        for (const auto& [name, count] : m_questions) {
            total += count;
        }
        return total;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        Clock::time_point due;
        sockaddr_in peer;
        std::string packet;
        std::string name;
    };

    void serve()
    {
        while (!m_stop) {
            {
                std::lock_guard lock(m_mutex);
                const Clock::time_point now = Clock::now();
                for (auto it = m_pending.begin(); it != m_pending.end();) {
                    if (it->due <= now) {
                        sendTo(it->peer, it->packet);
                        it = m_pending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            pollfd descriptor{m_fd, POLLIN, 0};
            if (::poll(&descriptor, 1, 10) <= 0) {
                continue;
            }
            char buffer[512];
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            const ssize_t got = ::recvfrom(m_fd, buffer, sizeof(buffer), 0,
                                           reinterpret_cast<sockaddr*>(&peer), &length);
            if (got > 12) {
                answer(std::string(buffer, static_cast<std::size_t>(got)), peer);
            }
        }
    }

    void sendTo(const sockaddr_in& peer, const std::string& packet)
    {
        ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof(peer));
    }

    static void put16(std::string& out, unsigned value)
    {
        out += static_cast<char>((value >> 8) & 0xff);
        out += static_cast<char>(value & 0xff);
    }

    void answer(const std::string& query, const sockaddr_in& peer)
    {
        // The question: labels from byte 12 to the empty label, then type and class.
        std::size_t at = 12;
        std::string name;
        while (at < query.size() && query[at] != 0) {
            const auto label = static_cast<std::size_t>(static_cast<unsigned char>(query[at]));
            if (at + 1 + label > query.size()) {
                return;
            }
            name += name.empty() ? "" : ".";
            name.append(query, at + 1, label);
            at += 1 + label;
        }
        if (at + 5 > query.size()) {
            return;
        }
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
        const unsigned type = (static_cast<unsigned char>(query[at + 1]) << 8) |
                              static_cast<unsigned char>(query[at + 2]);
        const std::size_t questionEnd = at + 5;

        DnsAnswer found;
        bool known = false;
        {
            std::lock_guard lock(m_mutex);
            ++m_questions[name];
            const auto entry = m_answers.find(name);
            if (entry != m_answers.end()) {
                found = entry->second;
                known = true;
            }
        }
        if (found.never) {
            return;
        }
        std::vector<std::string> records;
        if (known && type == 1) {
            for (const std::string& text : found.ipv4) {
                in_addr address{};
                ::inet_pton(AF_INET, text.c_str(), &address);
                records.emplace_back(reinterpret_cast<const char*>(&address), 4);
            }
        } else if (known && type == 28) {
            for (const std::string& text : found.ipv6) {
                in6_addr address{};
                ::inet_pton(AF_INET6, text.c_str(), &address);
                records.emplace_back(reinterpret_cast<const char*>(&address), 16);
            }
        }
        std::string packet = query.substr(0, 2);
        const unsigned recursionDesired = static_cast<unsigned char>(query[2]) & 0x01;
        put16(packet, 0x8080 | (recursionDesired << 8) | (known ? 0 : 3));
        put16(packet, 1);
        put16(packet, static_cast<unsigned>(records.size()));
        put16(packet, 0);
        put16(packet, 0);
        packet.append(query, 12, questionEnd - 12);
        for (const std::string& data : records) {
            put16(packet, 0xc00c); // the question's name
            put16(packet, type);
            put16(packet, 1);
            put16(packet, 0);
            put16(packet, 60);
            put16(packet, static_cast<unsigned>(data.size()));
            packet += data;
        }
        bool now = true;
        {
            // Whether it is held is asked again here, under the lock that release() takes: a
            // release made while this answer was being built finds no pending entry yet, and
            // the entry would wait for good.
            std::lock_guard lock(m_mutex);
            const auto entry = m_answers.find(name);
            const bool held = entry != m_answers.end() && entry->second.held;
            if (held || found.delay.count() > 0) {
                const Clock::time_point due =
                    held ? Clock::time_point::max() : Clock::now() + found.delay;
                m_pending.push_back({due, peer, packet, name});
                now = false;
            }
        }
        if (now) {
            sendTo(peer, packet);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, DnsAnswer> m_answers;
    std::map<std::string, int> m_questions;
    std::vector<Pending> m_pending;
    std::thread m_thread;
};

} // namespace dnstest
