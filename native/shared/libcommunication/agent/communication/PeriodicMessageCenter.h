#pragma once

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/DispatchingTypes.h>

#include <protobuf-c/protobuf-c.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace agent::communication {

class MessageAllocator;

namespace detail {

/// The typed producer of a periodic event, shared by the untyped producer the centre keeps,
/// so that it lives as long as the centre may run it.
template <class T>
class PeriodicEventTaskHandler {
public:
    using Producer = std::function<T*(MessageAllocator&)>;

    explicit PeriodicEventTaskHandler(Producer producer) : m_producer(std::move(producer)) {}

    ProtobufCMessage* operator()(MessageAllocator& allocator) const
    {
        T* message = m_producer(allocator);
        return message != nullptr ? &message->base : nullptr;
    }

private:
    Producer m_producer;
};

/// The typed factory and answer handler of a periodic request whose answers are messages of
/// type Response, shared by the untyped functions the centre keeps.
template <class Request, class Response>
class PeriodicRequestTaskHandler {
public:
    using Producer = std::function<Request*(MessageAllocator&)>;
    using Handler = std::function<void(const BaseMessageContext&)>;

    PeriodicRequestTaskHandler(Producer producer, Handler handler)
        : m_producer(std::move(producer)), m_handler(std::move(handler))
    {
    }

    ProtobufCMessage* request(MessageAllocator& allocator) const
    {
        Request* message = m_producer(allocator);
        return message != nullptr ? &message->base : nullptr;
    }
    void answer(const BaseMessageContext& response) const
    {
        if (m_handler) {
            m_handler(response);
        }
    }

private:
    Producer m_producer;
    Handler m_handler;
};

} // namespace detail

/// Runs the agent's heartbeat, its periodic requests and its periodic events: modules register
/// a task, the centre builds the message with it at each period, sends it and backs off from
/// tasks that keep failing.
class PeriodicMessageCenter {
public:
    /// Builds the message of one run from the allocator; null sends nothing this time.
    using MessageFunction = std::function<ProtobufCMessage*(MessageAllocator&)>;
    using AnswerFunction = std::function<void(const BaseMessageContext&)>;
    using SimpleFunction = std::function<void()>;
    /// The event, sync-event, request, switch-URL and managed-event tasks now running.
    using RunningTasks = std::array<std::string, 5>;

    struct RequestOptions {
        bool unusedFirst = false;
        bool unusedSecond = false;
        /// Priority HIGH, and the task goes first in the timer's list.
        bool highPriority = false;
        std::string name;
        /// Runs every periodFactor timer periods.
        std::uint16_t periodFactor = 1;
        bool runImmediately = false;
    };

    struct EventOptions {
        /// The message goes to the host's OS agent instead of the server.
        bool toHostAgent = false;
        /// Runs on the managed-events timer.
        bool managed = false;
        std::string name;
        std::uint16_t periodFactor = 1;
        bool toAllServers = false;
        bool runWhenInactive = false;
        bool runImmediately = false;
        bool runWhenDeactivated = false;
        SimpleFunction afterSend;
        /// Built once more when the centre shuts down, after its timers have stopped, and sent
        /// as the event's messages are: what a task collected since its last run (an open
        /// period) would otherwise be lost. Null: nothing more to send.
        MessageFunction atShutdown;
    };

    struct ShutdownTaskOptions {
        bool managed = false;
        std::string name;
    };

    /// A task of the agent's own upkeep: no message, run whatever the agent's state.
    struct TaskOptions {
        std::string name;
        /// Runs every periodFactor timer periods, the first time one period after it was added.
        std::uint16_t periodFactor = 1;
    };

    virtual ~PeriodicMessageCenter() = default;

    virtual void addShutdownTask(SimpleFunction task, const ShutdownTaskOptions& options) = 0;
    /// Runs the task on the events' timer; a centre without timers runs none.
    virtual void addPeriodicTask(SimpleFunction /*task*/, const TaskOptions& /*options*/) {}
    virtual void stopEventTimers() = 0;
    virtual void stopSyncEventTimer() = 0;
    virtual void stopRequestTimer() = 0;
    virtual void start() = 0;
    virtual void shutdown() = 0;
    virtual bool lastHeartbeatSucceeded() const = 0;
    virtual void startSyncEventTimer() = 0;
    /// When a periodic request task last started (clock nanoseconds).
    virtual std::int64_t getLastRequestRunTime() const = 0;
    virtual std::int64_t getPeriodicTaskIntervalMs() const = 0;
    virtual RunningTasks getRunningTasks() const = 0;
    virtual void registerPeriodicRequest(ContentType contentType, MessageFunction request,
                                         AnswerFunction answer,
                                         const ProtobufCMessageDescriptor* answerDescriptor,
                                         const RequestOptions& options,
                                         SimpleFunction failure) = 0;
    virtual void registerPeriodicEvent(ContentType contentType, MessageFunction event,
                                       const EventOptions& options) = 0;
    virtual void registerSyncPeriodicEvent(ContentType contentType, MessageFunction event,
                                           const EventOptions& options) = 0;

    /// Registers a periodic event of one generated message type under the content type its
    /// record defaults to; a task without a name is named after the type's full name.
    template <class T, void (*Init)(T*)>
    void registerPeriodicEventTask(std::function<T*(MessageAllocator&)> producer,
                                   EventOptions options)
    {
        T defaults;
        Init(&defaults);
        auto handler = std::make_shared<detail::PeriodicEventTaskHandler<T>>(std::move(producer));
        if (options.name.empty()) {
            options.name = defaults.base.descriptor->name;
        }
        registerPeriodicEvent(
            static_cast<ContentType>(defaults.contenttype),
            [handler](MessageAllocator& allocator) { return (*handler)(allocator); }, options);
    }

    /// Registers a periodic request of one generated request type under the content type its
    /// record defaults to, answered by messages of the response type; a task without a name is
    /// named after the request type's full name.
    template <class Request, void (*RequestInit)(Request*), class Response,
              void (*ResponseInit)(Response*)>
    void registerPeriodicRequestTask(std::function<Request*(MessageAllocator&)> producer,
                                     AnswerFunction answer, RequestOptions options,
                                     SimpleFunction failure)
    {
        Request defaults;
        RequestInit(&defaults);
        Response answerDefaults;
        ResponseInit(&answerDefaults);
        auto handler = std::make_shared<detail::PeriodicRequestTaskHandler<Request, Response>>(
            std::move(producer), std::move(answer));
        if (options.name.empty()) {
            options.name = defaults.base.descriptor->name;
        }
        registerPeriodicRequest(
            static_cast<ContentType>(defaults.contenttype),
            [handler](MessageAllocator& allocator) { return handler->request(allocator); },
            [handler](const BaseMessageContext& response) { handler->answer(response); },
            answerDefaults.base.descriptor, options, std::move(failure));
    }

protected:
    PeriodicMessageCenter() = default;
    PeriodicMessageCenter(const PeriodicMessageCenter&) = default;
    PeriodicMessageCenter& operator=(const PeriodicMessageCenter&) = default;
};

/// The centre of agents that talk to no server: nothing runs, and the heartbeat counts as good.
class NoopPeriodicMessageCenter : public PeriodicMessageCenter {
public:
    void addShutdownTask(SimpleFunction, const ShutdownTaskOptions&) override {}
    void stopEventTimers() override {}
    void stopSyncEventTimer() override {}
    void stopRequestTimer() override {}
    void start() override {}
    void shutdown() override {}
    bool lastHeartbeatSucceeded() const override { return true; }
    void startSyncEventTimer() override {}
    std::int64_t getLastRequestRunTime() const override { return 0; }
    std::int64_t getPeriodicTaskIntervalMs() const override { return 10000; }
    RunningTasks getRunningTasks() const override
    {
        return {"(none)", "(none)", "(none)", "(none)", "(none)"};
    }
    void registerPeriodicRequest(ContentType, MessageFunction, AnswerFunction,
                                 const ProtobufCMessageDescriptor*, const RequestOptions&,
                                 SimpleFunction) override
    {
    }
    void registerPeriodicEvent(ContentType, MessageFunction, const EventOptions&) override {}
    void registerSyncPeriodicEvent(ContentType, MessageFunction, const EventOptions&) override {}
};

} // namespace agent::communication
