#pragma once

// The live code objects of the interpreter (3.12 and later), kept by the interpreter's code
// watcher. The stack walk reads names only of code objects in this set and holds the set's
// lock for the whole capture: the interpreter reports a destruction before it frees the code
// object, so what the walk finds stays valid until the capture ends. One registry per process
// and version build; the watcher, which gets no context, finds it through globalCodeRegistry.

#include <technology/python/sampling/PythonApi.h>

#include <basics/logging/DebugLogger.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeException.h>
#include <util/RuntimeProperty.h>
#include <util/detail/PrettyFunction.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <pthread.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace technology::python::sampling {

using SamplingDebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;

template <typename Layout>
class CodeRegistry;

/// The reader's hold on its build's registry: shuts it down when it goes.
template <typename Layout>
class CodeRegistryRef {
public:
    CodeRegistryRef() noexcept = default;
    explicit CodeRegistryRef(CodeRegistry<Layout>* registry) noexcept : m_registry(registry) {}
    CodeRegistryRef(CodeRegistryRef&& other) noexcept
        : m_registry(std::exchange(other.m_registry, nullptr))
    {
    }
    CodeRegistryRef& operator=(CodeRegistryRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_registry = std::exchange(other.m_registry, nullptr);
        }
        return *this;
    }
    CodeRegistryRef(const CodeRegistryRef&) = delete;
    CodeRegistryRef& operator=(const CodeRegistryRef&) = delete;
    ~CodeRegistryRef() { reset(); }

    /// Shuts the registry down (it may live on until the next code event); calls no
    /// interpreter function.
    void reset() noexcept
    {
        if (CodeRegistry<Layout>* registry = std::exchange(m_registry, nullptr)) {
            registry->shutdown();
        }
    }

    CodeRegistry<Layout>* get() const noexcept { return m_registry; }
    CodeRegistry<Layout>* operator->() const noexcept { return m_registry; }
    explicit operator bool() const noexcept { return m_registry != nullptr; }

private:
    CodeRegistry<Layout>* m_registry = nullptr;
};

template <typename Layout>
class CodeRegistry {
public:
    using Lock = std::unique_lock<std::mutex>;

    /// Creates the build's registry, registers the code watcher and enlists the code objects
    /// that exist already. On the interpreter thread that initialises the agent, with the
    /// interpreter's lock held. Throws util::AssertionErrorException while another registry
    /// of this build exists, util::NotSupportedException "function not available: <name>",
    /// util::RuntimeException "Failed to add watcher, are other agents injected?"; a failed
    /// set-up shuts the registry down again.
    static CodeRegistryRef<Layout> setup(const SamplingDebugLogger& log);

    /// The reader is gone: without a watcher the registry frees itself now, otherwise the next
    /// code event (on an interpreter thread) removes the watcher and frees it. Never calls the
    /// interpreter; from here on nothing goes to the log, which may not outlive the reader.
    void shutdown() noexcept;

    /// The code watcher. Never fails towards the interpreter.
    static int onCodeEvent(api::PyCodeEvent event, void* code) noexcept;

    /// The capture's hold on the registry, from start to end of a capture. Code objects are
    /// created and destroyed only after it is released.
    Lock lockForCapture() { return Lock(mutex()); }

    /// The code events since the previous call; the count starts again at 0.
    std::uint64_t takeEventCount(const Lock& held) noexcept
    {
        checkHeld(held);
        return std::exchange(m_eventCount, 0);
    }

    /// Whether a code object is live (enlisted).
    bool contains(const Lock& held, std::uintptr_t code) const
    {
        checkHeld(held);
        return m_codes.contains(code);
    }

    /// The number of enlisted code objects.
    std::size_t size(const Lock& held) const noexcept
    {
        checkHeld(held);
        return m_codes.size();
    }

    /// The build's registry while one exists (also one that outlives its reader). For tests.
    static CodeRegistry* current() noexcept
    {
        const Lock lock(mutex());
        return globalCodeRegistry;
    }

    /// Frees the build's registry whatever its state (one kept after a failed clear, too), so
    /// that the next test can set one up. For tests; no watcher of it may be called later.
    static void discardForTesting() noexcept
    {
        CodeRegistry* registry = nullptr;
        {
            const Lock lock(mutex());
            registry = std::exchange(globalCodeRegistry, nullptr);
        }
        delete registry;
    }

private:
    explicit CodeRegistry(const SamplingDebugLogger& log) : m_log(log) {}
    ~CodeRegistry() = default;

    void registerWatcher();
    void enlist(std::uintptr_t code);
    static int visitObject(void* object, void* registry) noexcept;
    /// One code event under the lock; the registry to free after unlocking, or null.
    CodeRegistry* countEvent(api::PyCodeEvent event, std::uintptr_t code);

    static void checkHeld([[maybe_unused]] const Lock& held) noexcept
    {
        assert(held.owns_lock() && held.mutex() == &mutex());
    }

    /// The lock of the build: process-wide and never freed, so the fork handler and a watcher
    /// call late in the process never meet a freed mutex.
    static std::mutex& mutex() noexcept { return registryMutex; }
    /// A forked child has only the forking thread: a lock the sampler thread held at the fork
    /// would stay taken for good and block the child's first code event. The set itself is
    /// changed only under the interpreter's lock, which the forking thread holds, so it is
    /// whole; the child gets a fresh mutex.
    static void recreateMutexInChild() noexcept { new (&registryMutex) std::mutex(); }

    static inline std::mutex registryMutex;
    static inline CodeRegistry* globalCodeRegistry = nullptr; // guarded by registryMutex
    static inline std::once_flag forkHandlerOnce;

    // All guarded by registryMutex (set-up enlists without it, see setup).
    std::optional<SamplingDebugLogger> m_log;
    boost::unordered_flat_set<std::uintptr_t> m_codes;
    int m_watcherId = -1;
    bool m_shutdownRequested = false;
    std::uint64_t m_eventCount = 0;
    std::exception_ptr m_setupFailure; // set-up thread only
};

template <typename Layout>
CodeRegistryRef<Layout> CodeRegistry<Layout>::setup(const SamplingDebugLogger& log)
{
    std::call_once(forkHandlerOnce,
                   [] { ::pthread_atfork(nullptr, nullptr, &recreateMutexInChild); });
    CodeRegistryRef<Layout> ref;
    {
        const Lock lock(mutex());
        UTIL_ASSERT(globalCodeRegistry == nullptr);
        // Without a way to remove the watcher again the registry could never be freed.
        api::WeakPyCode_ClearWatcher.ensure();
        globalCodeRegistry = new CodeRegistry(log);
        ref = CodeRegistryRef<Layout>(globalCodeRegistry);
    }
    // From here a failure leaves through ref, which shuts the registry down.
    ref->registerWatcher();
    // Enlisted without the lock: the sampler thread does not exist yet, and code events need
    // the interpreter's lock, which this thread holds throughout. What the visitor calls is
    // resolved first, so that a missing function fails here and not inside the visit.
    const auto visitObjects = api::WeakPyUnstable_GC_VisitObjects.ensure();
    api::WeakPyTuple_Size.ensure();
    api::WeakPyErr_Clear.ensure();
    visitObjects(&CodeRegistry::visitObject, ref.get());
    if (ref->m_setupFailure) {
        std::rethrow_exception(std::exchange(ref->m_setupFailure, nullptr));
    }
    util::Log::logFormatted(log.getUngatedLog(), util::Log::LEVEL_INFO,
                            "Stack sampling: Enlisted {} already created code objects.",
                            ref->m_codes.size());
    return ref;
}

template <typename Layout>
void CodeRegistry<Layout>::registerWatcher()
{
    const auto addWatcher = api::WeakPyCode_AddWatcher.ensure();
    {
        const Lock lock(mutex());
        UTIL_ASSERT(globalCodeRegistry == this);
    }
    const int id = addWatcher(&CodeRegistry::onCodeEvent);
    if (id == -1) {
        // The interpreter set an error of its own: it must not surface in the application's
        // code that happens to run next.
        if (const auto clear = api::WeakPyErr_Clear.tryGet()) {
            clear();
        }
        UTIL_THROW(util::RuntimeException("Failed to add watcher, are other agents injected?"));
    }
    const Lock lock(mutex());
    util::Log::logFormatted(m_log ? m_log->getUngatedLog() : nullptr, util::Log::LEVEL_INFO,
                            "Code watcher registered");
    m_watcherId = id;
}

template <typename Layout>
int CodeRegistry<Layout>::visitObject(void* object, void* registry) noexcept
{
    // Set-up runs under the interpreter's lock on objects the collector hands out: they are
    // live, and reading them directly is safe here (unlike on the sampler thread).
    const auto* bytes = static_cast<const unsigned char*>(object);
    std::uintptr_t type = 0;
    std::memcpy(&type, bytes + Layout::objectType, sizeof(type));
    try {
        if (type != 0 && type == api::WeakPyFunction_Type.address()) {
            std::uintptr_t code = 0;
            std::memcpy(&code, bytes + Layout::functionCode, sizeof(code));
            if (code != 0) {
                static_cast<CodeRegistry*>(registry)->enlist(code);
            }
        } else if (type != 0 && type == api::WeakPyCode_Type.address()) {
            static_cast<CodeRegistry*>(registry)->enlist(reinterpret_cast<std::uintptr_t>(object));
        }
    } catch (...) {
        // No exception may cross the interpreter's frames: stop the visit, set-up rethrows.
        static_cast<CodeRegistry*>(registry)->m_setupFailure = std::current_exception();
        return 0;
    }
    return 1;
}

template <typename Layout>
void CodeRegistry<Layout>::enlist(std::uintptr_t code)
{
    // Nested code objects sit in the constants of their enclosing one; a work list instead of
    // recursion keeps the depth of the interpreter's nesting off this thread's stack.
    std::vector<std::uintptr_t> pending{code};
    while (!pending.empty()) {
        const std::uintptr_t current = pending.back();
        pending.pop_back();
        if (!m_codes.insert(current).second) {
            continue;
        }
        std::uintptr_t constants = 0;
        std::memcpy(&constants, reinterpret_cast<const void*>(current + Layout::codeConstants),
                    sizeof(constants));
        if (constants == 0) {
            continue;
        }
        const ssize_t count = api::WeakPyTuple_Size.ensure()(reinterpret_cast<void*>(constants));
        if (count < 0) {
            api::WeakPyErr_Clear.ensure()();
            continue;
        }
        const std::uintptr_t codeType = api::WeakPyCode_Type.address();
        for (ssize_t i = 0; i < count; ++i) {
            std::uintptr_t item = 0;
            std::memcpy(&item,
                        reinterpret_cast<const void*>(constants + Layout::tupleItems +
                                                      static_cast<std::size_t>(i) * sizeof(item)),
                        sizeof(item));
            if (item == 0) {
                continue;
            }
            std::uintptr_t itemType = 0;
            std::memcpy(&itemType, reinterpret_cast<const void*>(item + Layout::objectType),
                        sizeof(itemType));
            if (itemType != 0 && itemType == codeType) {
                pending.push_back(item);
            }
        }
    }
}

template <typename Layout>
int CodeRegistry<Layout>::onCodeEvent(api::PyCodeEvent event, void* code) noexcept
{
    util::Log* log = nullptr;
    try {
        CodeRegistry* toFree = nullptr;
        {
            const Lock lock(mutex());
            CodeRegistry* registry = globalCodeRegistry;
            if (registry == nullptr) {
                return 0;
            }
            log = registry->m_log ? registry->m_log->getUngatedLog() : nullptr;
            toFree = registry->countEvent(event, reinterpret_cast<std::uintptr_t>(code));
        }
        delete toFree;
    } catch (const std::exception& e) {
        try {
            util::Log::logPrintf(log, util::Log::LEVEL_SEVERE, "Caught exception at %s:%i - %s",
                                 __FILE__, __LINE__, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            util::Log::logMessage(log, util::Log::LEVEL_SEVERE,
                                  "Unknown exception in code event watcher");
        } catch (...) {
        }
    }
    return 0;
}

template <typename Layout>
CodeRegistry<Layout>* CodeRegistry<Layout>::countEvent(api::PyCodeEvent event, std::uintptr_t code)
{
    ++m_eventCount;
    if (!m_shutdownRequested) {
        if (event == api::PY_CODE_EVENT_CREATE) {
            m_codes.insert(code);
        } else {
            m_codes.erase(code);
        }
        return nullptr;
    }
    // After a failed clear the id is -1: clearing that would only fail again, and leave an
    // interpreter error behind, at every later code event.
    if (m_watcherId == -1) {
        return nullptr;
    }
    const int id = std::exchange(m_watcherId, -1);
    const auto clearWatcher = api::WeakPyCode_ClearWatcher.ensure();
    // A failed clear sets an interpreter error; an error the interpreter had pending when it
    // reported the event must come through unchanged.
    const auto fetch = api::WeakPyErr_Fetch.tryGet();
    const auto restore = api::WeakPyErr_Restore.tryGet();
    const bool keepError = fetch != nullptr && restore != nullptr;
    void* errorType = nullptr;
    void* errorValue = nullptr;
    void* errorTrace = nullptr;
    if (keepError) {
        fetch(&errorType, &errorValue, &errorTrace);
    }
    const bool cleared = clearWatcher(id) == 0;
    if (!cleared) {
        if (const auto clear = api::WeakPyErr_Clear.tryGet()) {
            clear();
        }
    }
    if (keepError) {
        restore(errorType, errorValue, errorTrace);
    }
    if (!cleared) {
        return nullptr;
    }
    globalCodeRegistry = nullptr;
    return this;
}

template <typename Layout>
void CodeRegistry<Layout>::shutdown() noexcept
{
    bool deleteThis = false;
    {
        const Lock lock(mutex());
        if (m_shutdownRequested) {
            return;
        }
        m_shutdownRequested = true;
        deleteThis = m_watcherId == -1;
        if (m_log) {
            util::Log::logFormatted(
                m_log->getLog(), util::Log::LEVEL_INFO, "{}: deleteThis={}, eventCount={}",
                util::detail::shortFunctionName(__PRETTY_FUNCTION__), deleteThis, m_eventCount);
        }
        if (!deleteThis) {
            m_log.reset();
        } else if (globalCodeRegistry == this) {
            globalCodeRegistry = nullptr;
        }
    }
    if (deleteThis) {
        delete this;
    }
}

} // namespace technology::python::sampling
