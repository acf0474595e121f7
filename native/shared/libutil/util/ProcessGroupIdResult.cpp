/*
 * Gets the process group record from the in-process store or, failing that, by a calculation, and
 * looks after the memory behind it. Records in a shared_ptr carry a deleter that frees their item
 * texts; the plain record from readOrCalculateProcessGroupIdResult has none, so its caller must
 * free the items. A pointer from findProcessGroupItem is valid only while the record lives.
 */
#include <util/ProcessGroupIdResult.h>

#include <zarudazuzidavazir/pg/Calculation.h>
#include <zarudazuzidavazir/pg/PgIdRules.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <zq/log.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <unistd.h>

namespace util {

void ProcessGroupIdResultDeleter::operator()(ProcessGroupIdResult* result) const noexcept
{
    // The items are reached through the record, so they go first.
    processgroupid_freeResultItems(result);
    delete result;
}

std::shared_ptr<ProcessGroupIdResult> makeProcessGroupIdResult()
{
    auto* record = new ProcessGroupIdResult;
    // The deleter hands even a never filled record to processgroupid_freeResultItems, so no count
    // or pointer may be left indeterminate.
    std::memset(record, 0, sizeof(ProcessGroupIdResult));
    record->status = PG_RESULT_STATUS_NOT_AVAILABLE;
    return std::shared_ptr<ProcessGroupIdResult>(record, ProcessGroupIdResultDeleter{});
}

ProcessGroupIdResult readOrCalculateProcessGroupIdResult()
{
    ProcessGroupIdResult result = processgroupid_calculateForProcessFromInProcStore(getpid());
    if (result.status == PG_RESULT_STATUS_OK) {
        return result;
    }
    // The record is filled a second time below, so whatever items the lookup left in it are
    // released first.
    processgroupid_freeResultItems(&result);
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_INFO, "Cannot get ProcessGroupIdResult from InProcStore.");
    }
    PgIdSettings* settings = pg_loadGroupIdSettings();
    PgIdInput* input = processgroupid_createInput(settings);
    processgroupid_calculate0(&result, input, settings);
    processgroupid_freeInput(input);
    pg_freeGroupIdSettings(settings);
    return result;
}

std::shared_ptr<ProcessGroupIdResult> loadProcessGroupIdResult()
{
    // The assignment copies the item pointers, not the texts, so the holder's deleter becomes
    // their one owner.
    auto holder = makeProcessGroupIdResult();
    *holder = readOrCalculateProcessGroupIdResult();
    return holder;
}

std::shared_ptr<ProcessGroupIdResult> cloneProcessGroupIdResult(const ProcessGroupIdResult& result)
{
    auto holder = makeProcessGroupIdResult();
    bool failed = false;
    processgroupid_cloneResult(holder.get(), &result, &failed);
    if (failed) {
        // Leaving by exception destroys the holder, and its deleter frees the items copied so far.
        throw std::bad_alloc();
    }
    return holder;
}

const char* getAgentName(const ProcessGroupIdResult* result) noexcept
{
    return result == nullptr || result->status != PG_RESULT_STATUS_OK ? "" : result->groupName;
}

const PgIdItem* findProcessGroupItem(const ProcessGroupIdResult* result,
                                     std::initializer_list<std::uint32_t> keys) noexcept
{
    if (result == nullptr) {
        return nullptr;
    }
    for (const PgIdItemList* list :
         {&result->cgiItems, &result->cgItems, &result->groupItems, &result->nodeItems}) {
        // A count above MAX_ITEM_ENTRIES is cut to it, which bounds the loop whatever the record
        // says.
        const auto count = std::min<std::uint64_t>(list->count, MAX_ITEM_ENTRIES);
        for (std::uint64_t i = 0; i < count; ++i) {
            const PgIdItem& item = list->items[i];
            // An item with a matching key but no value is passed over, so a later list can still
            // supply one.
            if (item.value != nullptr &&
                std::find(keys.begin(), keys.end(), item.key) != keys.end()) {
                return &item;
            }
        }
    }
    return nullptr;
}

} // namespace util
