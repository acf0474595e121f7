#include <util/thread/ThreadName.h>

#include "ThreadTestSupport.h"

#include <basics/thread/ThreadId.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

TEST(UtilThreadName, KernelNameCarriesTheMarkAndFitsTheKernelLimit)
{
    struct Case {
        const char* logical;
        const char* kernel;
    };
    const Case cases[] = {
        {"taskexecutor", "QVtaskexecutor"},
        {"sorbanixautosensor", "QVautosensor"},
        {"socketcompanionreceiver", "QVsocketcompani"},
        {"sorbanix", "QV"},
        {"", "QV"},
        {"Sorbanixsampler", "QVSorbanixsampl"}, // the product word is matched case-sensitively
        {"sorbanix-sorbanix", "QV-sorbanix"},   // only a leading product word goes
        {"abcdefghijklm", "QVabcdefghijklm"},   // 13 characters fit exactly
        {"abcdefghijklmn", "QVabcdefghijklm"},  // 14 lose the last one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::thread::kernelThreadName(c.logical), c.kernel) << c.logical;
    }
}

// Runs `body` on a fresh thread and gives back the kernel's name for that thread.
template <class Body>
std::string nameAfter(Body body)
{
    std::string name;
    std::thread t([&] {
        body();
        name = threadtest::kernelNameOf(basics::thread::gettid());
    });
    t.join();
    return name;
}

TEST(UtilThreadName, AppliesToTheCallingThreadOnly)
{
    const std::string before = threadtest::kernelNameOf(basics::thread::gettid());
    EXPECT_EQ(nameAfter([] { util::thread::setCurrentThreadName("taskexecutor"); }),
              "QVtaskexecutor");
    EXPECT_EQ(nameAfter([] { util::thread::setCurrentThreadName("socketcompanionreceiver"); }),
              "QVsocketcompani");
    EXPECT_EQ(nameAfter([] { util::thread::setKernelThreadName("a-name-longer-than-fifteen"); }),
              "a-name-longer-t");
    EXPECT_EQ(threadtest::kernelNameOf(basics::thread::gettid()), before);
}

} // namespace
