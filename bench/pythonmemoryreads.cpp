// The stack walk's reads of interpreter memory, per frame: one copy of a code object's prefix
// and the two string decodes (qualified name, file name), for ASCII and for two-byte names;
// and what one code event costs the interpreter thread when no capture holds the registry.
// The memory is laid out in this process the way CPython 3.12 lays it out.

#include <technology/python/sampling/CodeRegistry.h>
#include <technology/python/sampling/InterpreterString.h>
#include <technology/python/sampling/LayoutTraits.h>
#include <technology/python/sampling/ProcessMemory.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace sampling = technology::python::sampling;
using Layout = sampling::layout::Py312;

// A compact string object of the 3.12 layout.
std::vector<unsigned char> compactString(const std::u16string& text, bool wide)
{
    const sampling::StringLayout& layout = Layout::strings;
    bool ascii = !wide;
    for (const char16_t unit : text) {
        ascii = ascii && unit < 0x80;
    }
    std::vector<unsigned char> object(layout.compactDataOffset + 2 * text.size() + 8, 0);
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::memcpy(object.data() + layout.lengthOffset, &length, sizeof(length));
    object[layout.stateOffset] =
        static_cast<unsigned char>(0x20U | (ascii ? 0x40U : 0U) | ((wide ? 2U : 1U) << 2U));
    unsigned char* data =
        object.data() + (ascii ? layout.asciiDataOffset : layout.compactDataOffset);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (wide) {
            std::memcpy(data + 2 * i, &text[i], 2);
        } else {
            data[i] = static_cast<unsigned char>(text[i]);
        }
    }
    return object;
}

void BM_CodeObjectCopy(benchmark::State& state)
{
    alignas(8) std::array<unsigned char, Layout::codeSize> code{};
    const pid_t pid = ::getpid();
    const auto address = reinterpret_cast<std::uintptr_t>(code.data());
    for (auto _ : state) {
        auto copy = sampling::readStruct<sampling::StructCopy<Layout::codeSize>>(pid, address);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CodeObjectCopy);

// The two decodes of one frame: a qualified name and a file name of typical lengths.
void BM_FrameNamesDecode(benchmark::State& state)
{
    const bool wide = state.range(0) != 0;
    const std::vector<unsigned char> name = compactString(
        wide ? u"Obsługa.przetwórz_żądanie" : u"RequestHandler.process_request", wide);
    const std::vector<unsigned char> file = compactString(
        wide ? u"/srv/aplikacja/obsługa/żądania.py" : u"/srv/app/handlers/requests.py", wide);
    const pid_t pid = ::getpid();
    for (auto _ : state) {
        auto qualifiedName = sampling::readString(
            pid, reinterpret_cast<std::uintptr_t>(name.data()), Layout::strings);
        auto fileName = sampling::readString(pid, reinterpret_cast<std::uintptr_t>(file.data()),
                                             Layout::strings);
        benchmark::DoNotOptimize(qualifiedName);
        benchmark::DoNotOptimize(fileName);
    }
    state.SetLabel(wide ? "two-byte, converted to UTF-8" : "ASCII");
}
BENCHMARK(BM_FrameNamesDecode)->Arg(0)->Arg(1);

// The interpreter's side: a code object created and destroyed, with a registry of 20000 live
// code objects and no capture running.
struct FakeWatcherApi {
    static inline sampling::api::CodeWatchCallback watcher = nullptr;
    static int addWatcher(sampling::api::CodeWatchCallback callback)
    {
        watcher = callback;
        return 1;
    }
    static int clearWatcher(int) { return 0; }
    static void visitObjects(sampling::api::GcVisitor, void*) {}
    static ssize_t tupleSize(void*) { return 0; }
    static void errClear() {}
};

void BM_CodeEventPair(benchmark::State& state)
{
    namespace api = sampling::api;
    api::WeakPyCode_AddWatcher.setForTesting(&FakeWatcherApi::addWatcher);
    api::WeakPyCode_ClearWatcher.setForTesting(&FakeWatcherApi::clearWatcher);
    api::WeakPyUnstable_GC_VisitObjects.setForTesting(&FakeWatcherApi::visitObjects);
    api::WeakPyTuple_Size.setForTesting(&FakeWatcherApi::tupleSize);
    api::WeakPyErr_Clear.setForTesting(&FakeWatcherApi::errClear);
    {
        auto registry = sampling::CodeRegistry<Layout>::setup(
            sampling::SamplingDebugLogger(nullptr, util::RuntimeBooleanProperty()));
        std::vector<std::uint64_t> live(20000);
        for (std::uint64_t& code : live) {
            FakeWatcherApi::watcher(api::PY_CODE_EVENT_CREATE, &code);
        }
        std::uint64_t created = 0;
        for (auto _ : state) {
            FakeWatcherApi::watcher(api::PY_CODE_EVENT_CREATE, &created);
            FakeWatcherApi::watcher(api::PY_CODE_EVENT_DESTROY, &created);
        }
    }
    FakeWatcherApi::watcher(api::PY_CODE_EVENT_DESTROY, nullptr); // frees the registry
}
BENCHMARK(BM_CodeEventPair);

} // namespace
