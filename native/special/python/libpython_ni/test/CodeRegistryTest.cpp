/*
 * Runs the code registry against a scripted interpreter held in static members, once per layout
 * with a code watcher. SetUp points the api function slots at the fakes; Registry::setup then
 * hands its watcher to addWatcher and explores the fake heap through visitObjects and tupleSize.
 * Afterwards the tests play the interpreter by calling that watcher through event(), and read the
 * set under the capture lock as a sampler would. The fakes and the current registry are shared by
 * the whole process, so every test starts from reset() and ends by discarding the registry.
 */
#include <technology/python/sampling/CodeRegistry.h>
#include <technology/python/sampling/LayoutTraits.h>

#include <util/AssertionErrorException.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeException.h>

#include "ForkedChildren.h"
#include "LogTestSupport.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace technology::python::sampling {
namespace {

// A stand-in interpreter: type objects, code objects, functions and constant tuples laid out
// in this process's memory at the offsets of the layout under test, and the interpreter
// functions the registry calls, scripted.
struct FakeInterpreter {
    // Only the addresses of these four arrays matter: they are the type pointers that objects are
    // compared by. The contents stay zero.
    static inline std::array<std::uint64_t, 4> codeType{};
    static inline std::array<std::uint64_t, 4> functionType{};
    static inline std::array<std::uint64_t, 4> tupleType{};
    static inline std::array<std::uint64_t, 4> otherType{};

    // What the collector's visit reports. An object left out of this list can be found only
    // through a function or a constants tuple that leads to it.
    static inline std::vector<void*> gcObjects;
    static inline api::CodeWatchCallback watcher = nullptr;
    // Zero or above is the watcher id handed out; a negative value makes addWatcher fail.
    static inline int addWatcherResult = 5;
    static inline int clearWatcherResult = 0;
    static inline bool clearWatcherThrows = false;
    static inline std::vector<int> clearedIds;
    // Plays the interpreter's pending error: each failing fake raises it and errClear sets it to
    // zero, so a test that reads zero knows no error was left behind.
    static inline int errorsSet = 0;
    static inline int errClears = 0;
    static inline int fetches = 0;
    static inline int restores = 0;

    static void reset()
    {
        gcObjects.clear();
        watcher = nullptr;
        addWatcherResult = 5;
        clearWatcherResult = 0;
        clearWatcherThrows = false;
        clearedIds.clear();
        errorsSet = errClears = fetches = restores = 0;
    }

    static int addWatcher(api::CodeWatchCallback callback)
    {
        // As in CPython, a failed registration returns a negative id with an error pending, and
        // the callback is not kept.
        if (addWatcherResult >= 0) {
            watcher = callback;
        } else {
            ++errorsSet;
        }
        return addWatcherResult;
    }
    static int clearWatcher(int id)
    {
        // Noted before the outcome is chosen, so attempts that throw or fail are listed too and a
        // repeated attempt would show.
        clearedIds.push_back(id);
        if (clearWatcherThrows) {
            throw std::runtime_error("clear went wrong");
        }
        if (clearWatcherResult != 0) {
            ++errorsSet;
            return clearWatcherResult;
        }
        // From here on event() fails its first assertion, so a test cannot send events to a
        // watcher that was removed.
        watcher = nullptr;
        return 0;
    }
    static void visitObjects(api::GcVisitor visitor, void* context)
    {
        for (void* object : gcObjects) {
            // CPython's visitor contract: 0 stops the visit, any other answer asks for the next
            // object.
            if (visitor(object, context) == 0) {
                return;
            }
        }
    }
    static ssize_t tupleSize(void* tuple)
    {
        std::uint64_t type = 0;
        // The type pointer lies 8 bytes into an object, where the FakeObject constructor puts it.
        std::memcpy(&type, static_cast<char*>(tuple) + 8, sizeof(type));
        // PyTuple_Size answers -1 with an error pending for anything but a tuple. The caller has
        // to clear that error, or it would surface later in unrelated Python code.
        if (type != reinterpret_cast<std::uint64_t>(tupleType.data())) {
            ++errorsSet;
            return -1;
        }
        std::int64_t size = 0;
        std::memcpy(&size, static_cast<char*>(tuple) + 16, sizeof(size));
        return size;
    }
    static void errClear()
    {
        ++errClears;
        errorsSet = 0;
    }
    static void errFetch(void** a, void** b, void** c)
    {
        ++fetches;
        *a = *b = *c = nullptr;
    }
    static void errRestore(void*, void*, void*) { ++restores; }

    /// Sends a code event as the interpreter would.
    static void event(int kind, const void* code)
    {
        // A fatal assertion leaves only this function, not the test that called it.
        ASSERT_NE(watcher, nullptr);
        // The watcher must answer 0 whatever happens inside it; CPython takes another answer as a
        // raised exception. Every event sent through here checks this.
        EXPECT_EQ(watcher(static_cast<api::PyCodeEvent>(kind), const_cast<void*>(code)), 0);
    }
};

// An object of the fake interpreter: 256 zeroed bytes with a type pointer.
struct FakeObject {
    // put() does not check its offset: it writes 8 bytes, so offsets up to 248 fit. For a tuple
    // that bounds the number of items.
    alignas(8) std::array<unsigned char, 256> bytes{};

    explicit FakeObject(const void* type) { put(8, reinterpret_cast<std::uintptr_t>(type)); }
    void put(std::size_t offset, std::uintptr_t value)
    {
        std::memcpy(bytes.data() + offset, &value, 8);
    }
    void* self() { return bytes.data(); }
    std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(bytes.data()); }
};

template <typename Layout>
struct FakeHeap {
    // Held by pointer, so the references handed out stay valid, and the addresses stored in other
    // objects stay right, when the vector grows.
    std::vector<std::unique_ptr<FakeObject>> objects;

    FakeObject& object(const void* type)
    {
        objects.push_back(std::make_unique<FakeObject>(type));
        return *objects.back();
    }
    FakeObject& code() { return object(FakeInterpreter::codeType.data()); }
    // A null item becomes a zero slot. For two items, the second null, the size at 16 is 2, the
    // first address goes to tupleItems and 0 to tupleItems + 8. Another type makes tupleSize
    // refuse the object.
    FakeObject& tuple(const std::vector<const FakeObject*>& items,
                      const void* type = FakeInterpreter::tupleType.data())
    {
        FakeObject& t = object(type);
        t.put(16, items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            t.put(Layout::tupleItems + 8 * i, items[i] != nullptr ? items[i]->address() : 0);
        }
        return t;
    }
    // Returns the code object it was given, so that nested constants can be built in one
    // expression.
    FakeObject& withConstants(FakeObject& code, const FakeObject& constants)
    {
        code.put(Layout::codeConstants, constants.address());
        return code;
    }
    FakeObject& function(const FakeObject& code)
    {
        FakeObject& f = object(FakeInterpreter::functionType.data());
        f.put(Layout::functionCode, code.address());
        return f;
    }
};

template <typename Layout>
class CodeRegistryTest : public ::testing::Test {
protected:
    using Registry = CodeRegistry<Layout>;

    void SetUp() override
    {
        FakeInterpreter::reset();
        api::WeakPyCode_AddWatcher.setForTesting(&FakeInterpreter::addWatcher);
        api::WeakPyCode_ClearWatcher.setForTesting(&FakeInterpreter::clearWatcher);
        api::WeakPyUnstable_GC_VisitObjects.setForTesting(&FakeInterpreter::visitObjects);
        api::WeakPyTuple_Size.setForTesting(&FakeInterpreter::tupleSize);
        api::WeakPyErr_Clear.setForTesting(&FakeInterpreter::errClear);
        api::WeakPyErr_Fetch.setForTesting(&FakeInterpreter::errFetch);
        api::WeakPyErr_Restore.setForTesting(&FakeInterpreter::errRestore);
        api::WeakPyCode_Type.setForTesting(FakeInterpreter::codeType.data());
        api::WeakPyFunction_Type.setForTesting(FakeInterpreter::functionType.data());
    }

    void TearDown() override
    {
        // A test may end with a registry still current, and setup refuses to run while there is
        // one, so the next test would fail without this. The heap and the log are members and
        // outlive this call.
        Registry::discardForTesting();
        api::WeakPyCode_AddWatcher.setForTesting(nullptr);
        api::WeakPyCode_ClearWatcher.setForTesting(nullptr);
        api::WeakPyUnstable_GC_VisitObjects.setForTesting(nullptr);
        api::WeakPyTuple_Size.setForTesting(nullptr);
        api::WeakPyErr_Clear.setForTesting(nullptr);
        api::WeakPyErr_Fetch.setForTesting(nullptr);
        api::WeakPyErr_Restore.setForTesting(nullptr);
        api::WeakPyCode_Type.setForTesting(nullptr);
        api::WeakPyFunction_Type.setForTesting(nullptr);
    }

    SamplingDebugLogger logger(bool debug = false)
    {
        m_debugCell = std::make_shared<util::RuntimeBooleanProperty::Cell>(debug);
        return SamplingDebugLogger(&log, util::RuntimeBooleanProperty(m_debugCell));
    }

    bool contains(const CodeRegistryRef<Layout>& ref, const FakeObject& code)
    {
        // The lock is taken for this one lookup and dropped on return. Calling this while the test
        // holds the capture lock itself would block for good.
        const auto lock = ref->lockForCapture();
        return ref->contains(lock, code.address());
    }

    logtest::RecordingLog log;
    FakeHeap<Layout> heap;
    std::shared_ptr<util::RuntimeBooleanProperty::Cell> m_debugCell;
};

using Layouts = ::testing::Types<layout::Py312, layout::Py313, layout::Py314>;
TYPED_TEST_SUITE(CodeRegistryTest, Layouts);

TYPED_TEST(CodeRegistryTest, SetupEnlistsFunctionsCodeObjectsAndNestedConstants)
{
    auto& heap = this->heap;
    FakeObject& innermost = heap.code();
    // The null item checks that an empty slot is passed over.
    FakeObject& nested = heap.withConstants(heap.code(), heap.tuple({&innermost, nullptr}));
    FakeObject& other = heap.object(FakeInterpreter::otherType.data());
    // The object of another type comes first, so the walk has to go on past it to reach the nested
    // code object.
    FakeObject& outer = heap.withConstants(heap.code(), heap.tuple({&other, &nested}));
    FakeObject& function = heap.function(outer);
    FakeObject& direct = heap.code();
    // A constants object whose length the interpreter refuses: only its own branch ends.
    FakeObject& behindBadTuple = heap.code();
    FakeObject& badTuple = heap.tuple({&behindBadTuple}, FakeInterpreter::otherType.data());
    FakeObject& withBadConstants = heap.withConstants(heap.code(), badTuple);
    FakeObject& unreachable = heap.code();
    FakeInterpreter::gcObjects = {function.self(), other.self(), direct.self(),
                                  withBadConstants.self()};

    auto ref = TestFixture::Registry::setup(this->logger());

    // Three come from the one function (outer, then nested, then innermost through the constants)
    // and two from the visit itself, which makes the five in the log line below.
    for (const FakeObject* code : {&outer, &nested, &innermost, &direct, &withBadConstants}) {
        EXPECT_TRUE(this->contains(ref, *code));
    }
    EXPECT_FALSE(this->contains(ref, behindBadTuple));
    EXPECT_FALSE(this->contains(ref, unreachable));
    EXPECT_FALSE(this->contains(ref, other));
    // One refused length, one clear: the error that tupleSize raised for the bad constants is gone
    // when setup returns.
    EXPECT_EQ(FakeInterpreter::errClears, 1);
    EXPECT_EQ(FakeInterpreter::errorsSet, 0);
    EXPECT_TRUE(this->log.contains("Code watcher registered", util::Log::LEVEL_INFO));
    EXPECT_TRUE(this->log.contains("Stack sampling: Enlisted 5 already created code objects.",
                                   util::Log::LEVEL_INFO));
}

TYPED_TEST(CodeRegistryTest, WatcherKeepsTheSetAndCountsEveryEvent)
{
    auto ref = TestFixture::Registry::setup(this->logger());
    FakeObject& later = this->heap.code();
    EXPECT_FALSE(this->contains(ref, later));

    // Kind 0 is a creation and kind 1 a destruction, as in CPython's PyCodeEvent.
    FakeInterpreter::event(0, later.self());
    EXPECT_TRUE(this->contains(ref, later));
    FakeInterpreter::event(0, later.self()); // reported twice: still one entry
    FakeInterpreter::event(1, later.self());
    EXPECT_FALSE(this->contains(ref, later));
    FakeInterpreter::event(2, later.self()); // destroyed while not enlisted

    auto lock = ref->lockForCapture();
    // The count covers every event, whether or not the set changed: kinds 0, 0, 1 and 2 make four.
    // Taking it sets it back to zero, which the second call shows.
    EXPECT_EQ(ref->takeEventCount(lock), 4U);
    EXPECT_EQ(ref->takeEventCount(lock), 0U);
}

TYPED_TEST(CodeRegistryTest, RegistryOutlivesItsReaderUntilTheNextCodeEvent)
{
    using Registry = typename TestFixture::Registry;
    auto ref = Registry::setup(this->logger(true));
    FakeInterpreter::event(0, this->heap.code().self());
    // Dropping the reference is what a reader's destructor does on a thread that may not call the
    // interpreter, so the watcher stays registered and the registry must stay alive for it.
    ref.reset();

    EXPECT_TRUE(FakeInterpreter::clearedIds.empty())
        << "the reader's side calls no interpreter function";
    EXPECT_NE(Registry::current(), nullptr);
    // The one event sent above is the count reported at shutdown.
    const std::vector<std::string> lines = this->log.containing("deleteThis=false, eventCount=1");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("CodeRegistry"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("shutdown: deleteThis"), std::string::npos) << lines[0];
    try {
        (void)Registry::setup(this->logger());
        FAIL() << "a second registry was set up";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "Assertion \"globalCodeRegistry == nullptr\" failed.");
    }

    // The event's code pointer does not matter here: any event gives the registry a turn on an
    // interpreter thread, where it may remove its watcher.
    FakeInterpreter::event(1, nullptr);
    EXPECT_EQ(FakeInterpreter::clearedIds, std::vector<int>{5});
    EXPECT_EQ(Registry::current(), nullptr);
    // A code event can arrive while an exception is in flight, so the interpreter's error is saved
    // before the clear and restored after it, once each.
    EXPECT_EQ(FakeInterpreter::fetches, 1);
    EXPECT_EQ(FakeInterpreter::restores, 1);

    // Free again: a new reader can set up.
    auto again = Registry::setup(this->logger());
    EXPECT_NE(again.get(), nullptr);
}

TYPED_TEST(CodeRegistryTest, FailedClearKeepsTheRegistryAndIsNotRepeated)
{
    using Registry = typename TestFixture::Registry;
    auto ref = Registry::setup(this->logger());
    ref.reset();
    // Set after the setup and the release, so it is the removal at the next event that fails.
    FakeInterpreter::clearWatcherResult = -1;

    FakeInterpreter::event(1, nullptr);
    FakeInterpreter::event(0, nullptr);
    FakeInterpreter::event(1, nullptr);
    // Three events, one attempt: after a failure the registry does not try the removal again.
    EXPECT_EQ(FakeInterpreter::clearedIds, std::vector<int>{5}) << "no clear of the id -1";
    EXPECT_EQ(FakeInterpreter::errorsSet, 0) << "the failed clear's error was left pending";
    EXPECT_EQ(FakeInterpreter::restores, 1);
    // The interpreter can still call the watcher, so the registry must not be freed.
    EXPECT_NE(Registry::current(), nullptr);

    auto* kept = Registry::current();
    auto lock = kept->lockForCapture();
    // Events are still counted after the shutdown and the failed removal.
    EXPECT_EQ(kept->takeEventCount(lock), 3U);
}

TYPED_TEST(CodeRegistryTest, SetupFailuresLeaveNoRegistryBehindWhereNoWatcherRuns)
{
    using Registry = typename TestFixture::Registry;
    // First case: the interpreter refuses the watcher, so nothing can call back and the registry
    // can go at once.
    FakeInterpreter::addWatcherResult = -1;
    try {
        (void)Registry::setup(this->logger());
        FAIL() << "set-up without a watcher succeeded";
    } catch (const util::RuntimeException& e) {
        EXPECT_EQ(e.getMessage(), "Failed to add watcher, are other agents injected?");
    }
    EXPECT_EQ(Registry::current(), nullptr);
    EXPECT_EQ(FakeInterpreter::errorsSet, 0) << "the interpreter's error was left pending";

    api::WeakPyCode_ClearWatcher.setForTesting(nullptr);
    FakeInterpreter::addWatcherResult = 5;
    // An emptied slot may still resolve when the process has a real interpreter loaded; then this
    // case cannot be staged and is skipped.
    if (api::WeakPyCode_ClearWatcher.tryGet() == nullptr) { // no interpreter in this process
        EXPECT_THROW((void)Registry::setup(this->logger()), util::NotSupportedException);
        EXPECT_EQ(Registry::current(), nullptr);
    }
    // Put back before the last case, whose closing event needs it to remove the watcher.
    api::WeakPyCode_ClearWatcher.setForTesting(&FakeInterpreter::clearWatcher);

    // Without the collector's visit the watcher is registered already: the registry waits
    // for the next code event, which removes the watcher and frees it.
    api::WeakPyUnstable_GC_VisitObjects.setForTesting(nullptr);
    if (api::WeakPyUnstable_GC_VisitObjects.tryGet() == nullptr) {
        try {
            (void)Registry::setup(this->logger());
            FAIL() << "set-up without the collector's visit succeeded";
        } catch (const util::NotSupportedException& e) {
            EXPECT_EQ(e.getMessage(), "function not available: PyUnstable_GC_VisitObjects");
        }
        // The watcher is live although setup threw, so freeing the registry here would leave the
        // interpreter calling into freed memory.
        EXPECT_NE(Registry::current(), nullptr);
        FakeInterpreter::event(0, nullptr);
        EXPECT_EQ(Registry::current(), nullptr);
    }
}

TYPED_TEST(CodeRegistryTest, ExceptionInTheWatcherNeverReachesTheInterpreter)
{
    using Registry = typename TestFixture::Registry;
    auto ref = Registry::setup(this->logger(true));
    ref.reset();
    // Taken after the release, because the shutdown itself writes a debug line.
    const std::size_t linesAfterShutdown = this->log.lines().size();
    FakeInterpreter::clearWatcherThrows = true;

    FakeInterpreter::event(1, nullptr); // answers 0 (checked in event)
    FakeInterpreter::event(0, nullptr);
    // The second event makes no new attempt: a removal that threw is treated like one that failed.
    EXPECT_EQ(FakeInterpreter::clearedIds, std::vector<int>{5});
    EXPECT_NE(Registry::current(), nullptr);
    EXPECT_EQ(this->log.lines().size(), linesAfterShutdown)
        << "after its reader is gone the registry writes nothing";
}

TYPED_TEST(CodeRegistryTest, CapturesAndCodeEventsOnOtherThreadsSeeAWholeSet)
{
    auto ref = TestFixture::Registry::setup(this->logger());
    // Only the 64 distinct addresses are used, as code object pointers; the values are never read.
    std::vector<std::uint64_t> codes(64);
    std::atomic<bool> done{false};
    // Needs no atomic: only the sampler writes it, and the test reads it after the join.
    std::uint64_t counted = 0;
    std::thread sampler([&] {
        while (!done) {
            const auto lock = ref->lockForCapture();
            counted += ref->takeEventCount(lock);
            // Within one capture the set does not change under the walk.
            const std::size_t size = ref->size(lock);
            for (const std::uint64_t& code : codes) {
                (void)ref->contains(lock, reinterpret_cast<std::uintptr_t>(&code));
            }
            // Holds because an event waits for the capture lock before it changes the set.
            EXPECT_EQ(ref->size(lock), size);
        }
    });
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        for (std::uint64_t& code : codes) {
            FakeInterpreter::event(api::PY_CODE_EVENT_CREATE, &code);
        }
        for (std::uint64_t& code : codes) {
            FakeInterpreter::event(api::PY_CODE_EVENT_DESTROY, &code);
        }
    }
    done = true;
    sampler.join();
    const auto lock = ref->lockForCapture();
    // Events after the sampler's last capture are not in counted yet, so the rest is taken here.
    // Together they must give 2 * 200 * 64 = 25600; a lost or doubly counted event would break the
    // sum.
    EXPECT_EQ(counted + ref->takeEventCount(lock), 2U * rounds * codes.size());
    // Every round destroys what it created, so nothing stays enlisted.
    EXPECT_EQ(ref->size(lock), 0U);
}

TYPED_TEST(CodeRegistryTest, ForkedChildIsNotBlockedByTheLockASamplerHeld)
{
    auto ref = TestFixture::Registry::setup(this->logger());
    FakeObject& created = this->heap.code();
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread sampler([&] {
        const auto lock = ref->lockForCapture();
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The fork must happen while the lock is held, otherwise the child would inherit a free lock
    // and the test would show nothing.
    EXPECT_TRUE(testsupport::waitUntil([&] { return held.load(); },
                                       "the sampler to take the capture lock"));
    const pid_t child = ::fork();
    // Only the forking thread exists in the child, so a lock copied while held has no owner left
    // to release it. If the child blocks on it, the alarm kills it after 10 seconds and the exit
    // code check fails.
    if (child == 0) {
        // The child's first code object: it must get the lock that the (absent) sampler held.
        ::alarm(10);
        // Called directly, not through event(), which keeps test assertions out of the child; the
        // exit code carries its result.
        FakeInterpreter::watcher(api::PY_CODE_EVENT_CREATE, created.self());
        const auto lock = ref->lockForCapture();
        ::_exit(ref->contains(lock, created.address()) ? 0 : 1);
    }
    // The sampler is released and joined before the assertion below, which may return early:
    // destroying a thread that is still joinable ends the process.
    release = true;
    sampler.join();
    ASSERT_GT(child, 0);
    testsupport::ChildGuard guard(child);
    EXPECT_EQ(guard.exitCode(), 0);
}

} // namespace
} // namespace technology::python::sampling
