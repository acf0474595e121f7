#include <util/ProcessGroupIdResult.h>

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Keys.h>

#include <algorithm>
#include <cstring>

namespace util {

namespace {

void readText(const ips2_accessor& accessor, ips2_key key, char* out, std::size_t size)
{
    void* data = nullptr;
    std::uint32_t length = 0;
    if (accessor.format_handler->get_blob_ptr(&accessor, key, 0, 0, &data, &length) == IPS2_OK &&
        data != nullptr) {
        const std::size_t n = std::min<std::size_t>(length, size - 1);
        std::memcpy(out, data, n);
        out[n] = '\0';
    }
}

} // namespace

std::shared_ptr<ProcessGroupIdResult> makeProcessGroupIdResult()
{
    auto result = std::make_shared<ProcessGroupIdResult>();
    std::memset(result.get(), 0, sizeof(ProcessGroupIdResult));
    result->status = PG_RESULT_STATUS_NOT_AVAILABLE;
    return result;
}

std::shared_ptr<ProcessGroupIdResult> loadProcessGroupIdResult()
{
    auto result = makeProcessGroupIdResult();
    ips2_accessor accessor;
    if (ips2_accessor_init_for_current_process(&accessor, 0) != IPS2_OK) {
        return result;
    }
    const ips2_format_handler& handler = *accessor.format_handler;
    std::uint64_t value = 0;
    if (handler.get_uint64(&accessor, IPS2_KEY_PGID, 0, &result->groupId) == IPS2_OK) {
        handler.get_uint64(&accessor, IPS2_KEY_HOSTID, 0, &result->hostId);
        handler.get_uint64(&accessor, IPS2_KEY_PGIID, 0, &result->groupInstanceId);
        handler.get_uint64(&accessor, IPS2_KEY_NODEID, 0, &result->nodeId);
        readText(accessor, IPS2_KEY_PG_NAME, result->groupName, sizeof result->groupName);
        readText(accessor, IPS2_KEY_NODE_NAME, result->nodeName, sizeof result->nodeName);
        if (handler.get_uint64(&accessor, IPS2_KEY_STANDALONE_MODE, 0, &value) == IPS2_OK) {
            result->standalone = value != 0 ? 1 : 0;
        }
        result->status = PG_RESULT_STATUS_OK;
    }
    ips2_accessor_close(&accessor);
    return result;
}

const char* getAgentName(const ProcessGroupIdResult* result) noexcept
{
    return result == nullptr || result->status != PG_RESULT_STATUS_OK ? "" : result->groupName;
}

} // namespace util
