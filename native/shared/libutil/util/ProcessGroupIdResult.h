#pragma once

#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace util {

using ProcessGroupIdResult = ::ProcessGroupIdResult;

/// Releases the texts of the record's item lists, then the record.
struct ProcessGroupIdResultDeleter {
    void operator()(ProcessGroupIdResult* result) const noexcept;
};

/// A fresh record: all zero, status "not available".
std::shared_ptr<ProcessGroupIdResult> makeProcessGroupIdResult();

/// The record of the current process as the host's OS agent left it in the in-process store
/// (status 1); when the store has no complete record, the record calculated here from the
/// process and the OS agent's grouping settings.
ProcessGroupIdResult readOrCalculateProcessGroupIdResult();

/// readOrCalculateProcessGroupIdResult in a new holder.
std::shared_ptr<ProcessGroupIdResult> loadProcessGroupIdResult();

/// A deep copy (item texts duplicated); std::bad_alloc when a text cannot be copied.
std::shared_ptr<ProcessGroupIdResult> cloneProcessGroupIdResult(const ProcessGroupIdResult& result);

/// Whether the result says the agent runs without the host's OS agent.
inline bool isStandalone(const ProcessGroupIdResult* result) noexcept
{
    return result != nullptr && result->standalone != 0;
}

/// The agent name the result carries: its group name (empty when not available).
const char* getAgentName(const ProcessGroupIdResult* result) noexcept;

/// The first calculation input with a value whose key is one of the keys, looking through the
/// item lists in the order instance, group, process group, node; null when there is none.
const PgIdItem* findProcessGroupItem(const ProcessGroupIdResult* result,
                                     std::initializer_list<std::uint32_t> keys) noexcept;

} // namespace util
