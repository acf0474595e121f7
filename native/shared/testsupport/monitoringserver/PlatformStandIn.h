#pragma once

// The loopback stand-in of the platforms' metadata services (instance metadata, task metadata,
// cluster API), built on the test monitoring server: answers by method, path and request
// headers with a scripted reply, records every request with its headers, and offers the
// misbehaviours the detectors must survive (silent, slow, delayed, oversize, redirect, close in
// the body). HTTPS with the test CA when built with the TLS options.

#include "TestMonitoringServer.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testserver::platform {

/// When a rule answers: the method (empty: any) and headers that must be present with the
/// given values (an empty value: present with any value), compared without regard to case in
/// their names.
struct Match {
    std::string method;
    Headers headers;
};

class PlatformStandIn {
public:
    explicit PlatformStandIn(const TestMonitoringServer::Options& options = {})
        : m_server(options), m_rules(std::make_shared<Rules>())
    {
    }

    /// Answers requests to the path that match with the reply; rules of one path are tried in
    /// the order they were given, and a request no rule takes gets 404.
    void answer(const std::string& path, Match match, Reply reply)
    {
        std::lock_guard lock(m_rules->mutex);
        auto& rules = m_rules->byPath[path];
        if (rules.empty()) {
            std::shared_ptr<Rules> all = m_rules;
            m_server.route(path, [all, path](const RecordedRequest& request) {
                return all->replyFor(path, request);
            });
        }
        rules.emplace_back(std::move(match), std::move(reply));
    }
    /// GET of the path, any headers.
    void get(const std::string& path, Reply reply) { answer(path, {"GET", {}}, std::move(reply)); }

    static Reply json(std::string body) { return Reply::text(std::move(body), "application/json"); }
    static Reply text(std::string body) { return Reply::text(std::move(body)); }
    /// A text body under another status than 200.
    static Reply text(int status, std::string body)
    {
        Reply reply = Reply::text(std::move(body));
        reply.status = status;
        return reply;
    }
    /// Nothing is sent for the delay, then the reply.
    static Reply delayed(Reply reply, std::chrono::milliseconds delay)
    {
        reply.fault = Fault::DELAY_BEFORE_HEADERS;
        reply.delay = delay;
        return reply;
    }
    /// The body goes one byte per pause.
    static Reply slow(std::string body, std::chrono::milliseconds pause)
    {
        Reply reply = Reply::text(std::move(body));
        reply.trickle = pause;
        return reply;
    }
    static Reply oversize(std::size_t bytes) { return Reply::text(std::string(bytes, 'o')); }
    static Reply redirect(std::string location) { return Reply::redirect(std::move(location)); }
    /// The head and half of the body, then the connection is reset.
    static Reply closeMidBody(std::string body)
    {
        Reply reply = Reply::text(std::move(body));
        reply.fault = Fault::RESET_IN_BODY;
        return reply;
    }

    /// Accepts and records, never answers (from now on).
    void setSilent(bool silent) { m_server.setSilent(silent); }
    /// "http://127.0.0.1:<port>" (https with TLS), the base of the endpoint settings.
    std::string base() const { return m_server.url(""); }
    /// "127.0.0.1:<port>", for callers that take a host instead of a base URL.
    std::string hostAndPort() const
    {
        const std::string b = base();
        return b.substr(b.find("://") + 3);
    }
    std::string url(const std::string& path) const { return m_server.url(path); }
    std::string url(const std::string& host, const std::string& path) const
    {
        return m_server.url(host, path);
    }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    /// The recorded requests of one path (without query), in order.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const
    {
        std::vector<RecordedRequest> found;
        for (RecordedRequest& request : m_server.requests()) {
            if (request.path == path) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }
    TestMonitoringServer& server() { return m_server; }

private:
    struct Rules {
        std::mutex mutex;
        std::map<std::string, std::vector<std::pair<Match, Reply>>> byPath;

        Reply replyFor(const std::string& path, const RecordedRequest& request)
        {
            std::lock_guard lock(mutex);
            for (const auto& [match, reply] : byPath[path]) {
                if (matches(match, request)) {
                    return reply;
                }
            }
            Reply notFound = Reply::text("not found");
            notFound.status = 404;
            return notFound;
        }

        static bool matches(const Match& match, const RecordedRequest& request)
        {
            if (!match.method.empty() && match.method != request.method) {
                return false;
            }
            for (const auto& [name, value] : match.headers) {
                const auto got = request.header(name);
                if (!got || (!value.empty() && *got != value)) {
                    return false;
                }
            }
            return true;
        }
    };

    TestMonitoringServer m_server;
    std::shared_ptr<Rules> m_rules;
};

} // namespace testserver::platform
