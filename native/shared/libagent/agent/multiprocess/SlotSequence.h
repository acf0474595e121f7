#pragma once

#include <util/InterprocessMutex.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace agent::multiprocess {

/// Where a test stops a process inside a section of a shared record (a hook the containers call
/// there; null in the agent).
enum class RecordSection { Read, Write };
using RecordSectionHook = void (*)(RecordSection);

/// The guard of a small record that the processes of a forking server share and read on hot
/// paths (every time stamp, every path start): the content twice, in two slots, and a count
/// whose lowest bit names the slot that readers take.
///
/// A writer fills the other slot and then moves the count on, which hands that slot to the
/// readers in one store. A reader loads the count, copies its slot and loads the count again;
/// when it moved, a writer may have been filling the slot it copied, and it copies again. So a
/// reader writes nothing shared and takes no locked instruction: killed anywhere, it leaves
/// nothing behind. A writer killed anywhere leaves at most the slot that no reader takes half
/// written; the next writer fills that slot again from the start.
///
/// Writers take turns on `writer`, a robust mutex: the kernel marks it when its holder dies
/// however it dies, and the next writer takes it over with nothing to repair. A writer waits
/// for a live holder at most WRITER_WAIT_NANOS and then gives up its write (writing beside a
/// holder would tear the slot it fills).
///
/// The content are atomics of their own: a writer stores them with release order and a reader
/// loads them with acquire order (plain moves on x86-64), so that a reader that sees any value of
/// a newer write also sees the count that write moved, and ThreadSanitizer understands it.
struct SlotSequence {
    static constexpr std::int64_t WRITER_WAIT_NANOS = 1'000'000'000;

    std::atomic<std::uint64_t> sequence{0};
    util::InterprocessMutex writer;

    /// Runs `read(slot)` (acquire loads only, nothing that a repetition would harm) until no
    /// write handed over a slot during it; its last result. Never waits for anyone.
    template <class Read>
    auto read(Read&& read) const
    {
        for (;;) {
            const std::uint64_t before = sequence.load(std::memory_order_acquire);
            auto value = read(static_cast<unsigned>(before & 1U));
            if (sequence.load(std::memory_order_relaxed) == before) {
                return value;
            }
        }
    }

    /// Runs `write(slot)` on the slot that readers do not take, then hands it to them. False,
    /// with nothing written, when a live writer held the record past the bound or the mutex
    /// failed.
    template <class Write>
    bool write(Write&& write)
    {
        if (!lockWriter()) {
            return false;
        }
        // Only writers change the count, and we are the only writer.
        const std::uint64_t current = sequence.load(std::memory_order_relaxed);
        write(static_cast<unsigned>((current + 1) & 1U));
        sequence.store(current + 1, std::memory_order_release);
        writer.unlock();
        return true;
    }

private:
    /// Takes the mutex, from a dead holder too (the slot it left half written is refilled
    /// whole), waiting at most WRITER_WAIT_NANOS for a live one.
    bool lockWriter() noexcept;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "shared records need address-free atomics");

} // namespace agent::multiprocess
