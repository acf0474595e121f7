#pragma once

#include <util/detail/SpinLockWord.h>

#include <cstddef>
#include <cstdint>

namespace agent::multiprocess::detail {

/// Queues again everything a worker proxy announced, for a companion that knows none of it: a
/// copy taken under the proxy's lock word, the pushes made outside it (a push may block on a
/// full queue). Returns how many were queued.
template <class Sent, class Push>
std::size_t resendSnapshot(std::int32_t& lockWord, const Sent& sent, Push&& push)
{
    Sent snapshot;
    {
        const util::detail::SpinWordGuard guard(lockWord);
        snapshot = sent;
    }
    std::size_t queued = 0;
    for (const auto& item : snapshot) {
        if (push(item)) {
            ++queued;
        }
    }
    return queued;
}

} // namespace agent::multiprocess::detail
