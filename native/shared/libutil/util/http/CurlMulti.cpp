#include <util/http/CurlMulti.h>

#include <util/Preconditions.h>
#include <util/ThrowWithLocation.h>
#include <util/http/CurlCheck.h>
#include <util/http/CurlPerformPass.h>

#include <basics/signal/SignalBlock.h>

#include <optional>

namespace util::http {

namespace {

/// Blocks SIGPIPE for a scope, unless the thread had it blocked already; a SIGPIPE that arrived
/// meanwhile is consumed before the signal is unblocked.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept : m_blocked(basics::signal::blockSigpipe()) {}
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock()
    {
        if (m_blocked) {
            basics::signal::unblockSigpipe(true);
        }
    }

private:
    bool m_blocked;
};

} // namespace

CurlMulti::CurlMulti(BaseCtorTag) : m_multi(curl_multi_init())
{
    if (m_multi == nullptr) {
        throwMultiError("curl_multi_init failed", CURLM_OUT_OF_MEMORY);
    }
}

CurlMulti::~CurlMulti()
{
    const SigpipeBlock block;
    curl_multi_cleanup(m_multi);
}

void CurlMulti::add(CURL* easy)
{
    UTIL_REQUIRE_ARGUMENT(easy != nullptr);
    const CURLMcode code = curl_multi_add_handle(m_multi, easy);
    if (code != CURLM_OK) {
        throwMultiError("curl_multi_add_handle failed", code);
    }
    m_justAdded = true;
}

bool CurlMulti::perform(int timeoutMs, CURLcode& result)
{
    const SigpipeBlock block;

    // Right after add there is nothing to wait for yet: the transfer has not started.
    if (!m_justAdded) {
        const CURLMcode code = curl_multi_poll(m_multi, nullptr, 0, timeoutMs, nullptr);
        if (code != CURLM_OK) {
            throwMultiError("curl_multi_poll failed", code);
        }
    }

    int running = 0;
    const std::optional<CURLMcode> code = performInPass(m_multi, running);
    if (!code.has_value()) {
        // A fork is prepared: the transfers go on at the next call.
        return true;
    }
    if (*code != CURLM_OK) {
        throwMultiError("curl_multi_perform failed", *code);
    }
    m_justAdded = false;

    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
            break;
        }
    }
    return running != 0;
}

void CurlMulti::remove(CURL* easy)
{
    const CURLMcode code = curl_multi_remove_handle(m_multi, easy);
    if (code != CURLM_OK) {
        throwMultiError("unexpected curl_multi_remove_handle failure", code);
    }
}

} // namespace util::http
