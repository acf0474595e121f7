/*
 * Checks stack capture, the resolving of addresses to modules and functions, the text form of
 * frames, and the frames that exceptions carry. The capture tests go through small helpers that
 * are kept out of line, so the names at the top of the stack are known in advance. Formatting is
 * tested apart from real stacks, with hand-made frames and a trace that returns fixed ones, and
 * the skipping arithmetic runs on a resolver that only counts. The exception checks run in a child
 * process, because their switch comes from the environment and is read once per process.
 */
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/RuntimeException.h>
#include <util/ThrowWithLocation.h>
#include <util/stacktrace/ExceptionTraceHook.h>
#include <util/stacktrace/LibUnwindResolver.h>
#include <util/stacktrace/StackTrace.h>
#include <util/stacktrace/StackTraceImpl.h>
#include <util/stacktrace/StackTraceText.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using util::stacktrace::StackFrame;
using util::stacktrace::StackTrace;

// Keeps a call from becoming a jump, so that the caller's frame stays on the stack.
inline void keepFrame()
{
    // The empty statement claims to touch memory, so the compiler has to keep it after the
    // preceding call. With work left to do, that call is not the caller's last action and can't be
    // turned into a jump.
    asm volatile("" ::: "memory");
}

// With a skip of 0 this function is frame 0 of the trace. Inlining would merge it into its caller
// and shift the expected positions by one.
[[gnu::noinline]] std::unique_ptr<StackTrace> captureInInner(int skip, int maxFrames)
{
    std::unique_ptr<StackTrace> trace = StackTrace::capture(skip, maxFrames);
    keepFrame();
    return trace;
}

// Adds a second known frame above captureInInner, so a skip of 1 has a predictable first frame.
[[gnu::noinline]] std::unique_ptr<StackTrace> captureInOuter(int skip, int maxFrames)
{
    std::unique_ptr<StackTrace> trace = captureInInner(skip, maxFrames);
    keepFrame();
    return trace;
}

// Calls itself until depth reaches 0, so a depth of n puts n + 1 frames of this function on the
// stack.
[[gnu::noinline]] std::unique_ptr<StackTrace> captureInDepth(int depth, int maxFrames)
{
    std::unique_ptr<StackTrace> trace =
        depth == 0 ? StackTrace::capture(0, maxFrames) : captureInDepth(depth - 1, maxFrames);
    keepFrame();
    return trace;
}

TEST(UtilStackTraceTest, CaptureStartsAtTheCaller)
{
    const std::vector<StackFrame> frames = captureInOuter(0, 256)->resolve(true);
    // The three known frames are the two helpers and the test body; what lies beyond them belongs
    // to the test runner and is not named here.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_THAT(frames[0].function, HasSubstr("captureInInner"));
    EXPECT_THAT(frames[1].function, HasSubstr("captureInOuter"));
    EXPECT_THAT(frames[2].function, HasSubstr("CaptureStartsAtTheCaller"));
    for (const StackFrame& frame : frames) {
        EXPECT_NE(0u, frame.address);
    }

    // Skipping one frame removes captureInInner. The new first frame must hold the same address as
    // frame 1 before, since both are the place in captureInOuter where the inner call returns.
    const std::vector<StackFrame> skipped = captureInOuter(1, 256)->resolve(true);
    ASSERT_FALSE(skipped.empty());
    EXPECT_THAT(skipped[0].function, HasSubstr("captureInOuter"));
    EXPECT_EQ(frames[1].address, skipped[0].address);
}

TEST(UtilStackTraceTest, MaxFramesAndShallowStacks)
{
    // Depth 20 leaves 21 frames of the helper on the stack. The limit keeps the three nearest to
    // the capture, so they must all carry the helper's name.
    const std::vector<StackFrame> three = captureInDepth(20, 3)->resolve(true);
    ASSERT_EQ(3u, three.size());
    for (const StackFrame& frame : three) {
        EXPECT_THAT(frame.function, HasSubstr("captureInDepth"));
    }

    // Skipping more frames than the stack has must give an empty trace, which formats to an empty
    // text without even a prefix.
    const std::unique_ptr<StackTrace> beyond = captureInOuter(100000, 256);
    EXPECT_TRUE(beyond->resolve(true).empty());
    EXPECT_EQ("", util::stacktrace::formatStackTrace(*beyond, "  at ", true, false));

    EXPECT_TRUE(captureInOuter(0, 0)->resolve(true).empty());
    EXPECT_TRUE(captureInOuter(-5, -5)->resolve(true).empty()) << "negative counts as none";
}

// The offsets a frame reports agree with where it is, with and without names.
TEST(UtilStackTraceTest, ResolvedFramesNameTheirModule)
{
    // One trace is resolved twice below, once with names demangled and once without; resolving
    // must not use it up.
    const std::unique_ptr<StackTrace> trace = captureInOuter(0, 8);
    for (const bool demangle : {true, false}) {
        const std::vector<StackFrame> frames = trace->resolve(demangle);
        ASSERT_FALSE(frames.empty());
        const StackFrame& frame = frames[0];
        EXPECT_NE("unknown", frame.module);
        EXPECT_NE(0u, frame.moduleBase);
        EXPECT_GT(frame.address, frame.moduleBase);
        // A start of 0 stands for a function that is not known, so there is nothing to compare in
        // that case.
        if (frame.functionStart != 0) {
            EXPECT_LE(frame.functionStart, frame.address);
        }
        // Without full paths only the file name of the module is printed, hence no slash is
        // expected in this text.
        const std::string text = util::stacktrace::formatStackFrame(frame, false);
        EXPECT_THAT(
            text, ::testing::EndsWith(fmt::format(" [0x{:x}]", frame.address - frame.moduleBase)));
        EXPECT_THAT(text, Not(HasSubstr("/")));
        // With full paths the text begins with the module exactly as the frame stores it.
        EXPECT_THAT(util::stacktrace::formatStackFrame(frame, true), StartsWith(frame.module));
    }
    // Without demangling only the loader's exported symbols are known: the test's own
    // functions are not among them.
    EXPECT_THAT(trace->resolve(false)[0].function, Not(HasSubstr("captureInInner")));
}

int compareAndCapture(const void* a, const void* b);
// A comparison function for qsort gets no context argument, so the trace has to leave it through a
// global.
std::unique_ptr<StackTrace> g_traceFromLibrary;

int compareAndCapture(const void* a, const void* b)
{
    // Only the first comparison captures; the later ones find the trace in place and just compare.
    if (!g_traceFromLibrary) {
        g_traceFromLibrary = StackTrace::capture(0, 16);
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(UtilStackTraceTest, FramesInsideASharedLibrary)
{
    int values[] = {3, 1, 2};
    // Sorting three values needs at least one comparison, and the C library makes that call. Its
    // frames therefore lie between the comparison function and this test.
    std::qsort(values, 3, sizeof(int), &compareAndCapture);
    ASSERT_TRUE(g_traceFromLibrary);
    const std::vector<StackFrame> frames = g_traceFromLibrary->resolve(true);
    // Emptied before the checks that may leave the test early, so that a repeated run captures a
    // new trace.
    g_traceFromLibrary.reset();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_THAT(frames[0].function, HasSubstr("compareAndCapture"));
    bool sawLibc = false;
    for (const StackFrame& frame : frames) {
        const std::string text = util::stacktrace::formatStackFrame(frame, false);
        if (text.starts_with("libc.so")) {
            sawLibc = true;
            EXPECT_THAT(frame.module, MatchesRegex("/.*/libc\\.so.*"));
            // The part in parentheses is optional because the library's inner functions may have
            // no known name. The bracketed offset is required either way.
            EXPECT_THAT(text, MatchesRegex("libc\\.so[.0-9]*(\\(.+\\+0x[0-9a-f]+\\))? "
                                           "\\[0x[0-9a-f]+\\]"));
        }
    }
    EXPECT_TRUE(sawLibc) << "the frames of qsort";
}

TEST(UtilStackTraceTest, AnAddressOutsideEveryModuleIsUnknown)
{
    // No module is mapped at so low an address, so the lookup has to fall back to its unknown
    // frame.
    const StackFrame frame = util::stacktrace::LibUnwindResolver::resolve(0x10, true);
    EXPECT_EQ("unknown", frame.module);
    EXPECT_EQ(0u, frame.moduleBase);
    EXPECT_EQ("", frame.function);
    // With a module base of 0, the printed offset is the address itself.
    EXPECT_EQ("unknown [0x10]", util::stacktrace::formatStackFrame(frame, false));
}

TEST(UtilStackTraceTest, ResolvedFramesAreDroppedWhenALibraryIsUnloaded)
{
    // A library the tests do not link, so that closing it unloads it.
    void* library = ::dlopen("libacl.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        GTEST_SKIP() << "libacl.so.1 is not installed";
    }
    void* symbol = ::dlsym(library, "acl_init");
    ASSERT_NE(symbol, nullptr);
    // One byte past the entry lies inside acl_init whether a lookup takes the address itself or,
    // as is common for return addresses, the byte before it.
    const auto address = reinterpret_cast<std::uint64_t>(symbol) + 1;
    const StackFrame loaded = util::stacktrace::LibUnwindResolver::resolve(address, true);
    EXPECT_THAT(loaded.module, HasSubstr("libacl.so"));
    EXPECT_THAT(loaded.function, HasSubstr("acl_init"));
    // Resolving the same address again while the library is loaded must give the same answer,
    // remembered or not.
    const StackFrame again = util::stacktrace::LibUnwindResolver::resolve(address, true);
    EXPECT_EQ(again.module, loaded.module);
    EXPECT_EQ(again.function, loaded.function);
    EXPECT_EQ(again.functionStart, loaded.functionStart);

    ASSERT_EQ(::dlclose(library), 0);
    Dl_info info{};
    // Closing only gives up one reference, so the library stays mapped if something else holds it.
    // A result of 0 means that no loaded object contains the address; the pointer is only looked
    // up here, not followed.
    if (::dladdr(symbol, &info) != 0) {
        GTEST_SKIP() << "libacl.so.1 stayed loaded";
    }
    const StackFrame unloaded = util::stacktrace::LibUnwindResolver::resolve(address, true);
    EXPECT_EQ(unloaded.module, "unknown") << "a frame of the unloaded library was kept";
    EXPECT_EQ(unloaded.function, "");
}

TEST(UtilStackTraceTest, FrameTexts)
{
    // The frame's values are given in the order address, module, module base, function, function
    // start.
    struct Case {
        StackFrame frame;
        bool fullPaths;
        const char* text;
    };
    // The bracket holds the address minus the module base: 0x5f20 - 0x1000 = 0x4f20. The offset
    // after the name counts from the function start: 0x5f20 - 0x5ef4 = 0x2c. If either the name or
    // the start is missing, the whole parenthesis is left out. The last case shows that a
    // backslash also ends a directory.
    const Case cases[] = {
        {{0x5f20, "/opt/x/lib/liba.so", 0x1000, "ns::Cls::run(int)", 0x5ef4},
         false,
         "liba.so(ns::Cls::run(int)+0x2c) [0x4f20]"},
        {{0x5f20, "/opt/x/lib/liba.so", 0x1000, "ns::Cls::run(int)", 0x5ef4},
         true,
         "/opt/x/lib/liba.so(ns::Cls::run(int)+0x2c) [0x4f20]"},
        {{0x5f20, "/opt/x/lib/liba.so", 0x1000, "f", 0x5f20}, false, "liba.so(f+0x0) [0x4f20]"},
        {{0x5f20, "/opt/x/lib/liba.so", 0x1000, "f", 0}, false, "liba.so [0x4f20]"},
        {{0x5f20, "/opt/x/lib/liba.so", 0x1000, "", 0x5000}, false, "liba.so [0x4f20]"},
        {{0xdeadbeef, "unknown", 0, "", 0}, false, "unknown [0xdeadbeef]"},
        {{0x10, "lib\\b.so", 0, "", 0}, false, "b.so [0x10]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, util::stacktrace::formatStackFrame(c.frame, c.fullPaths));
    }
}

// A trace with fixed frames that records how it was resolved.
class FixedTrace : public StackTrace {
public:
    std::vector<StackFrame> resolve(bool demangle) const override
    {
        m_lastDemangle = demangle;
        // The first frame gives offset 0x11 - 0x10 = 0x1 both in the module and in the function.
        // The second has no function and gives 0x22 - 0x20 = 0x2.
        return {{0x11, "/a/one.so", 0x10, "f", 0x10}, {0x22, "two", 0x20, "", 0}};
    }
    // Mutable because resolve is const but has to note its argument.
    mutable bool m_lastDemangle = false;
};

TEST(UtilStackTraceTest, TraceTexts)
{
    FixedTrace trace;
    // The prefix opens each line and a newline closes each, the last one included.
    EXPECT_EQ("  at one.so(f+0x1) [0x1]\n  at two [0x2]\n",
              util::stacktrace::formatStackTrace(trace, "  at ", true, false));
    EXPECT_TRUE(trace.m_lastDemangle);
    EXPECT_EQ("/a/one.so(f+0x1) [0x1]\ntwo [0x2]\n",
              util::stacktrace::formatStackTrace(trace, "", false, true));
    EXPECT_FALSE(trace.m_lastDemangle);
}

// A walk of a stack of a chosen depth: entry i holds i + 1.
struct CountingResolver {
    // Static, because the trace is given the resolver as a type and not as an object. It has to be
    // set before the trace is constructed, which is when the stack is walked.
    static inline int s_depth = 0;
    static int backtrace(std::uint64_t* buffer, int size)
    {
        // Stops at the smaller of the buffer and the pretended depth, as a real walk would.
        const int count = size < s_depth ? size : s_depth;
        for (int i = 0; i < count; ++i) {
            buffer[i] = static_cast<std::uint64_t>(i + 1);
        }
        return count;
    }
    static StackFrame resolve(std::uint64_t address, bool demangle)
    {
        // The demangle flag is passed back in the module field, where the test can see that it
        // arrived.
        return {address, demangle ? "demangled" : "raw", 0, "", 0};
    }
};

TEST(UtilStackTraceTest, TheTraceLeavesOutItsOwnFramesAndTheSkippedOnes)
{
    using Trace = util::stacktrace::StackTraceImpl<CountingResolver>;
    struct Case {
        int depth;
        int skip;
        int maxFrames;
        std::vector<std::uint64_t> addresses;
    };
    // Entries 1 and 2 stand for the trace's own frames and drop out first, then the skipped ones,
    // and the limit applies to what is left. Depth 10 with skip 1 and limit 3 drops 1, 2 and 3 and
    // keeps 4, 5, 6. Depth 4 with skip 2 drops four entries and leaves none.
    const Case cases[] = {
        {10, 0, 256, {3, 4, 5, 6, 7, 8, 9, 10}},
        {10, 1, 3, {4, 5, 6}},
        {10, 0, 3, {3, 4, 5}},
        {4, 2, 256, {}},
        {2, 0, 256, {}},
        {0, 0, 256, {}},
    };
    for (const auto& c : cases) {
        CountingResolver::s_depth = c.depth;
        const Trace trace(c.skip, c.maxFrames);
        std::vector<std::uint64_t> addresses;
        for (const StackFrame& frame : trace.resolve(true)) {
            addresses.push_back(frame.address);
            EXPECT_EQ("demangled", frame.module);
        }
        EXPECT_EQ(c.addresses, addresses) << c.depth << " " << c.skip << " " << c.maxFrames;
    }
}

// Kept out of line for the same reason as the capture helpers: its name has to be on the first
// line of the text.
[[gnu::noinline]] bool captureTextHere(std::string& out, const char* prefix)
{
    const bool ok = util::stacktrace::captureStackTraceText(out, prefix, true, false, 0, 256);
    keepFrame();
    return ok;
}

TEST(UtilStackTraceTest, CapturedTextStartsAtTheCaller)
{
    // The old content must be replaced and not appended to, which the check of the text's
    // beginning shows.
    std::string text = "stale";
    ASSERT_TRUE(captureTextHere(text, "  at "));
    ASSERT_THAT(text, StartsWith("  at "));
    const std::string firstLine = text.substr(0, text.find('\n'));
    EXPECT_THAT(firstLine, HasSubstr("captureTextHere"));
    EXPECT_THAT(text, HasSubstr("CapturedTextStartsAtTheCaller"));
    EXPECT_EQ('\n', text.back());
    // Steps to the character after each newline. The text ends with one, so the last step lands on
    // its size and ends the loop.
    for (std::size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
        EXPECT_EQ(0u, text.compare(start, 5, "  at ")) << "every line has the prefix";
    }

    // A null prefix is accepted and means none, so the first line starts directly with the frame.
    ASSERT_TRUE(captureTextHere(text, nullptr));
    EXPECT_THAT(text.substr(0, text.find('\n')), HasSubstr("captureTextHere"));
    EXPECT_THAT(text, Not(StartsWith("  at ")));
}

TEST(UtilStackTraceTest, OneTraceCanBeFormattedFromSeveralThreads)
{
    const std::shared_ptr<StackTrace> trace = captureInOuter(0, 64);
    const std::string expected = util::stacktrace::formatStackTrace(*trace, "> ", true, false);
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (std::string& text : texts) {
        // Each thread writes to its own string, and the vector has its final size before the first
        // thread starts, so the references stay valid. Only the trace is shared.
        threads.emplace_back([&trace, &text] {
            for (int i = 0; i < 5; ++i) {
                text = util::stacktrace::formatStackTrace(*trace, "> ", true, false);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(expected, text);
    }
}

// ---------------------------------------------------------------------------------------------
// Exceptions

[[gnu::noinline]] void throwingSite()
{
    UTIL_THROW(util::RuntimeException("boom"));
}

// Each check exits with its own code, so that a failure in the child says which one failed.
int checkExceptionsCarryFrames()
{
    // Compares addresses: the hook in place must be this very object.
    if (util::stacktrace::getExceptionTraceHook() !=
        &util::stacktrace::kLibUnwindExceptionTraceHook) {
        return 10; // in place from the start, with nothing installed by hand
    }
    if (!util::BaseException::isStackTraceEnabled()) {
        return 11;
    }
    try {
        throwingSite();
    } catch (const util::BaseException& e) {
        if (!e.getStackTrace()) {
            return 12;
        }
        // The trace is resolved after the throwing function has been left, so it must hold
        // addresses taken at the throw.
        const std::vector<StackFrame> frames = e.getStackTrace()->resolve(true);
        if (frames.empty() || frames[0].function.find("throwingSite") == std::string::npos) {
            return 13; // the throw site is the first frame
        }
        const std::string text = e.what();
        const std::size_t lineBreak = text.find('\n');
        // The text is the message on its first line, then one prefixed line for each frame, closed
        // by a newline. The name is searched for only after the first line break, so the message
        // can't satisfy the check.
        if (lineBreak == std::string::npos || text.compare(lineBreak + 1, 5, "  at ") != 0 ||
            text.find("throwingSite", lineBreak) == std::string::npos || text.back() != '\n') {
            // The exit code tells only which check failed, so the text itself goes to the error
            // output.
            std::fprintf(stderr, "%s\n", text.c_str());
            return 14;
        }
        return 0;
    }
    // Reached only when throwingSite returns without throwing.
    return 15;
}

TEST(UtilStackTraceDeathTest, ExceptionsCarryFramesWhenSwitchedOn)
{
    // A fresh process: the switch is read once, at its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sets the variable before anything in it asks for the switch, then passes the
    // result of the checks on as its exit code. Only 0 counts as success.
    EXPECT_EXIT(
        {
            setenv("ZQ_ENABLE_EXCEPTION_STACKTRACES", "true", 1);
            util::detail::resetEnvironmentForTesting();
            std::exit(checkExceptionsCarryFrames());
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
