#pragma once

#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <utility>

namespace technology::python::sampling {

/// The interpreter threads the Python side wants monitored, with what sampling cannot read
/// from the interpreter itself.
class ThreadDataRegistry {
public:
    using DebugLog = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;

    explicit ThreadDataRegistry(DebugLog debugLog) : m_debugLog(std::move(debugLog)) {}

private:
    DebugLog m_debugLog;
};

} // namespace technology::python::sampling
