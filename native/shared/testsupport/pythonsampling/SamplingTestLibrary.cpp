// A test-only shared library that lets a real CPython drive the stack-sample readers through
// ctypes: make a reader of a version build, capture, map the method ids back to names, run a
// capture loop on a thread of its own. Never shipped and not part of the agent's exported
// interface; the harness's test_sampling.py and the live capture benchmark load it.
//
// Load it with ctypes.PyDLL for zq_sampling_create (the factory must run holding the
// interpreter's lock) and with ctypes.CDLL for the rest (captures run without it, as the
// sampler thread's do).

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/CodeRegistry.h>
#include <technology/python/sampling/LayoutTraits.h>
#include <technology/python/sampling/SampleReader.h>
#include <technology/python/sampling/cpy311/SampleReader.h>
#include <technology/python/sampling/cpy312/SampleReader.h>
#include <technology/python/sampling/cpy313/SampleReader.h>
#include <technology/python/sampling/cpy314/SampleReader.h>

#include <instrumentation/core/MethodRegistry.h>
#include <util/BaseException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace tp = technology::python;
namespace sampling = technology::python::sampling;

/// Keeps every line, for the tests to read back.
class TextLog final : public util::Log {
public:
    TextLog() : Log(LEVEL_FINEST) {}
    void write(const std::string& line, int) override
    {
        const std::lock_guard lock(m_mutex);
        m_text += line;
        m_text += '\n';
    }
    std::string text() const
    {
        const std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

struct Sampler {
    util::RuntimeConfig store;
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(store);
    instrumentation::core::MethodRegistry methods;
    TextLog log;
    std::unique_ptr<sampling::ISampleReader> reader;
    /// Guards reader and sample between the loop thread and the ctypes calls.
    std::mutex captureMutex;
    sampling::CapturedInterpreterSample sample;
    std::atomic<bool> loopRunning{false};
    bool loopStarted = false;
    std::atomic<std::uint64_t> loopCaptures{0};
};

/// The failure text of the last zq_sampling_create that made no reader.
std::string& lastError()
{
    static auto* text = new std::string; // read after static destruction by a late caller
    return *text;
}

int copyText(const std::string& text, char* buffer, int size)
{
    const int needed = static_cast<int>(text.size()) + 1;
    if (buffer != nullptr && size >= needed) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return needed;
}

void setBoolean(util::RuntimeConfig& store, const util::RuntimePropertyDefinition<bool>& flag,
                bool value)
{
    store.setBoolean(flag, value, util::RuntimeConfig::PRIORITY_OPTION, false);
}

} // namespace

extern "C" {

/// A reader of the build for the ABI id (0 CPython 3.14 ... 3 CPython 3.11), or null with the
/// failure in zq_sampling_last_error. Call holding the interpreter's lock (ctypes.PyDLL).
[[gnu::visibility("default")]] void* zq_sampling_create(int abiId, int frameLimit, int threadLimit,
                                                        int allowInsecure, int debug)
{
    static constexpr sampling::SampleReaderCreatorFunc factories[] = {
        &sampling::cpy314::createSampleReader, &sampling::cpy313::createSampleReader,
        &sampling::cpy312::createSampleReader, &sampling::cpy311::createSampleReader};
    lastError().clear();
    try {
        if (abiId < 0 || abiId > 3) {
            lastError() = "no such build";
            return nullptr;
        }
        auto sampler = std::make_unique<Sampler>();
        setBoolean(sampler->store, tp::flags::debugPythonLogStackSampling, debug != 0);
        setBoolean(sampler->store, tp::flags::debugPythonLogStackSamplingVerbose, debug > 1);
        setBoolean(sampler->store, tp::flags::optionPythonStackSamplingAllowInsecureStringReading,
                   allowInsecure != 0);
        sampler->store.setInteger(tp::flags::optionPythonStackSamplingFrameReadLimit, frameLimit,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
        sampler->store.setInteger(tp::flags::optionPythonStackSamplingThreadReadLimit, threadLimit,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
        sampler->reader = factories[abiId](&sampler->log, *sampler->flags, sampler->methods);
        return sampler.release();
    } catch (const util::BaseException& e) {
        lastError() = e.getMessage();
    } catch (const std::exception& e) {
        lastError() = e.what();
    } catch (...) {
        lastError() = "unknown exception";
    }
    return nullptr;
}

[[gnu::visibility("default")]] int zq_sampling_last_error(char* buffer, int size)
{
    return copyText(lastError(), buffer, size);
}

/// Frees the reader (its code registry lives on until the interpreter's next code event).
[[gnu::visibility("default")]] void zq_sampling_destroy(void* handle)
{
    auto* sampler = static_cast<Sampler*>(handle);
    sampler->loopRunning = false;
    bool loopStarted = false;
    {
        const std::lock_guard lock(sampler->captureMutex);
        sampler->reader.reset();
        loopStarted = sampler->loopStarted;
    }
    // A detached loop thread may still wake once and look: then the sampler stays.
    if (!loopStarted) {
        delete sampler;
    }
}

[[gnu::visibility("default")]] void zq_sampling_set_limits(void* handle, int frameLimit,
                                                           int threadLimit)
{
    auto* sampler = static_cast<Sampler*>(handle);
    sampler->store.setInteger(tp::flags::optionPythonStackSamplingFrameReadLimit, frameLimit,
                              util::RuntimeConfig::PRIORITY_OPTION, false);
    sampler->store.setInteger(tp::flags::optionPythonStackSamplingThreadReadLimit, threadLimit,
                              util::RuntimeConfig::PRIORITY_OPTION, false);
}

/// Captures; the number of threads, or -1 when the capture threw.
[[gnu::visibility("default")]] int zq_sampling_capture(void* handle)
{
    auto* sampler = static_cast<Sampler*>(handle);
    const std::lock_guard lock(sampler->captureMutex);
    try {
        sampler->reader->capture(sampler->sample);
        return static_cast<int>(sampler->sample.threads.size());
    } catch (...) {
        return -1;
    }
}

/// The thread record `index` of the last capture as (native id, first frame, frame count).
[[gnu::visibility("default")]] void zq_sampling_thread(void* handle, int index,
                                                       std::uint64_t* record)
{
    auto* sampler = static_cast<Sampler*>(handle);
    const sampling::CapturedThreadSample& thread =
        sampler->sample.threads.at(static_cast<std::size_t>(index));
    record[0] = thread.threadId;
    record[1] = thread.firstFrame;
    record[2] = thread.frameCount;
}

[[gnu::visibility("default")]] std::uint64_t zq_sampling_frame(void* handle, int index)
{
    return static_cast<Sampler*>(handle)->sample.frames.at(static_cast<std::size_t>(index));
}

/// The names of a method id as "class\tmethod\tfile"; the needed size including the NUL
/// (the text is written only when it fits), 0 for an unknown id.
[[gnu::visibility("default")]] int zq_sampling_describe(void* handle, std::uint64_t id,
                                                        char* buffer, int size)
{
    auto* sampler = static_cast<Sampler*>(handle);
    const instrumentation::core::MethodDescriptorPtr method = sampler->methods.getMethod(id);
    if (method == nullptr || method->getMethodId() != id) {
        return 0;
    }
    return copyText(method->getClassName().text() + '\t' + method->getMethodName().text() + '\t' +
                        method->getFileName().text(),
                    buffer, size);
}

/// Everything the reader logged so far.
[[gnu::visibility("default")]] int zq_sampling_log(void* handle, char* buffer, int size)
{
    return copyText(static_cast<Sampler*>(handle)->log.text(), buffer, size);
}

/// Captures every `intervalMillis` on a thread of its own until zq_sampling_destroy or the
/// process's end, as the sampler thread does; the thread is never joined.
[[gnu::visibility("default")]] void zq_sampling_start_loop(void* handle, int intervalMillis)
{
    auto* sampler = static_cast<Sampler*>(handle);
    sampler->loopRunning = true;
    {
        const std::lock_guard lock(sampler->captureMutex);
        sampler->loopStarted = true;
    }
    std::thread([sampler, intervalMillis] {
        while (sampler->loopRunning) {
            {
                const std::lock_guard lock(sampler->captureMutex);
                if (sampler->reader == nullptr) {
                    return;
                }
                try {
                    sampler->reader->capture(sampler->sample);
                } catch (...) {
                }
            }
            ++sampler->loopCaptures;
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMillis));
        }
    }).detach();
}

[[gnu::visibility("default")]] std::uint64_t zq_sampling_loop_captures(void* handle)
{
    return static_cast<Sampler*>(handle)->loopCaptures;
}

/// The mean nanoseconds of one capture over `captures` captures (for the live benchmark).
[[gnu::visibility("default")]] double zq_sampling_time_captures(void* handle, int captures)
{
    auto* sampler = static_cast<Sampler*>(handle);
    const std::lock_guard lock(sampler->captureMutex);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < captures; ++i) {
        sampler->reader->capture(sampler->sample);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(captures > 0 ? captures : 1);
}

/// The code registry of the build for the ABI id (0 CPython 3.14, 1 3.13, 2 3.12), also one
/// that outlives its reader: -1 when the build has none, else whether `code` (an object's
/// address, id() in CPython) is enlisted. Call holding the interpreter's lock (ctypes.PyDLL):
/// only code events, which need it too, free a registry that outlived its reader.
[[gnu::visibility("default")]] int zq_sampling_registry_contains(int abiId, const void* code)
{
    const auto contains = [code](auto* registry) {
        if (registry == nullptr) {
            return -1;
        }
        const auto lock = registry->lockForCapture();
        return registry->contains(lock, reinterpret_cast<std::uintptr_t>(code)) ? 1 : 0;
    };
    switch (abiId) {
    case 0:
        return contains(sampling::CodeRegistry<sampling::layout::Py314>::current());
    case 1:
        return contains(sampling::CodeRegistry<sampling::layout::Py313>::current());
    case 2:
        return contains(sampling::CodeRegistry<sampling::layout::Py312>::current());
    default:
        return -1;
    }
}

} // extern "C"
