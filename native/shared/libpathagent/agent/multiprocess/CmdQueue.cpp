#include <agent/multiprocess/CmdQueue.h>

#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace agent::multiprocess {

namespace {

/// A frame that went out whole to a companion that went away before it read it: it goes
/// again as it was.
class UnreadFrame final : public WorkerEventBase {
public:
    explicit UnreadFrame(std::vector<unsigned char> frame) : m_frame(std::move(frame)) {}
    bool send(IWorkerEventSender* sender, util::Log* /*log*/) override
    {
        std::uint32_t commandId = 0;
        if (m_frame.size() < sizeof(commandId)) {
            return true;
        }
        std::memcpy(&commandId, m_frame.data(), sizeof(commandId));
        IWorkerEventSender::Buffer& buffer = sender->beginEvent(commandId);
        buffer.insert(buffer.end(), m_frame.begin() + sizeof(commandId), m_frame.end());
        return sender->send();
    }

private:
    std::vector<unsigned char> m_frame;
};

} // namespace

CmdQueue::CmdQueue(DebugLogger debugLogger) : m_debugLogger(std::move(debugLogger))
{
    // Room for a full batch and more: the sending turn rarely grows it.
    m_staged.reserve(64);
}

CmdQueue::~CmdQueue() = default;

void CmdQueue::setSender(IWorkerEventSender* sender) noexcept
{
    m_sender.store(sender, std::memory_order_release);
}

IWorkerEventSender* CmdQueue::getSender() const noexcept
{
    return m_sender.load(std::memory_order_acquire);
}

bool CmdQueue::push(std::unique_ptr<WorkerEventBase>&& event)
{
    IWorkerEventSender* sender = m_sender.load(std::memory_order_acquire);
    // Without a sender nothing could ever send the event: refuse it, so that producers which
    // remember what they sent (the proxies' caches) do not count it.
    if (sender == nullptr || event == nullptr) {
        return false;
    }
    if (!m_started.load(std::memory_order_acquire)) {
        m_started.store(sender->startCommandQueue(m_debugLogger.getLog()),
                        std::memory_order_release);
    }
    const util::detail::SpinWordGuard guard(m_lock);
    if (m_workerEventVector.size() >= CAPACITY) {
        return false;
    }
    m_workerEventVector.push_back(std::move(event));
    return true;
}

bool CmdQueue::pushAhead(std::unique_ptr<WorkerEventBase>&& event)
{
    if (m_sender.load(std::memory_order_acquire) == nullptr || event == nullptr) {
        return false;
    }
    const util::detail::SpinWordGuard guard(m_lock);
    if (m_ahead.size() >= CAPACITY) {
        return false;
    }
    m_ahead.push_back(std::move(event));
    return true;
}

void CmdQueue::setCompanionCheck(CompanionCheck check)
{
    m_companionCheck = std::move(check);
}

void CmdQueue::takeAhead()
{
    const util::detail::SpinWordGuard guard(m_lock);
    if (m_ahead.empty()) {
        return;
    }
    m_sending.insert(m_sending.begin(), std::make_move_iterator(m_ahead.begin()),
                     std::make_move_iterator(m_ahead.end()));
    m_ahead.clear();
}

void CmdQueue::takeUnread(IWorkerEventSender* sender)
{
    sender->takeUnreadFrames(m_unread);
    if (m_unread.empty()) {
        return;
    }
    std::deque<std::unique_ptr<WorkerEventBase>> again;
    for (std::vector<unsigned char>& frame : m_unread) {
        again.push_back(std::make_unique<UnreadFrame>(std::move(frame)));
    }
    m_unread.clear();
    // Written before the head that failed: they go before it, after what a new companion
    // must know first.
    const util::detail::SpinWordGuard guard(m_lock);
    m_sending.insert(m_sending.begin(), std::make_move_iterator(again.begin()),
                     std::make_move_iterator(again.end()));
}

bool CmdQueue::runCompanionCheck()
{
    return m_companionCheck && m_companionCheck(*this);
}

void CmdQueue::sendQueued(IWorkerEventSender* sender, util::Log* log)
{
    if (m_sending.empty()) {
        return;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        std::size_t waiting = 0;
        {
            const util::detail::SpinWordGuard guard(m_lock);
            waiting = m_workerEventVector.size();
        }
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "CmdQueue: Trying to send {} events..., {} events in "
                                "workerEventVector ",
                                m_sending.size(), waiting);
    }
    if (!sender->openBatch()) {
        while (!m_sending.empty()) {
            if (!m_sending.front()->send(sender, log)) {
                break;
            }
            removeFirst();
        }
    } else {
        sendBatches(sender, log);
    }
    commandlog::debug(log, "CmdQueue: {} events left to send.", m_sending.size());
}

void CmdQueue::sendBatches(IWorkerEventSender* sender, util::Log* log)
{
    // The transport holds the frames back until its batch is full or nothing more is ready.
    // Their events leave the list only once their frames went whole; those it could not write
    // stay first and go again, in order.
    m_staged.clear();
    try {
        std::size_t next = 0;
        bool settled = true;
        while (settled && next < m_sending.size()) {
            const std::size_t held = sender->heldFrames();
            if (!m_sending[next]->send(sender, log)) {
                break;
            }
            m_staged.push_back(sender->heldFrames() - held);
            ++next;
            if (sender->heldFrames() == 0) {
                // Nothing to send (or sent at once).
                next = 0;
                (void)settle(0);
            } else if (sender->batchFull()) {
                next = 0;
                settled = settle(sender->flushBatch());
                (void)sender->openBatch();
            }
        }
    } catch (...) {
        // What the transport holds must not stay for the next turn, which sends those events
        // again.
        (void)settle(sender->flushBatch());
        throw;
    }
    (void)settle(sender->flushBatch());
}

bool CmdQueue::settle(std::size_t delivered)
{
    std::size_t count = 0;
    for (const std::size_t frames : m_staged) {
        if (frames > delivered) {
            break;
        }
        delivered -= frames;
        ++count;
    }
    const bool all = count == m_staged.size();
    m_staged.clear();
    for (std::size_t i = 0; i < count; ++i) {
        removeFirst();
    }
    return all;
}

void CmdQueue::removeFirst()
{
    std::unique_ptr<WorkerEventBase> sent;
    {
        // size() counts this list from other threads (an ending worker's final flush).
        const util::detail::SpinWordGuard guard(m_lock);
        sent = std::move(m_sending.front());
        m_sending.pop_front();
    }
    // Freed outside the lock: a sub-path gives its bytes back to its allocator.
}

void CmdQueue::takeSendTurn()
{
    std::unique_lock lock(m_turnMutex);
    m_turnFree.wait(lock, [this] { return !m_sendBusy.load(std::memory_order_relaxed); });
    m_sendBusy.store(true, std::memory_order_relaxed);
}

void CmdQueue::releaseSendTurn() noexcept
{
    const std::lock_guard lock(m_turnMutex);
    m_sendBusy.store(false, std::memory_order_relaxed);
    // Under the lock: a woken sender may finish and its owner destroy the queue right after.
    m_turnFree.notify_one();
}

template <class Work>
void CmdQueue::inSendTurn(Work&& work)
{
    IWorkerEventSender* sender = m_sender.load(std::memory_order_acquire);
    if (sender == nullptr) {
        return;
    }
    // The periodic task and a direct-mode shutdown both send: together they would send the
    // same event twice, free it twice and interleave their frames on the one connection. The
    // holder may block in connect or sendmsg for long: the other one sleeps meanwhile.
    takeSendTurn();
    struct Release {
        CmdQueue& queue;
        ~Release() { queue.releaseSendTurn(); }
    } const release{*this};
    work(sender);
}

void CmdQueue::finish(std::int64_t timeoutMs)
{
    inSendTurn([timeoutMs](IWorkerEventSender* sender) { sender->finish(timeoutMs); });
}

void CmdQueue::sendPending()
{
    inSendTurn([this](IWorkerEventSender* sender) { sendInTurn(sender); });
}

void CmdQueue::sendInTurn(IWorkerEventSender* sender)
{
    util::Log* log = m_debugLogger.getLog();
    (void)runCompanionCheck();
    for (int round = 1;; ++round) {
        takeAhead();
        sendQueued(sender, log);
        if (m_sending.empty()) {
            {
                const util::detail::SpinWordGuard guard(m_lock);
                m_workerEventVector.swap(m_sending);
            }
            sendQueued(sender, log);
        }
        takeUnread(sender);
        // A failed head holds back the rest until a later turn, unless the failure met a new
        // companion: what it must know first goes at once, then the head.
        if (m_sending.empty() || round == MAX_SEND_ROUNDS || !runCompanionCheck()) {
            return;
        }
    }
}

void CmdQueue::discard()
{
    std::deque<std::unique_ptr<WorkerEventBase>> dropped;
    {
        const util::detail::SpinWordGuard guard(m_lock);
        dropped.swap(m_workerEventVector);
        for (auto* list : {&m_ahead, &m_sending}) {
            for (auto& event : *list) {
                dropped.push_back(std::move(event));
            }
            list->clear();
        }
    }
}

std::size_t CmdQueue::size() const
{
    const util::detail::SpinWordGuard guard(m_lock);
    return m_workerEventVector.size() + m_ahead.size() + m_sending.size();
}

bool CmdQueue::heldAtFork() noexcept
{
    const bool held = std::atomic_ref<std::int32_t>(m_lock).load() != 0;
    util::detail::spinLockRelease(m_lock);
    const bool sending = m_sendBusy.exchange(false);
    // Another thread of the parent may have held the turn's mutex or slept on its condition:
    // both are made anew, the old ones left as they are (never destroyed, they may look taken).
    new (&m_turnMutex) std::mutex();
    new (&m_turnFree) std::condition_variable();
    return held || sending;
}

} // namespace agent::multiprocess
