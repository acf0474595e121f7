// Children forked while agent threads' transfers fail to connect: libcurl writes each failure's
// text with strerror_r, whose translation holds the C library's locale lock, and a child that
// inherited that lock held waits for good at its first setlocale (as a library's destructor at
// a child's exit does with freelocale).

#include <util/http/CurlMulti.h>
#include <util/http/CurlPerformPass.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace curlperformpasstest {

/// A loopback port bound but not listening: every connect to it is refused at once.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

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
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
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
