#pragma once

#include <agent/IAgentModule.h>
#include <agent/ISynchronizedClock.h>
#include <agent/StandardTimerFactory.h>
#include <agent/multiprocess/RecordLock.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SteadyClock.h>
#include <agent/multiprocess/sharedtypes/SharedChecksumBuffer.h>

#include <agent/multiprocess/StoreStatus.h>

#include <basics/hash/Wyhash.h>
#include <basics/string/StringTupleBuffer.h>
#include <util/Log.h>
#include <util/LogThrottle.h>
#include <util/timer/Timer.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::multiprocess {

/// Publishes a list of strings from the companion to the workers through a checksummed buffer
/// of the shared segment: the companion's timer thread writes it every `writeEveryTicks` ticks
/// (every tick until the first write with content, for up to 60 ticks), and a worker parses it
/// again only when the checksum moved.
template <class Tag, std::size_t Capacity>
class SharedChecksumBufferSyncManager {
public:
    using Buffer = sharedtypes::SharedChecksumBuffer<Tag, Capacity>;
    using Record = typename Buffer::S;
    /// Whether there is content, and the strings to write.
    using Provider = std::function<std::pair<bool, std::vector<std::string>>()>;

    struct Options {
        bool runImmediately = true;
        std::shared_ptr<std::int32_t> writeEveryTicks = std::make_shared<std::int32_t>(300);
    };

    static constexpr std::int64_t TICK_MICROS = 1'000'000;
    static constexpr std::int64_t WRITE_LOG_INTERVAL_NANOS = 60'000'000'000;

    /// `memory` holds the buffer; it must outlive this object.
    explicit SharedChecksumBufferSyncManager(SharedMemoryManager* memory, SteadyClock clock = {})
        : m_memory(memory), m_clock(std::move(clock)), writeLogThrottle(WRITE_LOG_INTERVAL_NANOS)
    {
    }
    virtual ~SharedChecksumBufferSyncManager() { shutdown(); }

    SharedChecksumBufferSyncManager(const SharedChecksumBufferSyncManager&) = delete;
    SharedChecksumBufferSyncManager& operator=(const SharedChecksumBufferSyncManager&) = delete;

    /// Companion side: keeps what the writer needs and starts the timer once cluster time is
    /// available: at once when it already is, else from the agent's clock when it arrives.
    void initCompanion(IAgentModule* agentModule, Provider contentProvider, Options options)
    {
        agent = agentModule;
        provider = std::move(contentProvider);
        runImmediately = options.runImmediately;
        writeEveryTicks = std::move(options.writeEveryTicks);
        // Appended rather than concatenated: g++ 12 at -O2 reports a false array-bounds error
        // on the temporary of `std::string + literal` here.
        threadName.assign(Tag::NAME).append("Thread");
        scheduleName.assign(Tag::NAME).append("Schedule");
        if (agent->isClusterTimeAvailable()) {
            startTimer();
            return;
        }
        if (util::Log::isLoggable(agent->getLog(), util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(agent->getLog(), util::Log::LEVEL_INFO,
                                    "{} started, waiting for cluster time...", Tag::NAME);
        }
        // The callback runs on the thread that brings cluster time, maybe while this object
        // shuts down: it reaches it only through the shared gate, which shutdown closes.
        std::shared_ptr<TimerGate> gate = m_gate;
        m_clusterTime = agent->onClusterTimeAvailable([gate] {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->owner != nullptr) {
                (void)gate->owner->startTimerOnce();
            }
        });
    }

    /// Makes the one-second writer thread on the agent's cluster clock and starts it, once;
    /// false (with a warning) when no timer could be made.
    bool startTimer()
    {
        const std::lock_guard<std::mutex> lock(m_gate->mutex);
        return m_gate->owner != nullptr && startTimerOnce();
    }

private:
    struct TimerGate {
        std::mutex mutex;
        /// Null once shut down.
        SharedChecksumBufferSyncManager* owner = nullptr;
    };

    /// Under the gate's lock.
    bool startTimerOnce()
    {
        if (timer != nullptr) {
            return true;
        }
        util::IClockProvider* clock = agent->getClockProvider();
        std::unique_ptr<util::timer::Timer> made;
        if (clock != nullptr) {
            StandardTimerFactory factory(agent, agent);
            made = factory.createTimer(*clock, TICK_MICROS, threadName, agent->getAprPool());
        }
        if (made == nullptr) {
            if (util::Log::isLoggable(agent->getLog(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(agent->getLog(), util::Log::LEVEL_WARNING,
                                        "{} Failed to create timer thread.", Tag::NAME);
            }
            return false;
        }
        timer = std::move(made);
        buffer = fetchBuffer();
        timer->scheduleTask([this] { tick(); }, scheduleName, 1, false, runImmediately);
        // Set before the thread starts: its first tick runs at once and returns without
        // writing unless it finds the manager running.
        running.exchange(true);
        try {
            timer->start();
        } catch (...) {
            running.exchange(false);
            throw;
        }
        return true;
    }

public:
    /// One timer tick of the companion.
    void tick()
    {
        if (!running.load() || buffer == nullptr) {
            return;
        }
        ++tickCounter;
        if (tickCounter >= 0 && tickCounter < *writeEveryTicks) {
            return;
        }
        const auto [hasContent, strings] = provider();
        util::Log* log = agent->getLog();
        if (writeLogThrottle.shouldLog() && util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO, "{} Writing to SHM: {}", Tag::NAME,
                                    strings);
        }
        const StoreWriteStatus status = write(strings);
        if (status != StoreWriteStatus::AllWritten &&
            util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} Failed to write all to shared memory. Reason: {}",
                                    Tag::NAME, toString(status));
        }
        if ((tickCounter < 0 && hasContent) || tickCounter >= *writeEveryTicks) {
            tickCounter = 0;
        }
    }

    /// Writes the list and its checksum under the buffer's write lock.
    StoreWriteStatus write(const std::vector<std::string>& strings)
    {
        RecordLock lock(buffer->lock, buffer->writer, m_clock);
        const RecordWriteGuard guard(lock);
        if (!guard.locked()) {
            return StoreWriteStatus::Unavailable; // a writer stays inside: this store is dropped
        }
        std::uint64_t written = 0;
        const auto status =
            basics::string::StringTupleBuffer(buffer->payload, Capacity).write(strings, written);
        buffer->checksum = basics::hash::wyhash(buffer->payload, written, 0);
        return toStoreWriteStatus(status);
    }

    /// Worker side: fetches the buffer.
    void initWorker(IAgentModule* agentModule)
    {
        // A worker forked from a companion that waited for cluster time: the parent's wait is
        // not this process's, and the thread that may have held its locks is gone. Letting go
        // of the connection touches no lock.
        m_clusterTime = boost::signals2::connection();
        m_gate = makeGate(this);
        agent = agentModule;
        buffer = fetchBuffer();
        running.exchange(true);
    }

    /// Stops the timer when there is one, and a wait for cluster time; the former value of
    /// `running`.
    bool shutdown()
    {
        m_clusterTime.disconnect();
        {
            const std::lock_guard<std::mutex> lock(m_gate->mutex);
            m_gate->owner = nullptr;
        }
        if (timer != nullptr) {
            timer->stop();
        }
        return running.exchange(false);
    }

protected:
    /// When the checksum moved since the last parse: hands the strings (views into the buffer,
    /// valid during the call, under the read lock) to `parse` and returns the read status.
    /// Nothing when unchanged.
    template <class Parse>
    std::optional<StoreReadStatus> readIfChanged(Parse&& parse)
    {
        std::uint64_t checksum = 0;
        bool changed = false;
        // The payload is copied out, so that a writer giving up on a stalled reader can never
        // change what is being parsed.
        bool unavailable = false;
        const bool untorn = readUntorn([&] {
            RecordLock lock(buffer->lock, buffer->writer, m_clock);
            // A writer that died in its section: the buffer counts as empty until the next write.
            RecordReadGuard guard(lock, [this] {
                buffer->checksum = 0;
                buffer->payload[0] = 0;
                buffer->payload[1] = 0;
            });
            if (!guard.locked()) {
                unavailable = true;
                return true;
            }
            checksum = buffer->checksum;
            changed = checksum != lastReadChecksum;
            if (changed) {
                if (!m_copy) {
                    m_copy = std::make_unique<std::uint8_t[]>(Capacity);
                }
                std::memcpy(m_copy.get(), buffer->payload, Capacity);
            }
            return guard.release();
        });
        if (unavailable || !untorn || !changed) {
            return std::nullopt;
        }
        std::vector<std::string_view> strings;
        const auto status = basics::string::StringTupleBuffer(m_copy.get(), Capacity).read(strings);
        parse(strings);
        lastReadChecksum = checksum;
        return toStoreReadStatus(status);
    }

    Record* fetchBuffer()
    {
        return m_memory->template findOrConstruct<Record>(Buffer::OBJECT_NAME);
    }

    SharedMemoryManager* m_memory;
    SteadyClock m_clock;

    IAgentModule* agent = nullptr;
    std::unique_ptr<util::timer::Timer> timer;
    Record* buffer = nullptr;
    /// The last payload taken out of the buffer; the parsed views point into it.
    std::unique_ptr<std::uint8_t[]> m_copy;
    Provider provider;
    bool runImmediately = true;
    std::shared_ptr<std::int32_t> writeEveryTicks = std::make_shared<std::int32_t>(300);
    std::string threadName;
    std::string scheduleName;
    util::LogThrottle writeLogThrottle;
    std::uint64_t lastReadChecksum = 0;
    std::int16_t tickCounter = -60;
    std::atomic<bool> running{false};

private:
    std::shared_ptr<TimerGate> m_gate = makeGate(this);
    boost::signals2::connection m_clusterTime;

    static std::shared_ptr<TimerGate> makeGate(SharedChecksumBufferSyncManager* owner)
    {
        auto gate = std::make_shared<TimerGate>();
        gate->owner = owner;
        return gate;
    }
};

} // namespace agent::multiprocess
