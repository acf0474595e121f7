// Children forked while agent threads' transfers fail to connect: libcurl writes each failure's
// text with strerror_r, whose translation holds the C library's locale lock, and a child that
// inherited that lock held waits for good at its first setlocale (as a library's destructor at
// a child's exit does with freelocale).

#include <util/http/CurlMulti.h>
#include <util/http/CurlPerformPass.h>

#include <ForkedChildren.h>
#include <LoopbackTcpPort.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace curlperformpasstest {

/// Refused transfers, one after the other, until stopped; the number made.
int refusedTransfers(const std::string& url, const std::atomic<bool>& stop)
{
    int made = 0;
    util::http::CurlMulti multi{util::http::CurlMulti::BaseCtorTag{}};
    while (!stop.load()) {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) {
            return made;
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        multi.add(easy);
        CURLcode result = CURLE_OK;
        while (multi.perform(100, result) && !stop.load()) {
        }
        multi.remove(easy);
        curl_easy_cleanup(easy);
        ++made;
    }
    return made;
}

TEST(CurlPerformPass, ChildrenForkedWhileTransfersFailToConnectTakeTheLocaleLock)
{
    const testsupport::LoopbackTcpPort refusing(testsupport::LoopbackTcpPort::Mode::REFUSING);
    ASSERT_NE(refusing.port(), 0);
    const std::string url = refusing.url();
    // As the agent's initialisation does, before any transfer: the library's set-up (its
    // first one loads the TLS providers and reads their loader's error text, a translation
    // too) and the fork handler.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    util::http::installCurlPerformForkHandler();
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { made += refusedTransfers(url, stop); });
    }
    int hung = 0;
    for (int round = 0; round < 200 && hung == 0; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Takes the lock as a writer, as freelocale does.
            ::_exit(std::setlocale(LC_ALL, "C") != nullptr ? 0 : 1);
        }
        if (testsupport::exitCodeOf(child, std::chrono::seconds(20)) != 0) {
            hung = round + 1;
        }
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    curl_global_cleanup();
    EXPECT_EQ(hung, 0) << "the child of this round did not end";
    EXPECT_GT(made.load(), 0);
}

} // namespace curlperformpasstest
