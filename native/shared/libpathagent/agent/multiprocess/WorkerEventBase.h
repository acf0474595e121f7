#pragma once

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class IWorkerEventSender;

/// A command as the worker holds it until it is sent: it writes itself into the sender's
/// frame buffer and has the sender transmit it. It owns all its data.
class WorkerEventBase {
public:
    WorkerEventBase() = default;
    WorkerEventBase(const WorkerEventBase&) = delete;
    WorkerEventBase& operator=(const WorkerEventBase&) = delete;
    virtual ~WorkerEventBase() = default;

    /// Whether the companion got it; false keeps the event queued for a later try. The debug
    /// log is null unless the debug switch is on.
    virtual bool send(IWorkerEventSender* sender, util::Log* log) = 0;
};

} // namespace agent::multiprocess
