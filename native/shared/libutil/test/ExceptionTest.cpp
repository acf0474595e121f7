#include <util/AgentShutdownException.h>
#include <util/AprException.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/ErrnoException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/IndexOutOfBoundsException.h>
#include <util/InjectedFaultException.h>
#include <util/NotImplementedException.h>
#include <util/NotSupportedException.h>
#include <util/OutOfRangeException.h>
#include <util/Preconditions.h>
#include <util/RecursionException.h>
#include <util/RuntimeException.h>
#include <util/ThrowWithLocation.h>
#include <util/UnsupportedOperationException.h>
#include <util/http/HostNotFoundException.h>
#include <util/http/HttpException.h>
#include <util/stacktrace/ExceptionTraceHook.h>
#include <util/stacktrace/StackTrace.h>

#include <zq/fastassert.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsite {

class IPollingTask {
public:
    virtual ~IPollingTask() = default;
};

// The shape of a typical throw site: a state check in a member function.
class Sender {
public:
    void addPollingTask(IPollingTask* task)
    {
        UTIL_REQUIRE_NOT_NULL(task);
        s_checkLine = __LINE__ + 1;
        UTIL_REQUIRE_STATE(!mStarted);
    }

    bool mStarted = true;
    static inline int s_checkLine = 0;
};

} // namespace testsite

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Where a helper threw: filled in by the helper itself, next to the throw.
struct Site {
    const char* function = nullptr;
    int line = 0;
};

template <class E, class... Args>
void throwAt(Site& site, Args&&... args)
{
    site.function = __PRETTY_FUNCTION__;
    site.line = __LINE__ + 1;
    UTIL_THROW(E(std::forward<Args>(args)...));
}

struct ClassCase {
    const char* name;
    std::function<void(Site&)> thrower;
    const char* message;
};

TEST(ExceptionTest, EveryClassPrintsNameMessageAndThrowLocation)
{
    const ClassCase cases[] = {
        {"BaseException", [](Site& s) { throwAt<util::BaseException>(s, "m1"); }, "m1"},
        {"RuntimeException", [](Site& s) { throwAt<util::RuntimeException>(s, "m2"); }, "m2"},
        {"IllegalArgumentException",
         [](Site& s) { throwAt<util::IllegalArgumentException>(s, "log != nullptr"); },
         "log != nullptr"},
        {"IllegalStateException",
         [](Site& s) { throwAt<util::IllegalStateException>(s, "!serverUrls.empty()"); },
         "!serverUrls.empty()"},
        {"NotSupportedException",
         [](Site& s) {
             throwAt<util::NotSupportedException>(
                 s, "Call initialize() overload with parameters instead");
         },
         "Call initialize() overload with parameters instead"},
        {"NotImplementedException",
         [](Site& s) { throwAt<util::NotImplementedException>(s, "Not implemented"); },
         "Not implemented"},
        {"AssertionErrorException",
         [](Site& s) { throwAt<util::AssertionErrorException>(s, "Assertion \"x\" failed."); },
         "Assertion \"x\" failed."},
        {"RecursionException",
         [](Site& s) {
             throwAt<util::RecursionException>(s, "AtomicOnce: recursive call detected");
         },
         "AtomicOnce: recursive call detected"},
        {"BaseException", [](Site& s) { throwAt<util::OutOfRangeException>(s, "Out of range"); },
         "Out of range"},
        {"IndexOutOfBoundsException",
         [](Site& s) { throwAt<util::IndexOutOfBoundsException>(s, "m3"); }, "m3"},
        {"InjectedFaultException", [](Site& s) { throwAt<util::InjectedFaultException>(s, "m4"); },
         "m4"},
        {"AprException", [](Site& s) { throwAt<util::AprException>(s, 2, std::string("open /x")); },
         nullptr}, // message checked below: it carries the system text
        {"ErrnoException", [](Site& s) { throwAt<util::ErrnoException>(s, "m5"); }, "m5"},
        {"BaseException", [](Site& s) { throwAt<util::AgentShutdownException>(s, "m6"); }, "m6"},
        {"HttpException",
         [](Site& s) { throwAt<util::http::HttpException>(s, "HTTP Result: 404"); },
         "HTTP Result: 404"},
        {"HostNotFoundException",
         [](Site& s) { throwAt<util::http::HostNotFoundException>(s, "no such host"); },
         "no such host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        try {
            c.thrower(site);
            ADD_FAILURE() << "nothing thrown";
        } catch (const util::BaseException& e) {
            const std::string message =
                c.message != nullptr ? c.message : "open /x: " + std::string(std::strerror(2));
            EXPECT_EQ(message, e.getMessage());
            EXPECT_EQ(std::string(c.name) + ": " + message + " at " + __FILE__ + ":" +
                          std::to_string(site.line) + " at " + site.function,
                      e.what());
            EXPECT_STREQ(c.name, e.getName());
            EXPECT_EQ(nullptr, e.getStackTrace()) << "stack traces are off in this process";
        }
    }
}

TEST(ExceptionTest, ThrowSiteTextNamesTheFullSignature)
{
    testsite::Sender sender;
    testsite::IPollingTask task;
    try {
        sender.addPollingTask(&task);
        FAIL() << "nothing thrown";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ("IllegalStateException: !mStarted at " + std::string(__FILE__) + ":" +
                      std::to_string(testsite::Sender::s_checkLine) +
                      " at void testsite::Sender::addPollingTask(testsite::IPollingTask*)",
                  e.what());
    }
}

TEST(ExceptionTest, PlainThrowHasNoLocation)
{
    try {
        throw util::IllegalStateException("x");
    } catch (const util::BaseException& e) {
        EXPECT_STREQ("IllegalStateException: x at (unknown):-1 at (unknown)", e.what());
    }
    const util::BaseException fromString{std::string("y")};
    EXPECT_STREQ("BaseException: y at (unknown):-1 at (unknown)", fromString.what());
    const util::RuntimeException fromNull{static_cast<const char*>(nullptr)};
    EXPECT_EQ("", fromNull.getMessage());
}

TEST(ExceptionTest, HandlersOfEveryLevelCatchTheLocatedException)
{
    Site site;
    const std::string located = " at " + std::string(__FILE__) + ":";
    try {
        throwAt<util::IllegalStateException>(site, "s");
    } catch (const util::IllegalStateException& e) {
        EXPECT_THAT(e.what(), HasSubstr(located));
    }
    try {
        throwAt<util::IllegalStateException>(site, "s");
    } catch (const util::BaseException& e) {
        EXPECT_THAT(e.what(), HasSubstr(located));
    }
    try {
        throwAt<util::IllegalStateException>(site, "s");
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(located));
    }
}

TEST(ExceptionTest, CopyOutOfTheThrownObjectLosesTheLocation)
{
    Site site;
    try {
        throwAt<util::IllegalStateException>(site, "s");
    } catch (const util::IllegalStateException& thrown) {
        const util::IllegalStateException copy = thrown;
        EXPECT_EQ(nullptr, util::detail::findThrowLocation(copy));
        EXPECT_STREQ("IllegalStateException: s at (unknown):-1 at (unknown)", copy.what());
        EXPECT_NE(nullptr, util::detail::findThrowLocation(thrown));
    }
}

TEST(ExceptionTest, WhatIsStableAcrossCalls)
{
    Site site;
    try {
        throwAt<util::IllegalStateException>(site, "!mStarted");
    } catch (const util::BaseException& e) {
        const std::string first = e.what();
        const std::string second = e.what();
        EXPECT_EQ(first, second);
        EXPECT_THAT(first, StartsWith("IllegalStateException: !mStarted at "));
    }
}

TEST(ExceptionTest, ExceptionMessageIsThePlainText)
{
    EXPECT_EQ("Illegal argument",
              util::getExceptionMessage(util::IllegalArgumentException("Illegal argument")));
    EXPECT_EQ("boom", util::getExceptionMessage(std::runtime_error("boom")));
    Site site;
    try {
        throwAt<util::RuntimeException>(site, "located");
    } catch (const std::exception& e) {
        EXPECT_EQ("located", util::getExceptionMessage(e));
    }
}

TEST(ExceptionTest, UnsupportedOperationCarriesItsConstantText)
{
    static const char kText[] = "CustomLink doesn't provide a server ID";
    try {
        throw util::UnsupportedOperationException(kText);
    } catch (const std::exception& e) {
        EXPECT_EQ(kText, e.what()) << "the very text, not a copy";
        EXPECT_EQ(nullptr, dynamic_cast<const util::BaseException*>(&e));
    }
}

TEST(ExceptionTest, AprExceptionKeepsItsStatusThroughTheThrow)
{
    try {
        UTIL_THROW(util::AprException(2));
    } catch (const util::AprException& e) {
        EXPECT_EQ(2, e.getStatus());
        EXPECT_EQ(std::strerror(2), e.getMessage());
    }
    const apr_status_t unknown = APR_OS_START_USERERR + 1;
    EXPECT_EQ("APR does not understand this error code (" + std::to_string(unknown) + ")",
              util::AprException::aprErrorText(unknown));
}

TEST(ExceptionTest, OnlyExactlyTrueSwitchesStackTracesOn)
{
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {
        {"true", true},   {"TRUE", false}, {"True", false}, {"1", false},     {"true ", false},
        {" true", false}, {"", false},     {"yes", false},  {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.on, util::detail::isStackTraceSwitchOn(c.value))
            << (c.value != nullptr ? c.value : "(null)");
    }
}

// A trace that the fake hook hands out; it is never resolved here.
class FakeTrace : public util::stacktrace::StackTrace {
public:
    std::vector<util::stacktrace::StackFrame> resolve(bool) const override { return {}; }
};

struct HookRecord {
    int captures = 0;
    int lastSkip = -1;
    int lastMax = -1;
    bool failCapture = false;
};
HookRecord g_hookRecord;

std::shared_ptr<util::stacktrace::StackTrace> fakeCapture(int skip, int maxFrames)
{
    ++g_hookRecord.captures;
    g_hookRecord.lastSkip = skip;
    g_hookRecord.lastMax = maxFrames;
    if (g_hookRecord.failCapture) {
        throw std::runtime_error("cannot walk");
    }
    return std::make_shared<FakeTrace>();
}

std::string fakeFormat(const util::stacktrace::StackTrace&, const std::string& prefix,
                       bool demangle, bool fullPaths)
{
    return prefix + "frame1 demangle=" + (demangle ? "1" : "0") +
           " fullPaths=" + (fullPaths ? "1" : "0") + "\n" + prefix + "frame2\n";
}

const util::stacktrace::ExceptionTraceHook kFakeHook{fakeCapture, fakeFormat};

class HookGuard {
public:
    HookGuard() : m_previous(util::stacktrace::getExceptionTraceHook())
    {
        g_hookRecord = HookRecord();
        util::stacktrace::setExceptionTraceHook(&kFakeHook);
    }
    ~HookGuard() { util::stacktrace::setExceptionTraceHook(m_previous); }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

private:
    const util::stacktrace::ExceptionTraceHook* m_previous;
};

TEST(ExceptionTest, NoStackWalkWhileTracesAreOff)
{
    ASSERT_FALSE(util::BaseException::isStackTraceEnabled())
        << "run the tests without ZQ_ENABLE_EXCEPTION_STACKTRACES";
    HookGuard hook;
    Site site;
    try {
        throwAt<util::RuntimeException>(site, "x");
    } catch (const util::BaseException& e) {
        EXPECT_EQ(nullptr, e.getStackTrace());
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("\n")));
    }
    EXPECT_EQ(0, g_hookRecord.captures);
}

// Each check exits with its own code, so that a failure in the child says which one failed.
int checkTracesWhenSwitchedOn()
{
    HookGuard hook;
    if (!util::BaseException::isStackTraceEnabled()) {
        return 10;
    }
    Site site;
    try {
        throwAt<util::RuntimeException>(site, "x");
    } catch (const util::BaseException& e) {
        // Left out: the trace helper and throwWithLocation; the throw site is the first frame.
        if (g_hookRecord.lastSkip != 2 || g_hookRecord.lastMax != 256) {
            return 11;
        }
        if (e.getStackTrace() == nullptr) {
            return 12;
        }
        const std::string expected = "RuntimeException: x at " + std::string(__FILE__) + ":" +
                                     std::to_string(site.line) + " at " + site.function +
                                     "\n  at frame1 demangle=1 fullPaths=0\n  at frame2\n";
        if (e.what() != expected) {
            return 13;
        }
        const util::BaseException copy = e;
        if (copy.getStackTrace() != e.getStackTrace()) {
            return 14; // copies share one trace
        }
    }
    try {
        testsite::IPollingTask* none = nullptr;
        UTIL_REQUIRE_NOT_NULL(none);
    } catch (const util::IllegalArgumentException&) {
        if (g_hookRecord.lastSkip != 3) {
            return 15; // the null check's own frame is left out too
        }
    }
    g_hookRecord.failCapture = true;
    try {
        throwAt<util::RuntimeException>(site, "y");
    } catch (const util::RuntimeException& e) {
        if (e.getStackTrace() != nullptr) {
            return 16;
        }
        return 0; // a failed capture never stops the throw
    }
    return 17;
}

TEST(ExceptionDeathTest, TracesAreCapturedWhenSwitchedOnAtStart)
{
    // A fresh process: the switch is read once, at its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ZQ_ENABLE_EXCEPTION_STACKTRACES", "true", 1);
            util::detail::resetEnvironmentForTesting();
            std::exit(checkTracesWhenSwitchedOn());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExceptionTest, NullArgumentIsRefusedInTheNullCheck)
{
    int value = 5;
    int* pointer = &value;
    EXPECT_EQ(&pointer, &UTIL_REQUIRE_NOT_NULL(pointer)) << "an lvalue comes back by reference";
    auto owned = std::make_unique<int>(7);
    auto moved = util::detail::requireNotNullImpl(std::move(owned));
    EXPECT_EQ(7, *moved);

    std::shared_ptr<int> none;
    try {
        UTIL_REQUIRE_NOT_NULL(none);
        FAIL() << "nothing thrown";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ("Illegal argument", e.getMessage());
        const auto* location = util::detail::findThrowLocation(e);
        ASSERT_NE(nullptr, location);
        EXPECT_THAT(location->getFile(), EndsWith("util/Preconditions.h"));
        EXPECT_THAT(location->getFunction(), HasSubstr("util::detail::requireNotNullImpl"));
    }
}

TEST(ExceptionTest, ChecksThrowTheConditionText)
{
    const void* log = nullptr;
    try {
        UTIL_REQUIRE_ARGUMENT(log != nullptr);
        FAIL() << "nothing thrown";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ("log != nullptr", e.getMessage());
    }
    const bool mStarted = true;
    EXPECT_THROW(UTIL_REQUIRE_STATE(!mStarted), util::IllegalStateException);
    EXPECT_NO_THROW(UTIL_REQUIRE_ARGUMENT(mStarted));
}

TEST(ExceptionTest, IndexOutOfBoundsMessage)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "(offset) which is 10 > (finfo.size) which is 4"},
        {"file /x", "(offset) which is 10 > (finfo.size) which is 4; file /x"},
    };
    for (const auto& c : cases) {
        try {
            util::detail::throwIndexOutOfBounds("offset", 10, "finfo.size", 4, c.text);
        } catch (const util::IndexOutOfBoundsException& e) {
            EXPECT_EQ(c.message, e.getMessage());
            EXPECT_THAT(e.what(), StartsWith(std::string("IndexOutOfBoundsException: ") +
                                             c.message + " at "));
        }
    }
}

TEST(ExceptionTest, FailedAssertionThrowsWhileFastAssertionsAreOff)
{
    zq_fast_assert_set(nullptr);
    const int* mu = nullptr;
    int line = 0;
    try {
        line = __LINE__ + 1;
        UTIL_ASSERT_MSG(mu, "mu != nullptr");
        FAIL() << "nothing thrown";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ("Assertion \"mu\" failed. mu != nullptr", e.getMessage());
        const auto* location = util::detail::findThrowLocation(e);
        ASSERT_NE(nullptr, location);
        EXPECT_EQ(line, location->getLine());
        EXPECT_STREQ(__FILE__, location->getFile());
        EXPECT_THAT(location->getFunction(),
                    HasSubstr("FailedAssertionThrowsWhileFastAssertionsAreOff"));
    }
    const int x = 2;
    try {
        UTIL_ASSERT(x == 1);
        FAIL() << "nothing thrown";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ("Assertion \"x == 1\" failed.", e.getMessage());
    }
    EXPECT_EQ(0, util::detail::fastAssertFailed("c", "f", 1, "fn", nullptr));
}

TEST(ExceptionDeathTest, FailedAssertionAbortsUnderFastAssertions)
{
    const int* mu = nullptr;
    EXPECT_DEATH(
        {
            zq_fast_assert_set("yes");
            UTIL_ASSERT_MSG(mu, "mu != nullptr");
        },
        "mu ~~ mu != nullptr");
}

} // namespace
