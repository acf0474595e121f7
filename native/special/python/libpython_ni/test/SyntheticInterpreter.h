#pragma once

// An interpreter's thread states, frames, code objects and strings laid out in the test's own
// memory at the offsets of one version's layout traits, and the interpreter functions the
// readers look up (version text, thread head, code watcher, collector visit) stood in by
// fakes. The readers copy these images with process_vm_readv exactly as they copy a live
// interpreter's structures. Used by the reader tests and the capture benchmark.

#include <technology/python/sampling/CodeRegistry.h>
#include <technology/python/sampling/LayoutTraits.h>
#include <technology/python/sampling/PythonApi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace syntheticinterpreter {

namespace api = technology::python::sampling::api;

/// An address that no mapping holds: reads of it fail as reads of a freed page do.
inline constexpr std::uintptr_t UNMAPPED = 0x10;

/// The process-wide state of the fake interpreter functions (they receive no context).
struct FakeApiState {
    const char* version = "";
    std::uintptr_t threadHead = 0;
    int threadHeadCalls = 0;
    int finalizing = 0;
    int addWatcherResult = 0;
    api::CodeWatchCallback watcher = nullptr;
    int clearWatcherCalls = 0;
    std::vector<std::uintptr_t> gcObjects;
};

inline FakeApiState& fakeApi()
{
    static FakeApiState state;
    return state;
}

/// A type object stand-in: only its address matters.
inline const std::uint64_t fakeCodeType[8] = {};
inline const std::uint64_t fakeFunctionType[8] = {};
inline const std::uint64_t fakeOtherType[8] = {};

inline std::uintptr_t addressOf(const void* object)
{
    return reinterpret_cast<std::uintptr_t>(object);
}

/// Stands the fakes in for the interpreter's functions while it lives; a reader made in its
/// lifetime must be gone (and its registry freed, see releaseRegistry) before it ends.
class FakeInterpreterApi {
public:
    explicit FakeInterpreterApi(const char* version)
    {
        fakeApi() = FakeApiState{};
        fakeApi().version = version;
        api::WeakPy_GetVersion.setForTesting([] { return fakeApi().version; });
        api::WeakPyThreadState_Get.setForTesting([]() -> void* { return &fakeApi(); });
        api::WeakPyThreadState_GetInterpreter.setForTesting([](void* state) { return state; });
        api::WeakPyInterpreterState_ThreadHead.setForTesting([](void*) -> void* {
            ++fakeApi().threadHeadCalls;
            return reinterpret_cast<void*>(fakeApi().threadHead);
        });
        api::WeakPy_IsFinalizing.setForTesting([] { return fakeApi().finalizing; });
        api::WeakPyCode_Type.setForTesting(fakeCodeType);
        api::WeakPyFunction_Type.setForTesting(fakeFunctionType);
        api::WeakPyCode_AddWatcher.setForTesting([](api::CodeWatchCallback callback) {
            fakeApi().watcher = callback;
            return fakeApi().addWatcherResult;
        });
        api::WeakPyCode_ClearWatcher.setForTesting([](int) {
            ++fakeApi().clearWatcherCalls;
            fakeApi().watcher = nullptr;
            return 0;
        });
        api::WeakPyUnstable_GC_VisitObjects.setForTesting([](api::GcVisitor visit, void* context) {
            for (const std::uintptr_t object : fakeApi().gcObjects) {
                if (visit(reinterpret_cast<void*>(object), context) == 0) {
                    break;
                }
            }
        });
        api::WeakPyTuple_Size.setForTesting([](void*) -> ssize_t { return 0; });
        api::WeakPyErr_Clear.setForTesting([] {});
    }

    FakeInterpreterApi(const FakeInterpreterApi&) = delete;
    FakeInterpreterApi& operator=(const FakeInterpreterApi&) = delete;

    ~FakeInterpreterApi()
    {
        releaseRegistry();
        api::WeakPy_GetVersion.setForTesting(nullptr);
        api::WeakPyThreadState_Get.setForTesting(nullptr);
        api::WeakPyThreadState_GetInterpreter.setForTesting(nullptr);
        api::WeakPyInterpreterState_ThreadHead.setForTesting(nullptr);
        api::WeakPy_IsFinalizing.setForTesting(nullptr);
        api::WeakPyCode_Type.setForTesting(nullptr);
        api::WeakPyFunction_Type.setForTesting(nullptr);
        api::WeakPyCode_AddWatcher.setForTesting(nullptr);
        api::WeakPyCode_ClearWatcher.setForTesting(nullptr);
        api::WeakPyUnstable_GC_VisitObjects.setForTesting(nullptr);
        api::WeakPyTuple_Size.setForTesting(nullptr);
        api::WeakPyErr_Clear.setForTesting(nullptr);
    }

    /// A code event as the interpreter reports it (0 created, 1 destroyed); nothing without a
    /// registered watcher.
    static void codeEvent(int event, std::uintptr_t code)
    {
        if (fakeApi().watcher != nullptr) {
            fakeApi().watcher(static_cast<api::PyCodeEvent>(event), reinterpret_cast<void*>(code));
        }
    }

    /// After the reader is gone its registry waits for a code event to remove the watcher:
    /// this is that event.
    static void releaseRegistry() { codeEvent(1, UNMAPPED); }
};

template <typename Layout>
class SyntheticInterpreter {
public:
    /// A compact string of 1-byte kind (ASCII flagged when every character is).
    std::uintptr_t string(std::string_view text)
    {
        const auto& s = Layout::strings;
        const bool ascii = isAscii(text);
        const std::size_t dataOffset = ascii ? s.asciiDataOffset : s.compactDataOffset;
        const std::uintptr_t object = allocate(dataOffset + text.size() + 1);
        put<std::int64_t>(object, s.lengthOffset, static_cast<std::int64_t>(text.size()));
        put<std::uint8_t>(object, s.stateOffset,
                          static_cast<std::uint8_t>((1 << 2) | 0x20 | (ascii ? 0x40 : 0)));
        std::memcpy(reinterpret_cast<void*>(object + dataOffset), text.data(), text.size());
        return object;
    }

    /// A non-compact string of 1-byte kind whose characters live in a buffer of their own.
    std::uintptr_t nonCompactString(std::string_view text)
    {
        const auto& s = Layout::strings;
        const std::uintptr_t object = allocate(s.nonCompactSize);
        const std::uintptr_t data = allocate(text.size() + 1);
        std::memcpy(reinterpret_cast<void*>(data), text.data(), text.size());
        put<std::int64_t>(object, s.lengthOffset, static_cast<std::int64_t>(text.size()));
        put<std::uint8_t>(object, s.stateOffset,
                          static_cast<std::uint8_t>((1 << 2) | (isAscii(text) ? 0x40 : 0)));
        put<std::uintptr_t>(object, s.dataOffset, data);
        return object;
    }

    /// A code object whose names are compact strings.
    std::uintptr_t code(std::string_view qualifiedName, std::string_view fileName = "app.py",
                        std::int32_t firstTraceable = 0)
    {
        return codeWithNames(string(qualifiedName), string(fileName), firstTraceable);
    }

    std::uintptr_t codeWithNames(std::uintptr_t qualifiedName, std::uintptr_t fileName,
                                 std::int32_t firstTraceable = 0,
                                 std::uintptr_t type = addressOf(fakeCodeType))
    {
        const std::uintptr_t object = allocate(Layout::codeSize);
        put<std::uintptr_t>(object, Layout::codeType, type);
        put<std::uintptr_t>(object, Layout::codeFileName, fileName);
        put<std::uintptr_t>(object, Layout::codeQualifiedName, qualifiedName);
        if constexpr (requires { Layout::codeName; }) {
            put<std::uintptr_t>(object, Layout::codeName, qualifiedName);
        }
        put<std::int32_t>(object, Layout::codeFirstTraceable, firstTraceable);
        m_codes.push_back(object);
        return object;
    }

    /// A frame of `code` called from `previous`, its instruction pointer at the code's first
    /// traceable instruction (before it when `incomplete`).
    std::uintptr_t frame(std::uintptr_t code, std::uintptr_t previous, std::uint8_t owner = 0,
                         bool incomplete = false)
    {
        const std::uintptr_t object = allocate(Layout::frameSize);
        std::uintptr_t reference = code;
        if constexpr (Layout::frameCodeTagged) {
            reference |= 1; // a tagged reference, as the interpreter keeps a deferred one
        }
        put<std::uintptr_t>(object, Layout::frameCode, reference);
        put<std::uintptr_t>(object, Layout::framePrevious, previous);
        std::uintptr_t instruction = code + Layout::codeFirstInstruction;
        if (code > UNMAPPED) {
            std::int32_t firstTraceable = 0;
            std::memcpy(&firstTraceable,
                        reinterpret_cast<const void*>(code + Layout::codeFirstTraceable),
                        sizeof(firstTraceable));
            instruction += 2 * static_cast<std::uintptr_t>(firstTraceable);
        }
        put<std::uintptr_t>(object, Layout::frameInstructionPointer,
                            incomplete ? instruction - 2 : instruction);
        if constexpr (Layout::frameOwner.has_value()) {
            put<std::uint8_t>(object, *Layout::frameOwner, owner);
        }
        return object;
    }

    /// The frames of the code objects, the first the innermost; returns the top frame.
    std::uintptr_t chain(const std::vector<std::uintptr_t>& codes)
    {
        std::uintptr_t previous = 0;
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            previous = frame(*it, previous);
        }
        return previous;
    }

    /// A thread state with the top frame (behind a C-frame record where the version has one),
    /// appended to the thread list.
    std::uintptr_t thread(std::uint64_t nativeThreadId, std::uintptr_t topFrame)
    {
        const std::uintptr_t state = allocate(Layout::threadStateSize);
        put<std::uint64_t>(state, Layout::threadStateThreadId, 1000 + nativeThreadId);
        put<std::uint64_t>(state, Layout::threadStateNativeThreadId, nativeThreadId);
        put<std::uint64_t>(state, Layout::threadStateUniqueId, 7);
        setTopFrame(state, topFrame);
        if (m_threads.empty()) {
            fakeApi().threadHead = state;
        } else {
            setNext(m_threads.back(), state);
        }
        m_threads.push_back(state);
        return state;
    }

    void setTopFrame(std::uintptr_t state, std::uintptr_t topFrame)
    {
        if constexpr (Layout::threadStateCFrame.has_value()) {
            const std::uintptr_t cframe = allocate(Layout::cframeSize);
            put<std::uintptr_t>(cframe, Layout::cframeCurrentFrame, topFrame);
            put<std::uintptr_t>(state, *Layout::threadStateCFrame, cframe);
        } else {
            put<std::uintptr_t>(state, *Layout::threadStateCurrentFrame, topFrame);
        }
    }

    /// Points the C-frame record pointer elsewhere (versions with such a record).
    void setCFrameRecord(std::uintptr_t state, std::uintptr_t record)
    {
        if constexpr (Layout::threadStateCFrame.has_value()) {
            put<std::uintptr_t>(state, *Layout::threadStateCFrame, record);
        }
    }

    void setNext(std::uintptr_t state, std::uintptr_t next)
    {
        put<std::uintptr_t>(state, Layout::threadStateNext, next);
    }

    void setPrevious(std::uintptr_t frame, std::uintptr_t previous)
    {
        put<std::uintptr_t>(frame, Layout::framePrevious, previous);
    }

    /// Every code object made so far, as the collector would hand them to the registry.
    const std::vector<std::uintptr_t>& codes() const { return m_codes; }

    /// Makes every code object made so far visible to the registry's set-up visit.
    void enlistAll() { fakeApi().gcObjects = m_codes; }

    template <typename T>
    static void put(std::uintptr_t object, std::size_t offset, T value)
    {
        std::memcpy(reinterpret_cast<void*>(object + offset), &value, sizeof(value));
    }

private:
    static bool isAscii(std::string_view text)
    {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
        return true;
    }

    /// Zeroed, 16-byte aligned memory that lives as long as the interpreter image.
    std::uintptr_t allocate(std::size_t bytes)
    {
        const std::size_t words = (bytes + 15) / 16 * 2;
        m_blocks.push_back(std::make_unique<std::uint64_t[]>(words));
        return reinterpret_cast<std::uintptr_t>(m_blocks.back().get());
    }

    std::vector<std::unique_ptr<std::uint64_t[]>> m_blocks;
    std::vector<std::uintptr_t> m_codes;
    std::vector<std::uintptr_t> m_threads;
};

} // namespace syntheticinterpreter
