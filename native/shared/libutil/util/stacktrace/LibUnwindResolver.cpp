#include <util/stacktrace/LibUnwindResolver.h>

#include <util/Demangle.h>
#include <util/ForkHeldLocks.h>

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace util::stacktrace {

namespace {

constexpr std::size_t kProcedureNameSize = 1024;

// The procedure that contains the address, as libunwind's unwind tables and symbols know it.
void resolveProcedure(std::uint64_t address, StackFrame& frame)
{
    unw_context_t context;
    if (unw_getcontext(&context) != 0) {
        throw std::runtime_error("symbol unw_getcontext failed");
    }
    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) {
        throw std::runtime_error("unw_init_local failed");
    }
    if (unw_set_reg(&cursor, UNW_REG_IP, static_cast<unw_word_t>(address)) != 0) {
        throw std::runtime_error("unw_set_reg failed");
    }
    unw_proc_info_t procedure{};
    if (unw_get_proc_info(&cursor, &procedure) != 0) {
        throw std::runtime_error("unw_get_proc_info failed");
    }
    char name[kProcedureNameSize] = {};
    unw_word_t offset = 0;
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) != 0) {
        throw std::runtime_error("unw_get_proc_name failed");
    }
    if (procedure.start_ip + offset == address) {
        frame.function = util::demangle(name);
        frame.functionStart = procedure.start_ip;
    }
}

// The loader's counts of objects loaded and unloaded so far: a change means that an address
// may now belong to another object, or to none.
std::pair<unsigned long long, unsigned long long> loadedObjectsGeneration() noexcept
{
    std::pair<unsigned long long, unsigned long long> counts{0, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) -> int {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {
                    info->dlpi_adds, info->dlpi_subs};
            }
            return 1; // the counts are the same in every entry
        },
        &counts);
    return counts;
}

// Resolved frames by address: the loader and libunwind read an object's symbol table anew for
// every lookup, which makes a formatted trace cost milliseconds. The cache is emptied when an
// object is loaded or unloaded, and when it grows past its bound.
class FrameCache {
public:
    static FrameCache& instance()
    {
        // Never destroyed: exception traces may be formatted while static objects go.
        static FrameCache* const cache = new FrameCache;
        return *cache;
    }

    template <typename Resolve>
    StackFrame get(std::uint64_t address, bool demangle, Resolve&& resolve)
    {
        const std::uint64_t key = (address << 1) | (demangle ? 1 : 0);
        const auto generation = loadedObjectsGeneration();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (generation != m_generation) {
                m_frames.clear();
                m_generation = generation;
            }
            if (const auto it = m_frames.find(key); it != m_frames.end()) {
                return it->second;
            }
        }
        // Resolved outside the lock: a lookup takes long, and other threads may find theirs.
        StackFrame frame = resolve();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation == m_generation) {
            if (m_frames.size() >= MAX_FRAMES) {
                m_frames.clear();
            }
            m_frames.emplace(key, frame);
        }
        return frame;
    }

private:
    static constexpr std::size_t MAX_FRAMES = 8192;

    static void lockForFork(void* context) noexcept
    {
        static_cast<FrameCache*>(context)->m_mutex.lock();
    }
    static void unlockAfterFork(void* context) noexcept
    {
        static_cast<FrameCache*>(context)->m_mutex.unlock();
    }

    std::mutex m_mutex;
    std::pair<unsigned long long, unsigned long long> m_generation{0, 0};
    std::unordered_map<std::uint64_t, StackFrame> m_frames;
    // Held across fork, so that the child's copy is consistent and unlocked; taken after every
    // other fork handler, since the holder only changes the table: a thread the fork's
    // preparation stops (a sub-path sender) may be formatting a trace and must get through.
    util::ForkHeldLocks m_forkHold{&FrameCache::lockForFork, &FrameCache::unlockAfterFork, this};
};

StackFrame resolveUncached(std::uint64_t address, bool demangle)
{
    StackFrame frame;
    frame.address = address;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0) {
        frame.module = "unknown";
        return frame;
    }
    frame.module = info.dli_fname != nullptr ? info.dli_fname : "";
    frame.moduleBase = reinterpret_cast<std::uint64_t>(info.dli_fbase);
    if (demangle) {
        try {
            resolveProcedure(address, frame);
        } catch (const std::exception&) {
            // The loader's answer below has to do.
        }
    }
    if (frame.functionStart == 0 && info.dli_saddr != nullptr) {
        const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "";
        frame.function = demangle ? util::demangle(symbol) : std::string(symbol);
        frame.functionStart = reinterpret_cast<std::uint64_t>(info.dli_saddr);
    }
    return frame;
}

} // namespace

StackFrame LibUnwindResolver::resolve(std::uint64_t address, bool demangle)
{
    return FrameCache::instance().get(address, demangle,
                                      [&] { return resolveUncached(address, demangle); });
}

} // namespace util::stacktrace
