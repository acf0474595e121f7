#pragma once

#include <agent/multiprocess/WorkerEventBase.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace agent::multiprocess {

class IWorkerEventSender;

/// The bounded queue through which every command leaves a worker. Producers on any thread
/// push; senders (the worker's periodic task, and a direct-mode worker's shutdown) take turns,
/// in push order: a command whose send fails stays first and holds back all later ones until a
/// later sendPending gets it through.
class CmdQueue {
public:
    using DebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;
    /// Run by the sending thread, with the sending turn held, before each send and once more
    /// after a send failed: when the companion was replaced it pushes what the worker must
    /// announce again (pushAhead) and answers true; false when nothing changed.
    using CompanionCheck = std::function<bool(CmdQueue&)>;

    static constexpr std::size_t CAPACITY = 8192;
    /// How often one sendPending may go round because a check found a new companion.
    static constexpr int MAX_SEND_ROUNDS = 3;

    explicit CmdQueue(DebugLogger debugLogger);
    ~CmdQueue();
    CmdQueue(const CmdQueue&) = delete;
    CmdQueue& operator=(const CmdQueue&) = delete;

    /// Not owned; null until the multi-process handler sets it, and again once it stops
    /// command queueing.
    void setSender(IWorkerEventSender* sender) noexcept;
    IWorkerEventSender* getSender() const noexcept;

    /// True when the queue took the event. False when it is full or has no sender: the event
    /// then stays with the caller, who must not count it as sent. The first push starts the
    /// worker-side threads through the sender (retried by later pushes until that works).
    bool push(std::unique_ptr<WorkerEventBase>&& event);
    /// As push, for what a new companion must know before the commands that wait (the
    /// worker's registrations): these go first at the next send, ahead also of a head that
    /// failed for the companion that is gone, in the order they were pushed ahead. Bounded by
    /// CAPACITY of their own; never starts the worker's threads.
    bool pushAhead(std::unique_ptr<WorkerEventBase>&& event);
    /// Set before the queue is handed out (not while it sends).
    void setCompanionCheck(CompanionCheck check);
    /// Sends what can be sent now. Any thread: a second caller sleeps until the first is done
    /// (which may block in the transport), so that each event goes once and the transport is
    /// used by one thread at a time.
    void sendPending();

    /// The worker ends, after its last sendPending: lets the sender wait at most `timeoutMs`
    /// until the companion has taken what was sent (IWorkerEventSender::finish), in the
    /// sending turn.
    void finish(std::int64_t timeoutMs);

    /// Drops every event that waits, when what they refer to goes (no send may run then).
    void discard();

    /// Events waiting, on all lists (takes the lock; the sending thread changes its list only
    /// under it).
    std::size_t size() const;

    /// In a forked child, where the calling thread is the only one: whether another thread of
    /// the parent held the queue's lock or was sending when the process forked. The lock, the
    /// turn and its wait are free afterwards, but the lists may be half changed then: such a
    /// queue must be let go, never used or destroyed.
    bool heldAtFork() noexcept;

private:
    void sendQueued(IWorkerEventSender* sender, util::Log* log);
    /// Moves what was pushed ahead to the front of the sending list (sending turn held).
    void takeAhead();
    /// sendQueued for a transport that batches (its batch open).
    void sendBatches(IWorkerEventSender* sender, util::Log* log);
    /// The transport wrote `delivered` frames of those held for the staged events: removes the
    /// events whose frames all went (and those that had none), from the first on, and forgets
    /// the rest of the stage. True when no staged event is left.
    bool settle(std::size_t delivered);
    /// Removes the first event of the sending list, which was sent, and frees it.
    void removeFirst();
    bool runCompanionCheck();
    /// Puts the frames the transport wrote but a lost companion never read back in front of
    /// the sending list (sending turn held).
    void takeUnread(IWorkerEventSender* sender);
    /// Runs `work(sender)` in the sending turn; nothing without a sender.
    template <class Work>
    void inSendTurn(Work&& work);
    /// One sendPending, the turn taken.
    void sendInTurn(IWorkerEventSender* sender);
    void takeSendTurn();
    void releaseSendTurn() noexcept;

    DebugLogger m_debugLogger;
    mutable std::int32_t m_lock = 0;
    std::deque<std::unique_ptr<WorkerEventBase>> m_workerEventVector;
    // Pushed ahead, under the lock; the sending thread moves them to the front of m_sending.
    std::deque<std::unique_ptr<WorkerEventBase>> m_ahead;
    // Read only by the thread that holds m_sendBusy; changed by it only under the lock, so
    // that size() may count it from any thread.
    std::deque<std::unique_ptr<WorkerEventBase>> m_sending;
    // The sending thread's: per event sent in the open batch, the frames it left with the
    // transport.
    std::vector<std::size_t> m_staged;
    // The sending thread's: frames handed back by takeUnreadFrames.
    std::vector<std::vector<unsigned char>> m_unread;
    CompanionCheck m_companionCheck;
    // The sending turn: taken for a whole sendPending (never while m_lock is held). The flag
    // is what a fork can leave set; it changes only under m_turnMutex, which is held just for
    // that, and a second sender sleeps on m_turnFree meanwhile.
    std::atomic<bool> m_sendBusy{false};
    std::mutex m_turnMutex;
    std::condition_variable m_turnFree;
    // Read by producers on any thread while the handler sets them.
    std::atomic<IWorkerEventSender*> m_sender{nullptr};
    std::atomic<bool> m_started{false};
};

} // namespace agent::multiprocess
