#pragma once

#include <util/AtomicReadWriteLock.h>
#include <util/ReadLockGuard.h>

namespace util::consumption::detail {

/// Holds a reader/writer word shared for its scope.
using SharedGuard = ReadLockGuard<AtomicReadWriteLock>;

} // namespace util::consumption::detail
