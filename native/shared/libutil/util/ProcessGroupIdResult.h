#pragma once

#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <memory>

namespace util {

using ProcessGroupIdResult = ::ProcessGroupIdResult;

/// A fresh record: all zero, status "not available".
std::shared_ptr<ProcessGroupIdResult> makeProcessGroupIdResult();

/// The record of the current process as the host's OS agent left it in the in-process store
/// (status 1); a fresh record when the process has no store or the store has no group id.
std::shared_ptr<ProcessGroupIdResult> loadProcessGroupIdResult();

/// Whether the result says the agent runs without the host's OS agent.
inline bool isStandalone(const ProcessGroupIdResult* result) noexcept
{
    return result != nullptr && result->standalone != 0;
}

/// The agent name the result carries: its group name (empty when not available).
const char* getAgentName(const ProcessGroupIdResult* result) noexcept;

} // namespace util
