/*
 * Counts API calls in and out of a path's access word and judges from the count whether a call may
 * use the path. The low 16 bits count all entries, the high 16 bits the nested ones.
 */
#include <correlation/PathAccessGuard.h>

#include <correlation/subpath/SubPath.h>

namespace correlation {

namespace {
constexpr std::uint32_t ONE_ENTRY = 1;
constexpr std::uint32_t NESTED_ENTRY = 0x10001;
} // namespace

bool PathAccessGuard::enterApi(SubPath* path, const char* apiName, bool exclusive)
{
    if (path == nullptr) {
        return false;
    }
    if (path == m_path) {
        return true;
    }
    // This also drops the second path, so attachSecond has to follow an enterApi that changes the
    // path.
    release();
    m_path = path;
    std::atomic<std::uint32_t>& word = path->accessWord();
    bool entered = false;
    if (m_nested) {
        m_bothCounts = true;
        word.fetch_add(NESTED_ENTRY, std::memory_order_seq_cst);
        entered = true;
    } else if (exclusive) {
        entered = word.fetch_add(ONE_ENTRY, std::memory_order_seq_cst) == 0;
    } else {
        const std::uint32_t after = word.fetch_add(ONE_ENTRY, std::memory_order_seq_cst) + 1;
        // Leaves the non-nested calls, this one included: 0x00010002 gives 2 - 1 = 1 and enters.
        entered = ((after & 0xFFFF) - (after >> 16)) == 1;
    }
    if (entered) {
        path->setApiName(apiName);
    }
    return entered;
}

void PathAccessGuard::attachSecond(SubPath* path) noexcept
{
    if (path == nullptr || m_second != nullptr) {
        return;
    }
    m_second = path;
    path->accessCount().fetch_add(1, std::memory_order_seq_cst);
}

void PathAccessGuard::release() noexcept
{
    if (m_path != nullptr) {
        // Must precede the subtraction: once uncounted, the path may be released.
        m_path->setApiName("leaving ...");
        m_path->accessWord().fetch_sub(m_bothCounts ? NESTED_ENTRY : ONE_ENTRY,
                                       std::memory_order_seq_cst);
        m_path = nullptr;
        m_bothCounts = false;
    }
    if (m_second != nullptr) {
        m_second->accessCount().fetch_sub(1, std::memory_order_seq_cst);
        m_second = nullptr;
    }
}

} // namespace correlation
