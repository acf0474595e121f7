#pragma once

// The loopback stand-in of the Lambda extensions interface, on the platform stand-in: the
// register request gets a scripted answer (by default 200 with an identifier header and an
// account id), and each next-event request is held until the test hands it an event. The
// stand-in lets held requests go (with 503) before its server stops.

#include "PlatformStandIn.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace testserver::lambda {

inline constexpr const char* REGISTER_PATH = "/2020-01-01/extension/register";
inline constexpr const char* NEXT_EVENT_PATH = "/2020-01-01/extension/event/next";
inline constexpr const char* DEFAULT_IDENTIFIER = "6f1c3a52-9d7e-4b1a-8c2f-0e5d4b3a2f10";
inline constexpr const char* DEFAULT_ACCOUNT_ID = "123456789012";

/// An invoke event with the deadline text as it stands in the JSON ("1700000000123").
inline Reply invokeEvent(const std::string& deadlineMs)
{
    return platform::PlatformStandIn::json(R"({"eventType":"INVOKE","deadlineMs":)" + deadlineMs +
                                 R"(,"requestId":"r-1","invokedFunctionArn":"arn:x"})");
}

class LambdaExtensionsStandIn {
public:
    LambdaExtensionsStandIn() : m_events(std::make_shared<Events>())
    {
        setRegisterReply(registerReply(DEFAULT_IDENTIFIER, DEFAULT_ACCOUNT_ID));
        std::shared_ptr<Events> events = m_events;
        m_platform.server().route(NEXT_EVENT_PATH, [events](const RecordedRequest&) {
            std::unique_lock lock(events->mutex);
            ++events->waiting;
            events->changed.notify_all();
            events->changed.wait(lock, [&] { return events->closed || !events->queue.empty(); });
            --events->waiting;
            if (events->queue.empty()) {
                return Reply::withStatus(503);
            }
            Reply reply = std::move(events->queue.front());
            events->queue.pop_front();
            return reply;
        });
    }
    ~LambdaExtensionsStandIn() { close(); }
    LambdaExtensionsStandIn(const LambdaExtensionsStandIn&) = delete;
    LambdaExtensionsStandIn& operator=(const LambdaExtensionsStandIn&) = delete;

    /// A register answer: 200, the identifier header under the given name spelling (with
    /// blanks around the value), and the body with the account id (none when empty).
    static Reply registerReply(const std::string& identifier, const std::string& accountId,
                               const std::string& headerName = "Lambda-Extension-Identifier")
    {
        Reply reply = platform::PlatformStandIn::json(
            accountId.empty() ? R"({"functionName":"f"})"
                              : R"({"functionName":"f","accountId":")" + accountId + "\"}");
        if (!identifier.empty()) {
            reply.headers.emplace_back(headerName, " \t" + identifier + " ");
        }
        return reply;
    }

    /// Replaces the answer of every later register request.
    void setRegisterReply(Reply reply)
    {
        m_platform.server().route(REGISTER_PATH, [reply](const RecordedRequest& request) {
            return request.method == "POST" ? reply : Reply::withStatus(405);
        });
    }

    /// The next held (or next arriving) next-event request gets this answer.
    void releaseEvent(Reply reply)
    {
        std::lock_guard lock(m_events->mutex);
        m_events->queue.push_back(std::move(reply));
        m_events->changed.notify_all();
    }

    /// Waits until `count` next-event requests are held; false on time-out.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_events->mutex);
        return m_events->changed.wait_for(lock, timeout,
                                          [&] { return m_events->waiting >= count; });
    }

    /// Lets every held request go with 503, and every later one at once.
    void close()
    {
        std::lock_guard lock(m_events->mutex);
        m_events->closed = true;
        m_events->changed.notify_all();
    }

    /// "127.0.0.1:<port>", the form of AWS_LAMBDA_RUNTIME_API.
    std::string runtimeApi() const { return m_platform.hostAndPort(); }
    std::vector<RecordedRequest> requestsTo(const std::string& path) const
    {
        return m_platform.requestsTo(path);
    }
    platform::PlatformStandIn& platform() { return m_platform; }

private:
    struct Events {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Reply> queue;
        std::size_t waiting = 0;
        bool closed = false;
    };

    std::shared_ptr<Events> m_events;
    platform::PlatformStandIn m_platform;
};

} // namespace testserver::lambda
