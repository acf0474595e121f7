// The frame and thread walk of every version build, over interpreter images laid out in the
// test's own memory (SyntheticInterpreter.h): CPython 3.14 cannot be installed here, and the
// images of 3.11 to 3.13 let the faults be placed exactly.
#include "SyntheticInterpreter.h"

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/detail/SampleReaderImpl.h>
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <instrumentation/core/MethodRegistry.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tp = technology::python;
namespace sampling = technology::python::sampling;
namespace layout = technology::python::sampling::layout;
using syntheticinterpreter::FakeInterpreterApi;
using syntheticinterpreter::SyntheticInterpreter;
using syntheticinterpreter::UNMAPPED;

// Computes the id a sampled function is expected to have, with -1 in the last place. The default
// file name equals the one SyntheticInterpreter::code uses, so a test that names no file on either
// side still compares matching ids.
std::uint64_t sampledId(std::string_view className, std::string_view methodName,
                        std::string_view fileName = "app.py")
{
    return tp::tracing::PythonMethodDescriptor::computeMethodId(className, methodName, fileName,
                                                                -1);
}

// The empty file name has to be passed here, because the default of sampledId would give the id of
// a function in app.py.
const std::uint64_t MARKER = sampledId("", "not captureable", "");

template <typename Layout>
const char* versionTextOf()
{
    // The choice is made at compile time by the layout's prefix, dot included. Any layout not
    // named in a branch gets the 3.14 text, so a layout added to the list needs a branch of its
    // own.
    if constexpr (Layout::versionPrefix == "3.11.") {
        return "3.11.7 (main, Jan 1 2024)";
    } else if constexpr (Layout::versionPrefix == "3.12.") {
        return "3.12.1 (main, Jan 1 2024)";
    } else if constexpr (Layout::versionPrefix == "3.13.") {
        return "3.13.0 (main, Oct 7 2024)";
    } else {
        return "3.14.0rc1 (main, Jul 22 2025)";
    }
}

/// One version build over a synthetic interpreter, with both debug logs on.
template <typename Layout>
class SampleReaderWalkTest : public ::testing::Test {
protected:
    // The fake interpreter is set up with a version text that fits the layout before any other
    // member exists. The options go into the store here, ahead of the reader, which is made only
    // when a test first asks for it.
    SampleReaderWalkTest() : m_api(versionTextOf<Layout>())
    {
        m_store.setBoolean(tp::flags::debugPythonLogStackSampling, true,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
        m_store.setBoolean(tp::flags::debugPythonLogStackSamplingVerbose, true,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
        // The 3.11 factory refuses to make a reader without this opt-in, as the factory tests
        // show. It is set for all four layouts, so the fixture needs no version case.
        m_store.setBoolean(tp::flags::optionPythonStackSamplingAllowInsecureStringReading, true,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    ~SampleReaderWalkTest() override
    {
        // The reader must go before the code event that frees its registry. Both happen in the
        // body, while the fakes and the image are still alive; the members are destroyed only
        // afterwards.
        m_reader.reset();
        FakeInterpreterApi::releaseRegistry();
    }

    /// The reader, made on first use after the image's code objects exist (set-up enlists).
    sampling::ISampleReader& reader()
    {
        // The image's code objects are handed over once, just before the reader is made. In
        // versions with a code registry, one made after the first call is not trusted until a code
        // event reports it; several tests call this early for exactly that effect.
        if (!m_reader) {
            m_image.enlistAll();
            m_reader = sampling::detail::createSampleReader<Layout>(&m_log, *m_flags, m_methods);
        }
        return *m_reader;
    }

    // Starts from an empty sample at each call. Tests about what a reused sample keeps call the
    // reader's own capture instead.
    sampling::CapturedInterpreterSample capture()
    {
        sampling::CapturedInterpreterSample out;
        reader().capture(out);
        return out;
    }

    // Can be called while a reader exists: the limits test changes both values between captures of
    // one reader and expects the next capture to obey them.
    void setLimits(int frames, int threads)
    {
        m_store.setInteger(tp::flags::optionPythonStackSamplingFrameReadLimit, frames,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
        m_store.setInteger(tp::flags::optionPythonStackSamplingThreadReadLimit, threads,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    // The text the summary line shows for the number of code events. Versions without a code
    // registry count none and print N/A.
    std::string eventText(int events) const
    {
        return Layout::hasCodeRegistry ? std::to_string(events) : std::string("N/A");
    }

    /// Whether some debug line contains the text.
    bool logged(const std::string& part) const { return !m_log.containing(part).empty(); }

    // The order of the members is also their lifetime. The fakes come first and so go last; the
    // flags are built from the store and must follow it; the reader uses the log, the flags, the
    // method registry and the image's memory, so it stands last and is destroyed first.
    FakeInterpreterApi m_api;
    util::RuntimeConfig m_store;
    std::shared_ptr<tp::PythonAgentFlags> m_flags = tp::PythonAgentFlags::create(m_store);
    instrumentation::core::MethodRegistry m_methods;
    logtest::RecordingLog m_log{util::Log::LEVEL_FINEST};
    SyntheticInterpreter<Layout> m_image;
    std::unique_ptr<sampling::ISampleReader> m_reader;
};

using Layouts = ::testing::Types<layout::Py311, layout::Py312, layout::Py313, layout::Py314>;
// Each test below runs once per layout. The fixture is then a dependent base class, which is why
// its members are reached through this->.
TYPED_TEST_SUITE(SampleReaderWalkTest, Layouts);

TYPED_TEST(SampleReaderWalkTest, RecordsEachThreadInnermostFirstCollapsingRecursionAndCFrames)
{
    auto& image = this->m_image;
    const auto handle = image.code("Handler.handle", "web/handler.py");
    const auto recurse = image.code("walk");
    const auto module = image.code("<module>", "main.py");
    // main -> [C frames] -> walk -> walk -> Handler.handle, the last the innermost.
    std::uintptr_t outer = image.frame(module, 0);
    // Only layouts that record a frame owner can tell C frames apart. One frame is added for each
    // owner value that marks a C frame, all between main and walk, and c_entry must not turn up in
    // the result.
    if constexpr (TypeParam::frameOwner.has_value()) {
        for (const std::uint8_t owner : TypeParam::cFrameOwners) {
            outer = image.frame(image.code("c_entry"), outer, owner);
        }
    }
    // A frame needs its caller's address, so the stack is built from the outside in. The two walk
    // frames stand next to each other and are recorded as one: four Python frames give three ids.
    const auto top = image.frame(handle, image.frame(recurse, image.frame(recurse, outer)));
    // The image derives the thread id from the native id by adding 1000 and gives every state the
    // unique id 7, hence "TID 1041 / NID 41 / ID 7" in the log.
    image.thread(41, top);
    image.thread(42, 0);

    const sampling::CapturedInterpreterSample out = this->capture();

    const std::vector<std::uint64_t> expectedFrames{
        sampledId("Handler", "handle", "web/handler.py"), sampledId("", "walk"),
        sampledId("", "<module>", "main.py")};
    EXPECT_EQ(out.frames, expectedFrames);
    ASSERT_EQ(out.threads.size(), 2U);
    // The fields are the native id, the index of the first frame in the shared frame list, and the
    // number of frames. The second thread has none, so its start is 3, just past the frames of the
    // first.
    EXPECT_EQ(out.threads[0], (sampling::CapturedThreadSample{41, 0, 3}));
    EXPECT_EQ(out.threads[1], (sampling::CapturedThreadSample{42, 3, 0}));
    // The registry learnt each sampled function with its split names.
    const auto descriptor = this->m_methods.getMethod(expectedFrames[0]);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->getClassName().text(), "Handler");
    EXPECT_EQ(descriptor->getMethodName().text(), "handle");
    EXPECT_EQ(descriptor->getFileName().text(), "web/handler.py");

    EXPECT_TRUE(this->m_log.contains(" captured 3 frames for TID 1041 / NID 41 / ID 7",
                                     util::Log::LEVEL_DEBUG));
    // A thread without frames is complete, not partial.
    EXPECT_TRUE(this->m_log.contains(" captured 0 frames for TID 1042 / NID 42 / ID 7",
                                     util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(this->m_log.contains("Captured a total of 3 frames in 2 threads (" +
                                         this->eventText(0) + " recent code events)",
                                     util::Log::LEVEL_DEBUG));
    if constexpr (TypeParam::frameOwner.has_value()) {
        // The C frame is left out of the sample but still appears in the verbose log, once.
        EXPECT_EQ(
            this->m_log.containing(", owner=" + std::to_string(TypeParam::cFrameOwners[0])).size(),
            1U);
    }
}

TYPED_TEST(SampleReaderWalkTest, TheLimitsCutTheWalkWithoutAMarker)
{
    auto& image = this->m_image;
    std::vector<std::uintptr_t> codes;
    std::vector<std::uint64_t> ids;
    // Eight different functions, because neighbouring frames of the same function would collapse
    // into one and blur the counts.
    for (int i = 0; i < 8; ++i) {
        codes.push_back(image.code("f" + std::to_string(i)));
        ids.push_back(sampledId("", "f" + std::to_string(i)));
    }
    image.thread(1, image.chain(codes));
    image.thread(2, image.chain(codes));

    struct Case {
        int frameLimit;
        int threadLimit;
        std::size_t threads;
        std::size_t framesPerThread;
        bool partial;
    };
    // A limit of 8 over eight frames still counts as partial: the walk stops at the limit without
    // having seen the end of the chain, and only 9 leaves room to see it. A negative frame limit
    // acts like 0. The frame limit applies to each thread, so 5 gives five frames for both, while
    // a thread limit of 0 records no thread at all.
    const Case cases[] = {
        {5, 1000, 2, 5, true},  {8, 1000, 2, 8, true},  {9, 1000, 2, 8, false},
        {0, 1000, 2, 0, true},  {1000, 1, 1, 8, false}, {1000, 0, 0, 0, false},
        {-3, 1000, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "frame limit " << c.frameLimit << ", thread limit " << c.threadLimit);
        this->setLimits(c.frameLimit, c.threadLimit);
        const sampling::CapturedInterpreterSample out = this->capture();
        ASSERT_EQ(out.threads.size(), c.threads);
        for (const sampling::CapturedThreadSample& thread : out.threads) {
            EXPECT_EQ(thread.frameCount, c.framesPerThread);
            // Cuts the thread's own part out of the shared frame list. It must be the innermost
            // functions, f0 onwards, so a limit drops callers and never the top of the stack.
            const std::vector<std::uint64_t> frames(
                out.frames.begin() + static_cast<std::ptrdiff_t>(thread.firstFrame),
                out.frames.begin() +
                    static_cast<std::ptrdiff_t>(thread.firstFrame + thread.frameCount));
            EXPECT_EQ(frames, std::vector<std::uint64_t>(
                                  ids.begin(),
                                  ids.begin() + static_cast<std::ptrdiff_t>(c.framesPerThread)));
        }
        // With a thread limit of 0 no thread is walked, so there is no summary line to look for.
        if (c.threads > 0) {
            const std::string summary = " captured " + std::to_string(c.framesPerThread) +
                                        " frames" + (c.partial ? " (partial)" : "") +
                                        " for TID 1001";
            EXPECT_TRUE(this->logged(summary)) << summary;
        }
    }
}

/// Where the faulty frame sits: between a readable innermost frame and a readable caller.
enum class Fault {
    // The innermost frame's caller pointer is the unmapped address 0x10, which the log prints in
    // decimal as frame@16.
    UNREADABLE_FRAME,
    UNREADABLE_CODE,
    NULL_TYPE,
    OTHER_TYPE,
    UNREADABLE_NAME,
    UNREADABLE_FILE_NAME,
    // The string can be read, but its length field holds -1.
    BAD_NAME,
    SELF_REFERENCE,
    // The code object is sound but was made after the registry's set-up visit and never reported
    // by an event. Only layouts with a code registry can have this fault.
    NOT_ENLISTED,
};

TYPED_TEST(SampleReaderWalkTest, AnUnreadableOrUntrustedFrameEndsTheThreadWithTheMarker)
{
    struct Case {
        Fault fault;
        std::string message;
    };
    // Each row becomes one thread, in the same order, so row i is checked against recorded thread
    // i. The messages are parts of the expected log lines.
    std::vector<Case> cases = {
        {Fault::UNREADABLE_FRAME, " could not read frame@16: process_vm_readv failed to read"},
        {Fault::UNREADABLE_CODE, ": could not read code: process_vm_readv failed to read"},
        {Fault::NULL_TYPE, ": bad executable type (null)"},
        {Fault::OTHER_TYPE, ": bad executable type"},
        {Fault::UNREADABLE_NAME, ": could not read name: process_vm_readv failed to read"},
        {Fault::UNREADABLE_FILE_NAME, ": could not read filename: process_vm_readv failed"},
        {Fault::BAD_NAME, ": could not read name: string metadata invalid"},
        {Fault::SELF_REFERENCE, " garbage frame value: prev pointer cyclce"},
    };
    if constexpr (TypeParam::hasCodeRegistry) {
        cases.push_back({Fault::NOT_ENLISTED, ": code pointer not enlisted"});
    }

    auto& image = this->m_image;
    const auto inner = image.code("inner");
    const auto outer = image.code("outer");
    // All the faulty frames that have a caller share this one. The walk must end before it: a
    // reader that went on past the fault would record a third entry for outer.
    const auto good = image.frame(outer, 0);
    std::vector<std::uintptr_t> threads;
    for (const Case& c : cases) {
        std::uintptr_t faulty = 0;
        switch (c.fault) {
        case Fault::UNREADABLE_FRAME:
            faulty = UNMAPPED;
            break;
        case Fault::UNREADABLE_CODE:
            // The frame itself is readable and only its code pointer leads nowhere. The image
            // builder does not read the first traceable instruction at such an address, so
            // building the frame does not crash the test.
            faulty = image.frame(UNMAPPED, good);
            break;
        case Fault::NULL_TYPE:
            faulty = image.frame(image.codeWithNames(image.string("x"), image.string("x.py"), 0, 0),
                                 good);
            break;
        case Fault::OTHER_TYPE:
            faulty = image.frame(image.codeWithNames(image.string("x"), image.string("x.py"), 0,
                                                     syntheticinterpreter::addressOf(
                                                         syntheticinterpreter::fakeOtherType)),
                                 good);
            break;
        case Fault::UNREADABLE_NAME:
            faulty = image.frame(image.codeWithNames(UNMAPPED, image.string("x.py")), good);
            break;
        case Fault::UNREADABLE_FILE_NAME:
            faulty = image.frame(image.codeWithNames(image.string("x"), UNMAPPED), good);
            break;
        case Fault::BAD_NAME: {
            const auto name = image.string("x");
            // Overwrites the length 1 that the string was built with. The template keyword is
            // needed because the class depends on the test's type parameter.
            SyntheticInterpreter<TypeParam>::template put<std::int64_t>(
                name, TypeParam::strings.lengthOffset, -1);
            faulty = image.frame(image.codeWithNames(name, image.string("x.py")), good);
            break;
        }
        case Fault::SELF_REFERENCE:
            faulty = image.frame(image.code("loop"), 0);
            // The frame's address is known only once it is made, so it is first built without a
            // caller and then pointed at itself. The frame is not recorded either: the marker
            // takes the place of loop.
            image.setPrevious(faulty, faulty);
            break;
        // This fault cannot be built here, because every code object made in this loop is enlisted
        // when the reader is made below. The thread gets only its inner frame for now and a new
        // top frame later.
        case Fault::NOT_ENLISTED:
            break;
        }
        threads.push_back(image.thread(threads.size() + 1, image.frame(inner, faulty)));
    }
    // Made after the reader enlisted the image's code objects: unknown to the registry.
    std::uintptr_t notEnlistedThread = 0;
    // Makes the reader now, which fixes the set of enlisted code objects before "late" is created.
    this->reader();
    if constexpr (TypeParam::hasCodeRegistry) {
        // The not enlisted case was added last, so the last thread is its thread.
        notEnlistedThread = threads.back();
        image.setTopFrame(notEnlistedThread,
                          image.frame(inner, image.frame(image.code("late"), good)));
    }

    const sampling::CapturedInterpreterSample out = this->capture();
    // A fault ends only the walk of its own thread. The loop over the threads goes on, so each
    // case has its entry.
    ASSERT_EQ(out.threads.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        const sampling::CapturedThreadSample& thread = out.threads[i];
        // One frame from before the fault and the marker in its place. The marker counts as a
        // frame, which is why the summary also says 2.
        ASSERT_EQ(thread.frameCount, 2U);
        EXPECT_EQ(out.frames[thread.firstFrame], sampledId("", "inner"));
        EXPECT_EQ(out.frames[thread.firstFrame + 1], MARKER);
        EXPECT_TRUE(this->logged(cases[i].message));
        EXPECT_TRUE(this->logged(" captured 2 frames (partial) for TID " +
                                 std::to_string(1000 + i + 1) + " "));
    }
    // The image stores one string as both name and qualified name where the layout has both, so
    // "late" appears twice. The zeros for owner and cft are the defaults of the image's frame and
    // code builders.
    if constexpr (TypeParam::hasCodeRegistry) {
        // The verbose log dumps the code object that was not trusted, names included.
        EXPECT_TRUE(
            this->logged(" code dump: \"late\"_enc(367)/\"late\"_enc(367)(\"app.py\"_enc(367)), "
                         "owner=0, cft=0 ip=0x"));
    }
    (void)notEnlistedThread;
}

TYPED_TEST(SampleReaderWalkTest, IncompleteFramesArePassedOver)
{
    auto& image = this->m_image;
    const auto caller = image.code("caller", "app.py", 3);
    const auto starting = image.code("starting", "app.py", 5);
    // An instruction takes two bytes. The first traceable one of "starting" lies 2 * 5 = 10 bytes
    // past the first instruction, and the incomplete frame points to byte 8, so it has not really
    // begun. The caller stands exactly on its own, at byte 6, and counts. An incomplete frame is
    // no fault: the walk goes on to the caller, with no marker and no early end.
    image.thread(1, image.frame(starting, image.frame(caller, 0), 0, true));

    const sampling::CapturedInterpreterSample out = this->capture();
    EXPECT_EQ(out.frames, std::vector<std::uint64_t>{sampledId("", "caller")});
    EXPECT_TRUE(this->logged(" looks incomplete"));
    // The next capture knows both code objects already, and judges the frames alike.
    EXPECT_EQ(this->capture(), out);
    // One line from each capture. A single line would mean that the second capture took the known
    // code object on trust without judging its frame again.
    EXPECT_EQ(this->m_log.containing(" looks incomplete").size(), 2U);
}

TYPED_TEST(SampleReaderWalkTest, TheThreadLoopEndsAtAnUnreadableOrSelfReferencingThreadState)
{
    auto& image = this->m_image;
    const auto f = image.code("f");
    const auto first = image.thread(1, image.chain({f}));
    // The state itself is good and only its link is bad, so the thread stays in the sample and
    // just the rest of the list is lost.
    image.setNext(first, UNMAPPED);
    sampling::CapturedInterpreterSample out = this->capture();
    EXPECT_EQ(out.threads.size(), 1U);
    EXPECT_TRUE(this->logged("could not read next PyThreadState: process_vm_readv failed"));

    // A state that names itself as its successor is taken for garbage as a whole. Unlike with the
    // unreadable link above, the thread is not recorded at all.
    image.setNext(first, first);
    out = this->capture();
    EXPECT_EQ(out.threads.size(), 0U);
    EXPECT_TRUE(this->logged("garbage PyThreadState value: next pointer cyclce"));
}

TYPED_TEST(SampleReaderWalkTest, ChainsThatLoopBackEndAtTheFirstRepeat)
{
    auto& image = this->m_image;
    // inner -> a -> b -> a ...: stale memory closed the frame chain into a ring of two.
    const auto b = image.frame(image.code("b"), 0);
    const auto a = image.frame(image.code("a"), b);
    // Closes the ring after both frames exist. Neither frame names itself, so comparing a frame
    // with its own caller pointer would not find this loop; the reader has to remember the frames
    // it has passed.
    image.setPrevious(b, a);
    const auto first = image.thread(1, image.frame(image.code("inner"), a));
    // ... and the thread list into a ring of three.
    image.thread(2, 0);
    const auto third = image.thread(3, 0);
    // The image links each new state behind the last one, so only the link from the third back to
    // the first has to be set by hand.
    image.setNext(third, first);

    const sampling::CapturedInterpreterSample out = this->capture();
    // b leads back to a: like a frame that names itself, it is not trusted.
    EXPECT_EQ(out.frames,
              (std::vector<std::uint64_t>{sampledId("", "inner"), sampledId("", "a"), MARKER}));
    // The state that closes the ring is garbage, as one that names itself is: not recorded.
    EXPECT_EQ(out.threads, (std::vector<sampling::CapturedThreadSample>{{1, 0, 3}, {2, 3, 0}}));
    EXPECT_TRUE(this->logged(" garbage frame value: prev pointer cyclce"));
    EXPECT_TRUE(this->logged("garbage PyThreadState value: next pointer cyclce"));
}

TYPED_TEST(SampleReaderWalkTest, ACaptureNeverKeepsWhatThePreviousOneFound)
{
    auto& image = this->m_image;
    const auto f = image.code("f");
    const auto g = image.code("g");
    // Two frames here and one in the second thread make the three frames expected below.
    const auto first = image.thread(1, image.chain({f, g}));
    image.thread(2, image.chain({g}));

    sampling::CapturedInterpreterSample out;
    this->reader().capture(out);
    const sampling::CapturedInterpreterSample firstCapture = out;
    this->reader().capture(out);
    // A capture that added to the sample instead of replacing it would hold six frames and four
    // threads here.
    EXPECT_EQ(out, firstCapture);
    EXPECT_EQ(out.frames.size(), 3U);

    // Cuts the second thread out of the list and, with the next line, shortens the first one's
    // stack. The new result is smaller than the old in both lists, so anything left over would
    // show.
    image.setNext(first, 0);
    image.setTopFrame(first, image.chain({g}));
    this->reader().capture(out);
    EXPECT_EQ(out.threads, (std::vector<sampling::CapturedThreadSample>{{1, 0, 1}}));
    EXPECT_EQ(out.frames, std::vector<std::uint64_t>{sampledId("", "g")});
}

TYPED_TEST(SampleReaderWalkTest, AnUnreadableCFrameRecordLeavesOnlyTheMarker)
{
    // Only layouts that reach the top frame through a C-frame record have a pointer to break here;
    // the others skip the test at run time.
    if constexpr (!TypeParam::threadStateCFrame.has_value()) {
        GTEST_SKIP() << "this version keeps the top frame in the thread state";
    } else {
        auto& image = this->m_image;
        const auto state = image.thread(5, image.chain({image.code("f")}));
        // The thread first got a proper record leading to f. Once the pointer is replaced that
        // frame can no longer be reached, so f must not appear in the sample.
        image.setCFrameRecord(state, UNMAPPED);
        image.thread(6, 0);
        const sampling::CapturedInterpreterSample out = this->capture();
        // The marker is the first thread's single entry, so the second thread starts at index 1.
        // The failed read does not end the loop over the threads.
        EXPECT_EQ(out.threads, (std::vector<sampling::CapturedThreadSample>{{5, 0, 1}, {6, 1, 0}}));
        EXPECT_EQ(out.frames, std::vector<std::uint64_t>{MARKER});
        EXPECT_TRUE(this->logged(" could not read top frame address: process_vm_readv failed"));
        // No summary line for that thread.
        EXPECT_TRUE(this->m_log.containing("NID 5 ").empty());
    }
}

TYPED_TEST(SampleReaderWalkTest, NamesOfEveryStringLayoutAreDecoded)
{
    auto& image = this->m_image;
    // Both bytes above 0x7f keep the image from setting the ASCII flag, so the characters lie at
    // the offset for compact strings that are not ASCII. The name still splits at its dot.
    const auto latin = image.codeWithNames(image.string("Caf\xe9.r\xf4ti"), image.string("m.py"));
    // Here the string object only points to its characters, which lie in a buffer of their own, so
    // the reader must follow one more pointer to get them.
    const auto nonCompact =
        image.codeWithNames(image.nonCompactString("Legacy.run"), image.nonCompactString("l.py"));
    image.thread(1, image.chain({latin, nonCompact}));

    const sampling::CapturedInterpreterSample out = this->capture();
    ASSERT_EQ(out.frames.size(), 2U);
    EXPECT_EQ(out.frames[0], sampledId("Caf\xe9", "r\xf4ti", "m.py"));
    EXPECT_EQ(out.frames[1], sampledId("Legacy", "run", "l.py"));
    // The bytes are kept as they are, and the code page recorded with the name is what tells how
    // to read them.
    EXPECT_EQ(this->m_methods.getMethod(out.frames[0])->getMethodName().ccsid(), 819);
}

TYPED_TEST(SampleReaderWalkTest, AFinalizingInterpreterIsNotAsked)
{
    this->m_image.thread(1, this->m_image.chain({this->m_image.code("f")}));
    this->reader();
    syntheticinterpreter::fakeApi().finalizing = 1;
    // Taken after the reader exists, so calls made during its set-up do not count. The capture
    // itself must not ask for the thread list even once.
    const int callsBefore = syntheticinterpreter::fakeApi().threadHeadCalls;
    sampling::CapturedInterpreterSample out;
    // A leftover entry, to show that the sample is emptied even when the capture gives up before
    // looking at a thread.
    out.frames.push_back(1);
    this->reader().capture(out);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(out.threads.empty());
    EXPECT_EQ(syntheticinterpreter::fakeApi().threadHeadCalls, callsBefore);
}

TYPED_TEST(SampleReaderWalkTest, CodeEventsKeepTheRegistryCurrentAndAreCounted)
{
    if constexpr (!TypeParam::hasCodeRegistry) {
        GTEST_SKIP() << "no code watcher in this version";
    } else {
        auto& image = this->m_image;
        // The reader comes first on purpose: "late" is then missing from the set-up visit, and
        // only the code event below can make it trusted.
        this->reader();
        const auto late = image.code("late");
        const auto thread = image.thread(1, image.chain({late}));
        (void)thread;
        FakeInterpreterApi::codeEvent(0, late);
        EXPECT_EQ(this->capture().frames, std::vector<std::uint64_t>{sampledId("", "late")});
        EXPECT_TRUE(this->logged("(1 recent code events)"));

        // After this event the code object is no longer enlisted, although its memory is unchanged
        // and still readable. It belongs to the top frame, so nothing but the marker is recorded.
        FakeInterpreterApi::codeEvent(1, late);
        // An event for an object that cannot be read must do no harm, and it still counts:
        // together with the one above it gives 2.
        FakeInterpreterApi::codeEvent(0, UNMAPPED);
        EXPECT_EQ(this->capture().frames, std::vector<std::uint64_t>{MARKER});
        EXPECT_TRUE(this->logged("(2 recent code events)"));
        // The count starts again at each capture.
        this->capture();
        // The two captures before had 1 and 2 events, so exactly one line with 0 can be in the
        // log.
        EXPECT_EQ(this->m_log.containing("(0 recent code events)").size(), 1U);
    }
}

TYPED_TEST(SampleReaderWalkTest, CapturesAndCodeEventsOnOtherThreadsAgree)
{
    if constexpr (!TypeParam::hasCodeRegistry) {
        GTEST_SKIP() << "no code watcher in this version";
    } else {
        auto& image = this->m_image;
        const auto stable = image.code("stable");
        this->reader();
        const auto coming = image.code("coming");
        // "coming" is the innermost frame, so there are just two right answers: both functions
        // when it is enlisted, or the marker alone when it is not, since the walk then ends before
        // "stable".
        image.thread(1, image.chain({coming, stable}));
        const std::uint64_t stableId = sampledId("", "stable");
        const std::uint64_t comingId = sampledId("", "coming");

        // An interpreter thread creates and destroys the code object while the sampler thread
        // captures: each capture sees it either enlisted or not, never half.
        std::atomic<bool> stop{false};
        // Only the registry entry changes; the image's memory stays the same throughout. What is
        // tested is therefore the registry's locking between the event callback and the capture.
        std::thread interpreter([&] {
            while (!stop.load()) {
                FakeInterpreterApi::codeEvent(0, coming);
                FakeInterpreterApi::codeEvent(1, coming);
            }
        });
        sampling::CapturedInterpreterSample out;
        for (int i = 0; i < 300; ++i) {
            this->reader().capture(out);
            const bool enlisted = out.frames == std::vector<std::uint64_t>{comingId, stableId};
            const bool notEnlisted = out.frames == std::vector<std::uint64_t>{MARKER};
            ASSERT_TRUE(enlisted || notEnlisted) << "capture " << i;
        }
        stop = true;
        // The other thread uses the stop flag by reference and the address of a code object in the
        // image, so it must have ended before either goes away.
        interpreter.join();
    }
}

/// A registry that fails once it holds `capacity` methods, as an allocation failure would.
class FailingRegistry final : public instrumentation::core::IMethodRegistry {
public:
    explicit FailingRegistry(std::uint32_t capacity) : m_capacity(capacity) {}
    void addMethod(const instrumentation::core::MethodDescriptorPtr& d) override
    {
        // The size is checked before anything is added, so a full registry refuses every call,
        // even for a method it already holds, and its content stays as it was.
        if (m_inner.size() >= m_capacity) {
            throw std::bad_alloc();
        }
        m_inner.addMethod(d);
    }
    bool hasMethod(std::uint64_t id) override { return m_inner.hasMethod(id); }
    instrumentation::core::MethodDescriptorPtr getMethod(std::uint64_t id) override
    {
        return m_inner.getMethod(id);
    }
    std::uint32_t size() override { return m_inner.size(); }
    void addListener(const void* key, Listener listener) override
    {
        m_inner.addListener(key, std::move(listener));
    }
    void removeListener(const void* key) override { m_inner.removeListener(key); }

private:
    std::uint32_t m_capacity;
    instrumentation::core::MethodRegistry m_inner;
};

TYPED_TEST(SampleReaderWalkTest, AFailedRegistrationLeavesTheCaptureWithWhatItFound)
{
    auto& image = this->m_image;
    image.thread(1, image.chain({image.code("a"), image.code("b"), image.code("c")}));
    // This test makes its own reader with its own method registry and so bypasses the fixture's
    // reader(), which would otherwise have enlisted the code objects.
    image.enlistAll();
    // The marker and two functions fit.
    FailingRegistry methods(3);
    {
        // The inner block ends this reader's life before the fixture's destructor sends the event
        // that frees the code registry. The method registry is declared outside it and outlives
        // the reader.
        auto reader =
            sampling::detail::createSampleReader<TypeParam>(&this->m_log, *this->m_flags, methods);
        sampling::CapturedInterpreterSample out;
        EXPECT_THROW(reader->capture(out), std::bad_alloc);
        // The marker takes the first of three places when the reader is made, a and b take the
        // others, and registering c throws. The sample stays usable: the thread is entered with
        // exactly the two frames found so far.
        EXPECT_EQ(out.frames, (std::vector<std::uint64_t>{sampledId("", "a"), sampledId("", "b")}));
        ASSERT_EQ(out.threads.size(), 1U);
        EXPECT_EQ(out.threads[0].frameCount, 2U);
        if constexpr (TypeParam::hasCodeRegistry) {
            // The registry's lock was released on the way out: another thread gets it.
            auto taken = std::async(std::launch::async, [] {
                // Asked from another thread, because a lock still held by this one would keep only
                // others out if it allowed its owner to lock again.
                return sampling::CodeRegistry<TypeParam>::current() != nullptr;
            });
            // The future of std::async waits for its task in its destructor, so merely noting a
            // timeout would still hang at the end of the block. The wait is therefore bounded to
            // ten seconds.
            testsupport::readyOrAbort(taken, std::chrono::seconds(10),
                                      "the other thread to take the lock");
            // The reader is still alive here, so its registry must still be the current one: the
            // failed capture does not take it down.
            EXPECT_TRUE(taken.get());
        }
    }
}

} // namespace
