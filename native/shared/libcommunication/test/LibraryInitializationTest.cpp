/*
 * Checks how the process-wide start-up of curl and c-ares is shared, undone and reported when it
 * fails, and how a URL's host is matched against a list of domain suffixes. Wrappers stand in
 * front of the global init and clean-up functions: each notes its name in a shared list and then
 * forwards to the real function, unless a failure code is set for an init. The tests drain that
 * list step by step, so an expectation covers just the calls made since the previous drain. The
 * failure codes are globals as well, and the fixture puts them back after each test.
 */
#include <communication/LibraryInitialization.h>
#include <communication/detail/CurlException.h>
#include <util/CAresException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ares.h>
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

// The libraries' global start-up and clean-up calls pass through these wrappers (the test
// binary links with --wrap for them): they record the calls and fail on demand.
namespace libinit {

std::mutex g_mutex;
std::vector<std::string> g_calls;
// A value other than the success code makes the wrapper return it without calling the real init,
// so the library really stays unstarted.
CURLcode g_curlFailure = CURLE_OK;
int g_aresFailure = ARES_SUCCESS;

void note(const char* call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.emplace_back(call);
}

// Hands over the calls and empties the list under one lock, so a call shows up in exactly one
// drain.
std::vector<std::string> takeCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> calls;
    calls.swap(g_calls);
    return calls;
}

} // namespace libinit

extern "C" {
// With --wrap the linker resolves the __real_ names to the libraries' own functions and redirects
// calls of the plain names to the __wrap_ ones. C linkage keeps the names unmangled, which this
// matching needs.
CURLcode __real_curl_global_init(long flags);
void __real_curl_global_cleanup();
int __real_ares_library_init(int flags);
void __real_ares_library_cleanup();

CURLcode __wrap_curl_global_init(long flags)
{
    libinit::note("curl_global_init");
    return libinit::g_curlFailure != CURLE_OK ? libinit::g_curlFailure
                                              : __real_curl_global_init(flags);
}

void __wrap_curl_global_cleanup()
{
    libinit::note("curl_global_cleanup");
    __real_curl_global_cleanup();
}

int __wrap_ares_library_init(int flags)
{
    // Noted before the outcome is decided, so an init that fails on demand is listed too.
    libinit::note("ares_library_init");
    return libinit::g_aresFailure != ARES_SUCCESS ? libinit::g_aresFailure
                                                  : __real_ares_library_init(flags);
}

void __wrap_ares_library_cleanup()
{
    libinit::note("ares_library_cleanup");
    __real_ares_library_cleanup();
}
}

namespace {

using testing::ElementsAre;

class LibraryStartup : public testing::Test {
protected:
    // A guard destroyed at the end of an earlier test can add calls after that test's last drain;
    // they are dropped here.
    void SetUp() override { libinit::takeCalls(); }
    void TearDown() override
    {
        libinit::g_curlFailure = CURLE_OK;
        libinit::g_aresFailure = ARES_SUCCESS;
    }
};

TEST_F(LibraryStartup, IsCountedAcrossUsersAndCleansUpAfterTheLast)
{
    auto first = communication::initializeLibrary();
    auto second = communication::initializeLibrary();
    // Two users but one pair of inits: the second call only joins the first.
    EXPECT_THAT(libinit::takeCalls(), ElementsAre("curl_global_init", "ares_library_init"));
    first.reset();
    EXPECT_TRUE(libinit::takeCalls().empty()) << "another user still holds the libraries";
    second.reset();
    EXPECT_THAT(libinit::takeCalls(), ElementsAre("ares_library_cleanup", "curl_global_cleanup"));

    // Started again after the last user left.
    util::CurlGlobalInitializer again;
    EXPECT_THAT(libinit::takeCalls(), ElementsAre("curl_global_init"));
}

TEST_F(LibraryStartup, AFailureUnwindsWhatWasStartedInReverse)
{
    libinit::g_aresFailure = ARES_ENOMEM;
    try {
        communication::initializeLibrary();
        FAIL() << "started";
    } catch (const util::CAresException& e) {
        EXPECT_EQ(e.getMessage(), ares_strerror(ARES_ENOMEM));
        EXPECT_THAT(e.what(), testing::StartsWith("CAresException: "));
    }
    // The failed ares_library_init is listed but gets no matching clean-up; only curl, which had
    // started, is undone.
    EXPECT_THAT(libinit::takeCalls(),
                ElementsAre("curl_global_init", "ares_library_init", "curl_global_cleanup"));

    // The failure left nothing behind: the next start-up tries again and succeeds.
    libinit::g_aresFailure = ARES_SUCCESS;
    auto started = communication::initializeLibrary();
    EXPECT_THAT(libinit::takeCalls(), ElementsAre("curl_global_init", "ares_library_init"));
    started.reset();
    // Discards the clean-up calls of the reset above, so the last check sees the failing curl init
    // alone.
    libinit::takeCalls();

    libinit::g_curlFailure = CURLE_FAILED_INIT;
    try {
        util::CurlGlobalInitializer failing;
        FAIL() << "started";
    } catch (const communication::detail::CurlException& e) {
        EXPECT_EQ(e.getCode(), CURLE_FAILED_INIT);
        EXPECT_EQ(std::string(e.what()),
                  "curl_global_init failed: " +
                      communication::detail::curlErrorText(CURLE_FAILED_INIT));
    }
    EXPECT_THAT(libinit::takeCalls(), ElementsAre("curl_global_init"));
}

TEST(TrustedHost, MatchesTheSuffixesOnly)
{
    // The leading dot forces a label boundary: "tenant.maker.test" ends with ".maker.test", while
    // "evilmaker.test" ends only with "maker.test" and does not match. Letter case, a port and a
    // final root dot do not prevent a match.
    const communication::TrustedDomainSuffixes suffixes = {".maker.test", ".maker-live.test",
                                                           ".maker-apps.test", ".gov.maker.test"};
    const struct {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://tenant.maker.test/communication", true},
        {"https://TENANT.Maker.TEST:443/communication", true},
        {"https://tenant.maker.test./communication", true},
        {"https://a.b.maker-apps.test", true},
        {"https://maker.test/communication", false}, // the suffix without its dot
        {"https://evilmaker.test/", false},
        {"https://tenant.maker.test.evil.example/", false},
        {"https://127.0.0.1:9999/communication", false},
        {"https:///communication", false}, // a valid URL with an empty host
        {"not a url", true},               // cannot be split: the stricter answer
        {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(communication::isTrustedHost(c.url, suffixes), c.trusted) << c.url;
    }
    // The built-in table matches no real host of a test.
    EXPECT_FALSE(communication::isTrustedHost("https://localhost/"));
}

} // namespace
