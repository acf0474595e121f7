#pragma once

// The sample reader of one interpreter version: the factory's checks and the walk over the
// interpreter's thread states and frame chains. Written once over the layout traits and
// instantiated by one source per version (cpy311 ... cpy314), each in its own namespace.
//
// The walk runs on the sampler thread while the interpreter runs on: every structure is copied
// (ProcessMemory.h) and every copied value may be stale. A frame that cannot be read or trusted
// ends its thread's sample with the "not captureable" marker; the thread and frame limits and
// the self-reference tests bound what a looping chain can cost.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/SplitQualifiedName.h>
#include <technology/python/sampling/CodeRegistry.h>
#include <technology/python/sampling/InterpreterString.h>
#include <technology/python/sampling/LayoutTraits.h>
#include <technology/python/sampling/ProcessMemory.h>
#include <technology/python/sampling/PythonApi.h>
#include <technology/python/sampling/SampleReader.h>
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <basics/format/EncodedStringFormatter.h>
#include <basics/logging/DebugLogger.h>
#include <basics/string/EncodedString.h>

#include <util/Log.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeProperty.h>
#include <util/ThrowWithLocation.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace technology::python::sampling::detail {

/// The log of a debug logger when it is on and passes the level debug, else null.
inline util::Log* debugLevelLog(const SamplingDebugLogger& logger)
{
    util::Log* log = logger.getLog();
    return util::Log::isLoggable(log, util::Log::LEVEL_DEBUG) ? log : nullptr;
}

template <typename... Args>
void logDebug(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (log != nullptr) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

/// Frame addresses appear in the log as signed decimal numbers.
inline std::int64_t frameNumber(std::uintptr_t address) noexcept
{
    return static_cast<std::int64_t>(address);
}

/// A limit flag as a count; a negative value allows nothing.
inline std::size_t limitOf(const util::RuntimeIntegerProperty& property)
{
    return static_cast<std::size_t>(std::max(property.get(), 0));
}

/// Step 1 of every factory: the interpreter's version text must begin with the build's prefix
/// (all five characters, so "3.14" alone is another version).
inline void requireVersionPrefix(const char* version, std::string_view prefix)
{
    const std::string_view text =
        version != nullptr ? std::string_view(version) : std::string_view();
    if (!text.starts_with(prefix)) {
        UTIL_THROW(util::NotSupportedException(fmt::format(
            "Python version is {}, but implementation version is for {}", text, prefix)));
    }
}

/// What a frame gives the walk: a function's names and the calling frame, or (both names empty
/// with CCSID 0) a frame to pass over on the way to the calling frame.
struct FrameInfo {
    basics::string::EncodedString qualifiedName;
    basics::string::EncodedString fileName;
    std::uintptr_t previous = 0;
    /// The trusted code object whose names these are (0 for a frame to pass over), and its
    /// method id when a previous capture derived it already.
    std::uintptr_t code = 0;
    std::int32_t firstTraceable = 0;
    std::optional<correlation::MethodId> knownMethod;
};

/// What a capture learnt about an enlisted code object, so that the next one need not read it
/// again.
struct KnownCode {
    std::int32_t firstTraceable;
    correlation::MethodId method;
};

/// The most code objects the readers remember between captures.
inline constexpr std::size_t KNOWN_CODE_LIMIT = 65536;

struct CodeNames {
    basics::string::EncodedString qualifiedName;
    basics::string::EncodedString fileName;
};

template <typename Layout>
class SampleReader final : public ISampleReader {
    using Copies = layout::Copies<Layout>;

public:
    SampleReader(util::Log* log, const PythonAgentFlags& flags,
                 instrumentation::core::IMethodRegistry& methodRegistry, void* interpreter)
        : m_interpreter(interpreter), m_debugLog(log, flags.debugPythonLogStackSampling),
          m_verboseLog(log, flags.debugPythonLogStackSamplingVerbose),
          m_methodRegistry(methodRegistry),
          m_frameReadLimit(flags.optionPythonStackSamplingFrameReadLimit),
          m_threadReadLimit(flags.optionPythonStackSamplingThreadReadLimit),
          m_notCaptureableMethod(registerMarker(methodRegistry))
    {
        if constexpr (Layout::hasCodeRegistry) {
            m_codeRegistry = CodeRegistry<Layout>::setup(m_debugLog);
        }
    }

    /// Calls no interpreter function: the registry's watcher is removed by the next code
    /// event, on an interpreter thread.
    ~SampleReader() override = default;

    SampleReader(const SampleReader&) = delete;
    SampleReader& operator=(const SampleReader&) = delete;

    correlation::MethodId notCaptureableMethod() const noexcept { return m_notCaptureableMethod; }

    void capture(CapturedInterpreterSample& out) override
    {
        out.threads.clear();
        out.frames.clear();
        util::Log* const debugLog = debugLevelLog(m_debugLog);
        util::Log* const verboseLog = debugLevelLog(m_verboseLog);
        const std::size_t threadLimit = limitOf(m_threadReadLimit);
        const std::size_t frameLimit = limitOf(m_frameReadLimit);
        const pid_t pid = ::getpid();

        // Once finalisation has begun the interpreter's structures are being torn down: no
        // interpreter call, not even for the thread list.
        if (api::isFinalizing()) {
            logDebug(debugLog, "Interpreter is finalizing, no capture");
            return;
        }
        const std::uintptr_t threadState =
            reinterpret_cast<std::uintptr_t>(api::WeakPyInterpreterState_ThreadHead(m_interpreter));

        Walk walk{out,    pid, debugLog, verboseLog, frameLimit, api::WeakPyCode_Type.address(),
                  nullptr};
        if constexpr (Layout::hasCodeRegistry) {
            // Held for the whole capture: a code object found enlisted stays alive until the
            // capture ends, because its destruction waits for this lock.
            const typename CodeRegistry<Layout>::Lock lock = m_codeRegistry->lockForCapture();
            walk.registryLock = &lock;
            const std::uint64_t events = m_codeRegistry->takeEventCount(lock);
            // A code object remembered from an earlier capture is still the same live object
            // while no code was created or destroyed since: the events are counted under this
            // lock, and none can happen while the capture holds it.
            if (events != 0 || m_knownCodes.size() >= KNOWN_CODE_LIMIT) {
                m_knownCodes.clear();
            }
            walkThreads(walk, threadState, threadLimit);
            logDebug(debugLog,
                     "Captured a total of {} frames in {} threads ({} recent code events)",
                     out.frames.size(), out.threads.size(), events);
        } else {
            walkThreads(walk, threadState, threadLimit);
            logDebug(debugLog,
                     "Captured a total of {} frames in {} threads ({} recent code events)",
                     out.frames.size(), out.threads.size(), "N/A");
        }
    }

private:
    /// What one capture works with.
    struct Walk {
        CapturedInterpreterSample& out;
        const pid_t& pid;
        util::Log* debugLog;
        util::Log* verboseLog;
        std::size_t frameLimit;
        std::uintptr_t codeType;
        /// The registry's lock while the capture holds it (builds with a registry).
        const std::unique_lock<std::mutex>* registryLock;
    };

    static correlation::MethodId registerMarker(instrumentation::core::IMethodRegistry& registry)
    {
        static constexpr std::string_view name = "not captureable";
        return tracing::registerMethod(registry, "", 0, name.data(), name.size(), -1, "", 0);
    }

    void walkThreads(Walk& walk, std::uintptr_t threadState, std::size_t threadLimit)
    {
        m_visitedThreads.clear();
        for (std::size_t visited = 0; visited < threadLimit && threadState != 0; ++visited) {
            MemoryResult<typename Copies::ThreadState> state =
                readStruct<typename Copies::ThreadState>(walk.pid, threadState);
            if (!state) {
                logDebug(walk.debugLog, "could not read next PyThreadState: {}", state.error());
                return;
            }
            m_visitedThreads.insert(threadState);
            const std::uintptr_t next = state->template address<Layout::threadStateNext>();
            // Stale memory can close the list into a ring of any length: a thread state seen
            // before ends the list, as one that names itself does.
            if (next == threadState || m_visitedThreads.contains(next)) {
                logDebug(walk.debugLog, "garbage PyThreadState value: next pointer cyclce");
                return;
            }
            walkThread(walk, *state);
            threadState = next;
        }
    }

    void walkThread(Walk& walk, const typename Copies::ThreadState& state)
    {
        CapturedInterpreterSample& out = walk.out;
        out.threads.push_back(CapturedThreadSample{
            state.template get<std::uint64_t, Layout::threadStateNativeThreadId>(),
            out.frames.size(), 0});
        const std::size_t threadIndex = out.threads.size() - 1;

        std::uintptr_t topFrame = 0;
        if constexpr (Layout::threadStateCFrame.has_value()) {
            MemoryResult<layout::CFrameCopy<Layout>> cframe =
                readStruct<layout::CFrameCopy<Layout>>(
                    walk.pid, state.template address<*Layout::threadStateCFrame>());
            if (!cframe) {
                logDebug(walk.debugLog, " could not read top frame address: {}", cframe.error());
                appendMarker(out, threadIndex);
                return;
            }
            topFrame = cframe->template address<Layout::cframeCurrentFrame>();
        } else {
            topFrame = state.template address<*Layout::threadStateCurrentFrame>();
        }

        const bool partial = walkFrames(walk, threadIndex, topFrame);
        const CapturedThreadSample& thread = out.threads[threadIndex];
        logDebug(partial ? walk.debugLog : walk.verboseLog,
                 " captured {} frames{} for TID {} / NID {} / ID {}", thread.frameCount,
                 partial ? " (partial)" : "",
                 state.template get<std::uint64_t, Layout::threadStateThreadId>(),
                 state.template get<std::uint64_t, Layout::threadStateNativeThreadId>(),
                 state.template get<std::uint64_t, Layout::threadStateUniqueId>());
    }

    /// Appends the thread's frames innermost first; true when the walk stopped before the end
    /// of the chain (frame limit, or a frame that ended it with the marker).
    bool walkFrames(Walk& walk, std::size_t threadIndex, std::uintptr_t frame)
    {
        CapturedInterpreterSample& out = walk.out;
        bool partial = true;
        m_visitedFrames.clear();
        for (std::size_t visited = 0; visited < walk.frameLimit; ++visited) {
            partial = frame != 0;
            if (!partial) {
                break;
            }
            m_visitedFrames.insert(frame);
            std::optional<FrameInfo> info = readFrame(walk, frame);
            // A chain that leads back to a frame already walked (itself included) is stale.
            const bool cycle = info && m_visitedFrames.contains(info->previous);
            if (cycle) {
                logDebug(walk.debugLog, " garbage frame value: prev pointer cyclce");
            }
            if (!info || cycle) {
                appendMarker(out, threadIndex);
                break;
            }
            if (info->knownMethod.has_value() || info->qualifiedName.ccsid() != 0) {
                const correlation::MethodId id = methodIdOf(*info);
                CapturedThreadSample& thread = out.threads[threadIndex];
                // A recursion shows its function once.
                if (thread.frameCount == 0 || out.frames.back() != id) {
                    out.frames.push_back(id);
                    ++thread.frameCount;
                }
            }
            frame = info->previous;
        }
        return partial;
    }

    void appendMarker(CapturedInterpreterSample& out, std::size_t threadIndex)
    {
        out.frames.push_back(m_notCaptureableMethod);
        ++out.threads[threadIndex].frameCount;
    }

    correlation::MethodId methodIdOf(FrameInfo& info)
    {
        if (info.knownMethod.has_value()) {
            return *info.knownMethod;
        }
        auto [className, methodName] = splitQualifiedName(info.qualifiedName);
        const correlation::MethodId id =
            tracing::registerSampledMethod(m_methodRegistry, std::move(className),
                                           std::move(methodName), std::move(info.fileName), -1);
        if constexpr (Layout::hasCodeRegistry) {
            if (info.code != 0) {
                m_knownCodes.emplace(info.code, KnownCode{info.firstTraceable, id});
            }
        }
        return id;
    }

    /// A frame whose instruction pointer has not reached this address is still being set up.
    /// Unsigned arithmetic: stale values wrap instead of overflowing.
    static std::uintptr_t firstInstructionOf(std::uintptr_t code, std::int32_t firstTraceable)
    {
        return code + Layout::codeFirstInstruction +
               2 * static_cast<std::uintptr_t>(static_cast<std::int64_t>(firstTraceable));
    }

    static FrameInfo passOver(std::uintptr_t previous)
    {
        return FrameInfo{basics::string::EncodedString(std::string(), 0),
                         basics::string::EncodedString(std::string(), 0),
                         previous,
                         0,
                         0,
                         std::nullopt};
    }

    std::optional<FrameInfo> readFrame(Walk& walk, std::uintptr_t address)
    {
        MemoryResult<typename Copies::Frame> frame =
            readStruct<typename Copies::Frame>(walk.pid, address);
        if (!frame) {
            logDebug(walk.debugLog, " could not read frame@{}: {}", frameNumber(address),
                     frame.error());
            return std::nullopt;
        }
        const std::uintptr_t previous = frame->template address<Layout::framePrevious>();
        int owner = -1;
        if constexpr (Layout::frameOwner.has_value()) {
            owner = frame->template get<std::uint8_t, *Layout::frameOwner>();
            if (layout::isCFrameOwner<Layout>(static_cast<std::uint8_t>(owner))) {
                logDebug(walk.verboseLog, " C frame@{}, owner={}", frameNumber(address), owner);
                return passOver(previous);
            }
        }

        const std::uintptr_t codeAddress =
            layout::codeAddress<Layout>(frame->template address<Layout::frameCode>());
        const std::uintptr_t instruction =
            frame->template address<Layout::frameInstructionPointer>();
        if constexpr (Layout::hasCodeRegistry) {
            // Known from an earlier capture: enlisted, of code type, names and id derived.
            if (const auto known = m_knownCodes.find(codeAddress); known != m_knownCodes.end()) {
                if (instruction < firstInstructionOf(codeAddress, known->second.firstTraceable)) {
                    logDebug(walk.verboseLog, " frame@{} looks incomplete", frameNumber(address));
                    return passOver(previous);
                }
                FrameInfo info = passOver(previous);
                info.knownMethod = known->second.method;
                return info;
            }
        }
        MemoryResult<typename Copies::Code> code =
            readStruct<typename Copies::Code>(walk.pid, codeAddress);
        if (!code) {
            logDebug(walk.debugLog, " frame@{}: could not read code: {}", frameNumber(address),
                     code.error());
            return std::nullopt;
        }
        const std::uintptr_t type = code->template address<Layout::codeType>();
        if (type != walk.codeType) {
            logDebug(walk.debugLog, " frame@{}: bad executable type{}", frameNumber(address),
                     type == 0 ? " (null)" : "");
            return std::nullopt;
        }

        const auto firstTraceable = code->template get<std::int32_t, Layout::codeFirstTraceable>();
        if (instruction < firstInstructionOf(codeAddress, firstTraceable)) {
            logDebug(walk.verboseLog, " frame@{} looks incomplete", frameNumber(address));
            return passOver(previous);
        }

        if constexpr (Layout::hasCodeRegistry) {
            if (!m_codeRegistry->contains(*walk.registryLock, codeAddress)) {
                if (walk.verboseLog != nullptr) {
                    // Only for the dump: the names of a code object that is not enlisted are
                    // not trusted.
                    (void)readCodeNames(walk, *frame, *code, address, owner, walk.verboseLog);
                }
                logDebug(walk.debugLog, " frame@{}: code pointer not enlisted",
                         frameNumber(address));
                return std::nullopt;
            }
        }
        std::optional<CodeNames> names =
            readCodeNames(walk, *frame, *code, address, owner, nullptr);
        if (!names) {
            return std::nullopt;
        }
        return FrameInfo{std::move(names->qualifiedName),
                         std::move(names->fileName),
                         previous,
                         codeAddress,
                         firstTraceable,
                         std::nullopt};
    }

    std::optional<CodeNames> readCodeNames(Walk& walk, const typename Copies::Frame& frame,
                                           const typename Copies::Code& code,
                                           std::uintptr_t address, int owner, util::Log* dumpLog)
    {
        MemoryResult<basics::string::EncodedString> qualifiedName = readString(
            walk.pid, code.template address<Layout::codeQualifiedName>(), Layout::strings);
        if (!qualifiedName) {
            logDebug(walk.debugLog, " frame@{}: could not read name: {}", frameNumber(address),
                     qualifiedName.error());
            return std::nullopt;
        }
        MemoryResult<basics::string::EncodedString> fileName =
            readString(walk.pid, code.template address<Layout::codeFileName>(), Layout::strings);
        if (!fileName) {
            logDebug(walk.debugLog, " frame@{}: could not read filename: {}", frameNumber(address),
                     fileName.error());
            return std::nullopt;
        }
        if constexpr (requires { Layout::codeName; }) {
            if (dumpLog != nullptr) {
                MemoryResult<basics::string::EncodedString> name = readString(
                    walk.pid, code.template address<Layout::codeName>(), Layout::strings);
                const basics::string::EncodedString shownName =
                    name ? std::move(*name)
                         : basics::string::EncodedString(name.error().message(), 367);
                logDebug(dumpLog, " frame@{} code dump: {}/{}({}), owner={}, cft={} ip={}",
                         frameNumber(address), shownName, *qualifiedName, *fileName, owner,
                         code.template get<std::int32_t, Layout::codeFirstTraceable>(),
                         reinterpret_cast<const void*>(
                             frame.template address<Layout::frameInstructionPointer>()));
            }
        }
        return CodeNames{std::move(*qualifiedName), std::move(*fileName)};
    }

    /// The PyInterpreterState of the thread that made the reader; its thread list is walked.
    void* const m_interpreter;
    const SamplingDebugLogger m_debugLog;
    const SamplingDebugLogger m_verboseLog;
    instrumentation::core::IMethodRegistry& m_methodRegistry;
    const util::RuntimeIntegerProperty m_frameReadLimit;
    const util::RuntimeIntegerProperty m_threadReadLimit;
    const correlation::MethodId m_notCaptureableMethod;
    /// The thread states and the frames of one thread met so far in a capture, kept to end a
    /// chain that loops; their storage is reused from capture to capture.
    boost::unordered_flat_set<std::uintptr_t> m_visitedThreads;
    boost::unordered_flat_set<std::uintptr_t> m_visitedFrames;
    /// Enlisted code objects met by earlier captures (builds with a registry), forgotten at the
    /// first code event.
    boost::unordered_flat_map<std::uintptr_t, KnownCode> m_knownCodes;
    /// Shut down (not freed) with the reader; 3.11 has no code watcher, so no registry.
    std::conditional_t<Layout::hasCodeRegistry, CodeRegistryRef<Layout>, std::nullptr_t>
        m_codeRegistry{};
};

/// The factory of one version build (the steps and their order are those of every build).
template <typename Layout>
std::unique_ptr<ISampleReader> createSampleReader(util::Log* log, const PythonAgentFlags& flags,
                                                  instrumentation::core::IMethodRegistry& registry)
{
    requireVersionPrefix(api::WeakPy_GetVersion(), Layout::versionPrefix);
    if constexpr (!Layout::hasCodeRegistry) {
        // Without a code watcher nothing keeps a code object alive while its names are read:
        // a freed one may give wrong names. Only an explicit opt-in accepts that.
        if (!flags.optionPythonStackSamplingAllowInsecureStringReading.get()) {
            UTIL_THROW(util::NotSupportedException(
                fmt::format("No secure implementation available for {}", Layout::versionPrefix)));
        }
    }
    // Found now, on the interpreter thread: a capture must not fail for a missing function.
    api::WeakPyInterpreterState_ThreadHead.ensure();
    if (api::WeakPyCode_Type.address() == 0) {
        UTIL_THROW(util::NotSupportedException("function not available: PyCode_Type"));
    }
    void* interpreter = api::WeakPyThreadState_GetInterpreter(api::WeakPyThreadState_Get());
    // A failed registry set-up has shut its registry down before the exception gets here, and
    // the half-built reader is freed by make_unique.
    return std::make_unique<SampleReader<Layout>>(log, flags, registry, interpreter);
}

} // namespace technology::python::sampling::detail
