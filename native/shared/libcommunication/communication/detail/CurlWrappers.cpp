/*
 * Wraps libcurl's share, easy and multi handles so that C++ callbacks, exceptions and lifetimes
 * work across the C interface. A CurlEasy registers static trampolines with itself as user data;
 * they call the stored std::function objects and keep a thrown exception until getResult rethrows
 * it. A transfer runs either alone through CurlEasy::perform or attached to a CurlMulti, and both
 * paths go through startTransfer and finishTransfer. Flags and the m_multi pointer refuse calls
 * that libcurl does not allow from inside its callbacks or while a handle is attached. Detail
 * texts from the error buffer are scrubbed before they enter an exception or the stored error
 * message.
 */
#include <communication/detail/CurlWrappers.h>

#include <basics/signal/SignalBlock.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/StringFunctions.h>
#include <util/http/CurlMulti.h>
#include <util/http/CurlPerformPass.h>
#include <util/http/HeaderRedaction.h>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

namespace communication::detail {

namespace {

/// Blocks SIGPIPE in the calling thread for a scope; unblocks (draining pending signals) only
/// when this scope blocked it.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept : m_blocked(basics::signal::blockSigpipe()) {}
    ~SigpipeBlock()
    {
        // In nested scopes only the outermost one has the flag set, so an inner scope ending early
        // does not expose the rest of the outer one to SIGPIPE.
        if (m_blocked) {
            basics::signal::unblockSigpipe(true);
        }
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    // Belongs to the thread that ran the constructor, as the signal mask is per thread; the scope
    // has to end in that same thread.
    bool m_blocked;
};

/// Sets a flag for a scope.
class FlagScope {
public:
    explicit FlagScope(bool& flag) noexcept : m_flag(flag) { m_flag = true; }
    // Clears the flag instead of restoring its former value, so two scopes on the same flag must
    // not be nested: the inner one would end the outer one's protection.
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
};

// The last byte of libcurl's buffer holds the terminator, so a text of exactly this length may
// have been cut off.
constexpr std::size_t ERROR_TEXT_MAX = CURL_ERROR_SIZE - 1;

// Describes one libcurl message that quotes a user-supplied value between two fixed texts; the
// quoted part is what gets masked.
struct ScrubPattern {
    std::string_view open;
    /// Empty: the part runs to the end of the text.
    std::string_view close;
    bool keepScheme;
};

/// Masks the part behind the pattern's opening text; nothing when the pattern does not apply.
/// applied tells whether it did (the text may still be unchanged).
std::string applyScrubPattern(std::string_view text, const ScrubPattern& pattern, bool& applied)
{
    applied = false;
    // The opening text has to start and end within the first ERROR_TEXT_MAX characters, the part
    // libcurl's buffer can hold.
    const std::string_view head = text.substr(0, ERROR_TEXT_MAX);
    const std::size_t openAt = head.find(pattern.open);
    if (openAt == std::string_view::npos) {
        return std::string(text);
    }
    const std::size_t partStart = openAt + pattern.open.size();
    std::size_t partEnd = text.size();
    if (!pattern.close.empty()) {
        // Searches from the end, so a closing character inside the quoted value, such as a quote
        // in a password, does not end the masked part too early.
        const std::size_t closeAt = text.rfind(pattern.close);
        // A closing text found before the part begins belongs to the opening text or to what
        // precedes it and does not count.
        if (closeAt != std::string_view::npos && closeAt >= partStart) {
            partEnd = closeAt;
        } else if (text.size() < ERROR_TEXT_MAX) {
            // Without its closing text the pattern applies only to a text cut at the limit.
            return std::string(text);
        }
    }
    applied = true;
    const std::string_view part = text.substr(partStart, partEnd - partStart);
    const std::string masked = util::maskUrlCredentials(part, pattern.keepScheme);
    // Masking changed nothing, so the text is returned as it was; applied stays true, which still
    // stops the caller from trying further patterns.
    if (masked == part) {
        return std::string(text);
    }
    std::string result(text.substr(0, partStart));
    result += masked;
    result += text.substr(partEnd);
    // The masked part can be longer than the original, so the result is cut back to the length
    // libcurl itself would keep.
    if (result.size() > ERROR_TEXT_MAX) {
        result.resize(ERROR_TEXT_MAX);
    }
    return result;
}

// Throws with the given source location attached; the exception can still be caught by its own
// type.
template <class Exception>
[[noreturn]] void throwCurl(Exception&& exception, const boost::source_location& location)
{
    boost::throw_exception(std::forward<Exception>(exception), location);
}

} // namespace

// Returns a callback that collects an answer in text up to maxBytes. It holds text by reference
// and log and who as plain pointers, so these must outlive the callback. Answering false makes
// deliver report 0 bytes, which ends the transfer with a write error.
CurlEasy::DataCallback boundedTextSink(std::string& text, std::size_t maxBytes, util::Log* log,
                                       const char* who)
{
    return [&text, maxBytes, log, who](std::string_view chunk) {
        // Compares with the room left, which cannot wrap around even if text is already longer
        // than maxBytes. With maxBytes 10 and 8 bytes collected the room is 2: a chunk of 2 is
        // taken, one of 3 refused.
        if (chunk.size() > maxBytes - std::min(maxBytes, text.size())) {
            // A part of an answer is no answer: its memory goes back at once.
            std::string().swap(text);
            return false;
        }
        try {
            // Cannot exceed maxBytes when the string has to grow, because the check above has
            // passed. With 30 bytes of full capacity, a chunk of 10 and a bound of 50, needed is
            // 40, doubling gives 60, and 50 is reserved.
            const std::size_t needed = text.size() + chunk.size();
            if (needed > text.capacity()) {
                // Doubling, as append would, but never past the bound; a fresh string, as
                // reserve on this one would double past the size asked for.
                std::string grown;
                grown.reserve(std::min(std::max(needed, text.capacity() * 2), maxBytes));
                grown.append(text);
                text.swap(grown);
            }
            text.append(chunk);
        } catch (...) {
            // The failure is reported through the return value and, at most, a log line; the
            // exception itself does not reach the caller.
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "{} failed to append response data", who);
            }
            return false;
        }
        return true;
    };
}

// Turns the raw error buffer into a text that may be shown: the message that belongs to the code
// is masked by pattern first, then the general redaction runs over the result. An empty buffer
// gives an empty text.
std::string scrubCurlErrorText(CURLcode code, std::string_view errorBuffer)
{
    // Works for a buffer without a terminator too: find then answers npos and the limit decides
    // the length.
    std::string_view text = errorBuffer.substr(0, std::min(errorBuffer.find('\0'), ERROR_TEXT_MAX));
    if (text.empty()) {
        return {};
    }
    std::string result(text);
    bool applied = false;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        result = applyScrubPattern(text, {"Unsupported proxy syntax in '", "'", true}, applied);
        break;
    case CURLE_COULDNT_CONNECT:
        result = applyScrubPattern(text, {"Unsupported proxy scheme for '", "'", true}, applied);
        break;
    case CURLE_SETOPT_OPTION_SYNTAX: {
        static constexpr ScrubPattern patterns[] = {
            {"No valid port number in connect to host string (", ")", false},
            {"Could not parse CURLOPT_RESOLVE entry '", "'", false},
            // The wording of the libcurl versions in use.
            {"Couldn't parse CURLOPT_RESOLVE entry '", "'", false},
            {"Syntax error in telnet option: ", "", false},
            {"No valid port number in '", "'", false},
        };
        // The first pattern that applies ends the search. Each attempt starts from the original
        // text, so a pattern that does not apply leaves no trace in the result.
        for (const ScrubPattern& pattern : patterns) {
            result = applyScrubPattern(text, pattern, applied);
            if (applied) {
                break;
            }
        }
        break;
    }
    default:
        break;
    }
    // Whatever else libcurl put into the text: no URL in it keeps its user information or its
    // query values.
    result = util::http::redactTraceText(result);
    // The redaction may have lengthened the text, so the limit is enforced once more.
    if (result.size() > ERROR_TEXT_MAX) {
        result.resize(ERROR_TEXT_MAX);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// CurlStringListBuilder

CurlStringListBuilder::~CurlStringListBuilder()
{
    // Frees what append collected but build did not hand over; after build the head is null, which
    // libcurl accepts.
    curl_slist_free_all(m_head);
}

CurlStringListBuilder& CurlStringListBuilder::append(const char* str)
{
    if (str == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("str != nullptr"));
    }
    // libcurl copies the string and, on failure, returns null and leaves the old list intact.
    // Keeping the result in a local first means m_head still owns that list when bad_alloc is
    // thrown.
    curl_slist* head = curl_slist_append(m_head, str);
    if (head == nullptr) {
        throw std::bad_alloc();
    }
    m_head = head;
    return *this;
}

CurlStringList CurlStringListBuilder::build()
{
    // Ownership passes to the returned list and the builder starts over empty. A builder without
    // entries gives a null list, which resets the option it is set on.
    CurlStringList list(m_head, CurlStringListDeleter());
    m_head = nullptr;
    return list;
}

// ---------------------------------------------------------------------------------------------
// CurlShare

std::shared_ptr<CurlShare> CurlShare::create()
{
    return std::make_shared<CurlShare>(BaseCtorTag());
}

// The handle stores this object's address as user data for the lock callbacks, so the object must
// stay where it was built.
CurlShare::CurlShare(BaseCtorTag)
{
    m_handle = curl_share_init();
    if (m_handle == nullptr) {
        throw CurlShException(CURLSHE_NOMEM, "curl_share_init failed");
    }
    const auto set = [this](CURLSHoption option, auto value, const char* text) {
        const CURLSHcode code = curl_share_setopt(m_handle, option, value);
        if (code != CURLSHE_OK) {
            // The destructor does not run for a constructor that throws, so the handle is freed
            // here. The option order matters as well: the lock functions are in place before any
            // data is shared.
            curl_share_cleanup(m_handle);
            throw CurlShException(code, text);
        }
    };
    set(CURLSHOPT_USERDATA, static_cast<void*>(this), "Error setting CURLSHOPT_USERDATA");
    set(CURLSHOPT_LOCKFUNC, &CurlShare::lock, "Error setting CURLSHOPT_LOCKFUNC");
    set(CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock, "Error setting CURLSHOPT_UNLOCKFUNC");
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION, "Error setting CURL_LOCK_DATA_SSL_SESSION");
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS, "Error setting CURL_LOCK_DATA_DNS ");
}

CurlShare::~CurlShare()
{
    // Each CurlEasy holds a shared pointer to its share and cleans up its own handle before
    // letting go of it, so none of them still uses the share here.
    curl_share_cleanup(m_handle);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    auto* share = static_cast<CurlShare*>(user);
    // Each kind of shared data has its own mutex, so a DNS lookup does not wait for a TLS session
    // access.
    const auto index = static_cast<std::size_t>(data);
    if (share != nullptr && index < share->m_mutexes.size()) {
        // Every lock is exclusive; a failing lock throws std::system_error.
        share->m_mutexes[index].lock();
    }
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* user)
{
    auto* share = static_cast<CurlShare*>(user);
    const auto index = static_cast<std::size_t>(data);
    // Has to apply the same test as lock, so that exactly the mutexes locked there are released
    // here.
    if (share != nullptr && index < share->m_mutexes.size()) {
        share->m_mutexes[index].unlock();
    }
}

// ---------------------------------------------------------------------------------------------
// CurlEasy

std::shared_ptr<CurlEasy> CurlEasy::create(const std::shared_ptr<CurlShare>& share)
{
    return std::make_shared<CurlEasy>(share, BaseCtorTag());
}

// Sets up the handle once for its whole life. The object's address goes to libcurl as user data
// for the trampolines, so it must not move afterwards.
CurlEasy::CurlEasy(const std::shared_ptr<CurlShare>& share, BaseCtorTag) : m_share(share)
{
    m_handle = curl_easy_init();
    if (m_handle == nullptr) {
        throwCurl(CurlException(CURLE_FAILED_INIT, "curl_easy_init failed"),
                  BOOST_CURRENT_LOCATION);
    }
    try {
        // Comes first so that a failure of the later options can already leave its detail text in
        // the buffer.
        setOptImpl(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", m_errorBuffer);
        // Keeps libcurl from using signals, which would affect the whole process. It then leaves
        // SIGPIPE alone too, which is why the calls that may write to a socket sit in a
        // SigpipeBlock.
        setOptImpl(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
        setOptImpl(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &CurlEasy::debugTrampoline);
        setOptImpl(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", static_cast<void*>(this));
        setOptImpl(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &CurlEasy::headerTrampoline);
        setOptImpl(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(this));
        setOptImpl(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &CurlEasy::writeTrampoline);
        setOptImpl(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(this));
        setOptImpl(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION",
                   &CurlEasy::progressTrampoline);
        setOptImpl(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", static_cast<void*>(this));
        // libcurl calls the progress function only when progress reporting is not switched off,
        // which it is by default.
        setOptImpl(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
        setOptImpl(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION",
                   &CurlEasy::sslCtxTrampoline);
        setOptImpl(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", static_cast<void*>(this));
        if (m_share) {
            setOptImpl(CURLOPT_SHARE, "CURLOPT_SHARE", m_share->get());
        }
    } catch (...) {
        // With the constructor failing, the destructor will not run and nothing else would free
        // the handle.
        curl_easy_cleanup(m_handle);
        throw;
    }
}

CurlEasy::~CurlEasy()
{
    // Closing connections can still make libcurl call the trampolines. With the callbacks cleared
    // first, they do nothing instead of reaching into objects the owner may have destroyed.
    m_debugCallback = nullptr;
    m_headerCallback = nullptr;
    m_writeCallback = nullptr;
    m_progressCallback = nullptr;
    const SigpipeBlock block;
    curl_easy_cleanup(m_handle);
}

// Guards the methods that may run only on an idle handle. m_inCallback covers a transfer run by
// perform, m_multi the whole time the handle is attached, even after its transfer has finished.
void CurlEasy::checkNoCallbackNoMulti(const char* name) const
{
    if (m_inCallback) {
        UTIL_THROW(util::AssertionErrorException(
            fmt::format("calling {} from a callback is not supported", name)));
    }
    if (m_multi != nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            fmt::format("calling {} while attached to CurlMulti is not supported", name)));
    }
}

// Builds the message from the caller's text, libcurl's text for the code and the detail, as in
// "curl_easy_setopt(CURLOPT_PROXY) failed: ... [detail]"; without a detail the brackets are left
// out.
void CurlEasy::throwWithErrorBuffer(CURLcode code, std::string text) const
{
    // The detail text is scrubbed like a transfer's: a refused proxy or resolve entry can
    // carry credentials.
    throwCurl(CurlException(code, text, scrubCurlErrorText(code, m_errorBuffer)),
              BOOST_CURRENT_LOCATION);
}

// The value goes through a C variadic call, so its type must be exactly what the option expects: a
// long (1L, not 1), a curl_off_t or a pointer of the right kind.
template <class T>
void CurlEasy::setOptImpl(CURLoption option, const char* name, T value)
{
    // Cleared first, so that a failure cannot pick up the detail text of an earlier call.
    m_errorBuffer[0] = '\0';
    const CURLcode code = curl_easy_setopt(m_handle, option, value);
    if (code != CURLE_OK) {
        throwWithErrorBuffer(code, fmt::format("curl_easy_setopt({}) failed", name));
    }
}

// The type behind the pointer must match the kind of info, since libcurl writes through it
// unchecked.
template <class T>
void CurlEasy::getInfoImpl(CURLINFO info, const char* name, T* value)
{
    m_errorBuffer[0] = '\0';
    const CURLcode code = curl_easy_getinfo(m_handle, info, value);
    if (code != CURLE_OK) {
        throwWithErrorBuffer(code, fmt::format("curl_easy_getinfo({}) failed", name));
    }
}

// Defines a setter that refuses a busy handle and then sets one option. The method and option
// names are turned into text for the error messages.
#define ZQ_CURL_EASY_SETTER(method, type, option, convert)                                         \
    void CurlEasy::method(type value)                                                              \
    {                                                                                              \
        checkNoCallbackNoMulti(#method);                                                           \
        setOptImpl(option, #option, convert);                                                      \
    }

// libcurl copies the strings given to these options, so the caller's text may go away after the
// call, and a null pointer clears an option. setSslVerifyHost passes 2L for true, the value that
// makes libcurl compare the host name with the certificate.
ZQ_CURL_EASY_SETTER(setUrl, const char*, CURLOPT_URL, value)
ZQ_CURL_EASY_SETTER(setUserAgent, const char*, CURLOPT_USERAGENT, value)
ZQ_CURL_EASY_SETTER(setProxy, const char*, CURLOPT_PROXY, value)
ZQ_CURL_EASY_SETTER(setNoProxy, const char*, CURLOPT_NOPROXY, value)
ZQ_CURL_EASY_SETTER(setCAInfo, const char*, CURLOPT_CAINFO, value)
ZQ_CURL_EASY_SETTER(setCAPath, const char*, CURLOPT_CAPATH, value)
ZQ_CURL_EASY_SETTER(setProxyCAInfo, const char*, CURLOPT_PROXY_CAINFO, value)
ZQ_CURL_EASY_SETTER(setProxyCAPath, const char*, CURLOPT_PROXY_CAPATH, value)
ZQ_CURL_EASY_SETTER(setSslCipherList, const char*, CURLOPT_SSL_CIPHER_LIST, value)
ZQ_CURL_EASY_SETTER(setRedirProtocolsStr, const char*, CURLOPT_REDIR_PROTOCOLS_STR, value)
ZQ_CURL_EASY_SETTER(setProtocolsStr, const char*, CURLOPT_PROTOCOLS_STR, value)
ZQ_CURL_EASY_SETTER(setVerbose, bool, CURLOPT_VERBOSE, value ? 1L : 0L)
ZQ_CURL_EASY_SETTER(setSslVerifyPeer, bool, CURLOPT_SSL_VERIFYPEER, value ? 1L : 0L)
ZQ_CURL_EASY_SETTER(setSslVerifyHost, bool, CURLOPT_SSL_VERIFYHOST, value ? 2L : 0L)
ZQ_CURL_EASY_SETTER(setFollowLocation, bool, CURLOPT_FOLLOWLOCATION, value ? 1L : 0L)
ZQ_CURL_EASY_SETTER(setPostRedir, long, CURLOPT_POSTREDIR, value)
ZQ_CURL_EASY_SETTER(setProxyAuth, long, CURLOPT_PROXYAUTH, value)

#undef ZQ_CURL_EASY_SETTER

void CurlEasy::setBlob(const char* method, CURLoption option, const char* name, Blob blob,
                       Blob& kept)
{
    checkNoCallbackNoMulti(method);
    if (blob) {
        // Not copied by libcurl: the handle keeps the block alive while it is set.
        curl_blob data{const_cast<char*>(blob->data()), blob->size(), CURL_BLOB_NOCOPY};
        setOptImpl(option, name, &data);
    } else {
        setOptImpl(option, name, static_cast<curl_blob*>(nullptr));
    }
    // The former block is released only now, when libcurl already points at the new one or at
    // none.
    kept = std::move(blob);
}

void CurlEasy::setCAInfoBlob(Blob blob)
{
    setBlob("setCAInfoBlob", CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", std::move(blob),
            m_caInfoBlob);
}

void CurlEasy::setProxyCAInfoBlob(Blob blob)
{
    setBlob("setProxyCAInfoBlob", CURLOPT_PROXY_CAINFO_BLOB, "CURLOPT_PROXY_CAINFO_BLOB",
            std::move(blob), m_proxyCaInfoBlob);
}

void CurlEasy::setHttpHeaders(CurlStringList headers)
{
    checkNoCallbackNoMulti("setHttpHeaders");
    // libcurl keeps the pointer and does not copy the list. The new list is therefore set first
    // and the old one freed by the move below; moving the owner does not change the list's
    // address.
    setOptImpl(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());
    m_headers = std::move(headers);
}

void CurlEasy::setResolve(CurlStringList entries)
{
    checkNoCallbackNoMulti("setResolve");
    setOptImpl(CURLOPT_RESOLVE, "CURLOPT_RESOLVE", entries.get());
    // As with the headers, the list must live as long as the option refers to it.
    m_resolveList = std::move(entries);
}

void CurlEasy::setSslCtxOptions(unsigned long options)
{
    checkNoCallbackNoMulti("setSslCtxOptions");
    // Only stored here; sslCtxTrampoline applies the bits when libcurl sets up a TLS context, so
    // connections already open keep what they have.
    m_sslCtxOptions = options;
}

void CurlEasy::setMethodGet()
{
    checkNoCallbackNoMulti("setMethodGet");
    // A custom method name left from an earlier request would override the GET on the wire.
    // CURLOPT_HTTPGET also undoes the "no body" setting of an earlier HEAD.
    setOptImpl(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", static_cast<const char*>(nullptr));
    setOptImpl(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
}

void CurlEasy::setMethodHead()
{
    checkNoCallbackNoMulti("setMethodHead");
    setOptImpl(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", static_cast<const char*>(nullptr));
    setOptImpl(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    // Has to come last, because setting CURLOPT_HTTPGET switches the "no body" option off again.
    setOptImpl(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
}

// The body is not copied: data must stay valid and unchanged until the transfer has ended. A null
// pointer is accepted only together with size 0.
void CurlEasy::setMethodPostNoCopy(const void* data, std::size_t size)
{
    checkNoCallbackNoMulti("setMethodPostNoCopy");
    // A larger size would turn negative in the cast below, and libcurl reads -1 as "measure the
    // text yourself".
    if (size > uintmax_t{(std::numeric_limits<curl_off_t>::max())}) {
        UTIL_THROW(util::IllegalArgumentException(
            "size <= uintmax_t{(std::numeric_limits<curl_off_t>::max())}"));
    }
    if (size != 0 && data == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("data != nullptr"));
    }
    setOptImpl(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", static_cast<const char*>(nullptr));
    // Clears a "no body" setting left by a HEAD; setting the post fields below then turns the
    // request into a POST.
    setOptImpl(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    // With an explicit size the body may contain zero bytes; otherwise libcurl would take its
    // length up to the first one.
    setOptImpl(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
               static_cast<curl_off_t>(size));
    // libcurl takes a null pointer as "read the body from the read callback" (stdin by
    // default): an empty body points at an empty text instead.
    setOptImpl(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", data != nullptr ? data : "");
}

void CurlEasy::setMethodPutNoCopy(const void* data, std::size_t size)
{
    setMethodPostNoCopy(data, size);
    // Has to follow the POST setup, which clears the custom method. The request is sent like a
    // POST with only the method name replaced.
    setOptImpl(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", "PUT");
}

void CurlEasy::setCustomRequest(const char* method)
{
    checkNoCallbackNoMulti("setCustomRequest");
    // Changes only the method name, not how the body is handled. The setMethod functions reset or
    // replace it, so it has to be called after them.
    setOptImpl(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", method);
}

void CurlEasy::setTimeoutMs(long milliseconds)
{
    checkNoCallbackNoMulti("setTimeoutMs");
    setOptImpl(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", milliseconds);
}

void CurlEasy::setConnectTimeoutMs(long milliseconds)
{
    checkNoCallbackNoMulti("setConnectTimeoutMs");
    setOptImpl(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", milliseconds);
}

// Changes an option of a handle that may be attached to a CurlMulti with its transfer running,
// which the ordinary setters refuse. Only a call from within perform's callbacks is rejected.
void CurlEasy::retuneOption(CURLoption option, const char* method, const char* name, long value)
{
    if (m_inCallback) {
        UTIL_THROW(util::AssertionErrorException(
            fmt::format("calling {} from a callback is not supported", method)));
    }
    // The error buffer is left alone: the running transfer may still write its text there.
    const CURLcode code = curl_easy_setopt(m_handle, option, value);
    if (code != CURLE_OK) {
        throwCurl(CurlException(code, fmt::format("curl_easy_setopt({}) failed", name)),
                  BOOST_CURRENT_LOCATION);
    }
}

void CurlEasy::retuneTimeoutMs(long milliseconds)
{
    retuneOption(CURLOPT_TIMEOUT_MS, "retuneTimeoutMs", "CURLOPT_TIMEOUT_MS", milliseconds);
}

void CurlEasy::retuneConnectTimeoutMs(long milliseconds)
{
    retuneOption(CURLOPT_CONNECTTIMEOUT_MS, "retuneConnectTimeoutMs", "CURLOPT_CONNECTTIMEOUT_MS",
                 milliseconds);
}

void CurlEasy::setDebugCallback(DebugCallback callback)
{
    checkNoCallbackNoMulti("setDebugCallback");
    // The check above also keeps a callback from replacing itself, which would destroy the
    // function object while it is executing.
    m_debugCallback = std::move(callback);
}

void CurlEasy::setHeaderCallback(DataCallback callback)
{
    checkNoCallbackNoMulti("setHeaderCallback");
    m_headerCallback = std::move(callback);
}

void CurlEasy::setWriteCallback(DataCallback callback)
{
    checkNoCallbackNoMulti("setWriteCallback");
    m_writeCallback = std::move(callback);
}

void CurlEasy::setProgressCallback(ProgressCallback callback)
{
    checkNoCallbackNoMulti("setProgressCallback");
    m_progressCallback = std::move(callback);
}

// Sets the server checks and excludes the protocols below TLS 1.2. CA files and directories set
// earlier, for the server and for a proxy, are cleared; setCAInfoBlobs supplies certificates from
// memory.
void CurlEasy::setTlsOptions(bool verifyPeer, bool verifyHost)
{
    setSslVerifyPeer(verifyPeer);
    setSslVerifyHost(verifyHost);
    setSslCipherList("HIGH");
    setSslCtxOptions(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    setCAInfo(nullptr);
    setCAPath(nullptr);
    setProxyCAInfo(nullptr);
    setProxyCAPath(nullptr);
}

// Sets both blobs independently; an empty one clears its option. If the second call throws, the
// first blob stays set.
void CurlEasy::setCAInfoBlobs(Blob caBlob, Blob proxyCaBlob)
{
    setCAInfoBlob(std::move(caBlob));
    setProxyCAInfoBlob(std::move(proxyCaBlob));
}

// Takes effect only with setVerbose(true), as libcurl does not call the debug function otherwise.
// The callback keeps the log pointer, so the log must outlive it or its replacement.
void CurlEasy::setLoggingDebugCallback(util::Log* log)
{
    const auto address = reinterpret_cast<std::uintptr_t>(m_handle);
    // Folds the handle's address into 32 bits to tell the handles' lines apart: 0x00007f1200001000
    // gives 0x7f12 xor 0x1000, logged as 00006f12. Widening to 64 bits first keeps the shift valid
    // where pointers have 32 bits.
    const auto tag = static_cast<std::uint32_t>((static_cast<std::uint64_t>(address) >> 32) ^
                                                (address & 0xffffffffu));
    setDebugCallback([log, tag](curl_infotype type, const char* data, std::size_t size) {
        const char* marker = nullptr;
        std::string text;
        switch (type) {
        case CURLINFO_TEXT:
            marker = " ";
            break;
        case CURLINFO_HEADER_IN:
            marker = " < ";
            break;
        case CURLINFO_HEADER_OUT:
            marker = " > ";
            break;
        // Bodies and raw TLS data are not logged.
        default:
            return;
        }
        // Asked for each line, before the costly redaction, so a level changed during a transfer
        // takes effect at once.
        if (!util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
            return;
        }
        const std::string_view raw(data, size);
        // Headers carry credentials (Authorization, security tokens, cookies), libcurl's own
        // texts URLs with user information and, under HTTP/2, each request header.
        text = type == CURLINFO_TEXT ? util::http::redactTraceText(raw)
                                     : util::http::redactSecretHeaders(raw);
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "[cURL/{:08x}]{}{}", tag, marker,
                                util::trim(text, " \t\n\r\f\v"));
    });
}

// T must be the exact type libcurl stores for this info. The value starts as zero or null, so it
// is defined even where libcurl has nothing to report.
template <class T>
T CurlEasy::getInfo(const char* method, CURLINFO info, const char* name)
{
    checkNoCallbackNoMulti(method);
    T value{};
    getInfoImpl(info, name, &value);
    return value;
}

long CurlEasy::getResponseCode()
{
    // Stays 0 when no response has arrived, for example after a failed connection.
    return getInfo<long>("getResponseCode", CURLINFO_RESPONSE_CODE, "CURLINFO_RESPONSE_CODE");
}

std::string CurlEasy::getEffectiveUrl()
{
    const char* url =
        getInfo<char*>("getEffectiveUrl", CURLINFO_EFFECTIVE_URL, "CURLINFO_EFFECTIVE_URL");
    // The pointer belongs to the handle and may become invalid with its next use, so the text is
    // copied.
    return url != nullptr ? url : "";
}

double CurlEasy::getTotalTime()
{
    return getInfo<double>("getTotalTime", CURLINFO_TOTAL_TIME, "CURLINFO_TOTAL_TIME");
}

double CurlEasy::getConnectTime()
{
    return getInfo<double>("getConnectTime", CURLINFO_CONNECT_TIME, "CURLINFO_CONNECT_TIME");
}

curl_off_t CurlEasy::getSizeUpload()
{
    return getInfo<curl_off_t>("getSizeUpload", CURLINFO_SIZE_UPLOAD_T, "CURLINFO_SIZE_UPLOAD_T");
}

curl_off_t CurlEasy::getSizeDownload()
{
    return getInfo<curl_off_t>("getSizeDownload", CURLINFO_SIZE_DOWNLOAD_T,
                               "CURLINFO_SIZE_DOWNLOAD_T");
}

// Resets what the previous transfer left behind. Until finishTransfer or detachFromMulti stores an
// outcome the result reads as CURLE_FAILED_INIT, so a transfer that never ran does not look
// successful.
void CurlEasy::startTransfer()
{
    m_errorBuffer[0] = '\0';
    m_errorMessage.clear();
    m_pendingException = nullptr;
    m_result = CURLE_FAILED_INIT;
    m_running = true;
}

void CurlEasy::finishTransfer(CURLcode code)
{
    m_result = code;
    m_running = false;
    // Taken over now, because the next option or info call empties the buffer.
    m_errorMessage = scrubCurlErrorText(code, m_errorBuffer);
}

void CurlEasy::detachFromMulti(CURLcode code)
{
    // Only an unfinished transfer gets the given code. One that ended with CURLE_OK keeps it when
    // it is removed later, while one removed halfway reads as aborted.
    if (m_running) {
        m_result = code;
        m_running = false;
    }
    m_multi = nullptr;
}

// Runs the transfer to its end in the calling thread. If a callback threw, the closing getResult
// rethrows that exception instead of returning the code.
CURLcode CurlEasy::perform()
{
    checkNoCallbackNoMulti("perform");
    startTransfer();
    const SigpipeBlock block;
    CURLcode code;
    {
        // Covers the whole transfer, so a setter called from one of its callbacks fails with an
        // assertion error instead of changing a handle in use.
        const FlagScope inCallback(m_inCallback);
        code = performInOwnMulti();
    }
    finishTransfer(code);
    return getResult();
}

CURLcode CurlEasy::performInOwnMulti()
{
    // curl_easy_perform would be one step from start to end, outside the perform passes: a
    // fork meanwhile could catch its failure text being translated (see CurlPerformPass).
    // A failure of the multi handle itself is answered as a code, as curl_easy_perform does.
    try {
        // Created at the first transfer and kept, since the multi handle owns the connection
        // cache: later transfers can reuse open connections.
        if (!m_ownMulti) {
            m_ownMulti =
                std::make_unique<util::http::CurlMulti>(util::http::CurlMulti::BaseCtorTag{});
        }
        m_ownMulti->add(m_handle);
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    } catch (const util::BaseException&) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    try {
        // Repeats until the multi handle reports that nothing is left to do; result receives the
        // transfer's code.
        while (m_ownMulti->perform(1000, result)) {
        }
    } catch (const util::BaseException&) {
        result = CURLE_FAILED_INIT;
    }
    try {
        // Done after a failure as well, so that the handle is free for the next add.
        m_ownMulti->remove(m_handle);
    } catch (const util::BaseException&) {
        // As curl_easy_perform's own clean-up: the transfer's code stands.
    }
    return result;
}

CURLcode CurlEasy::getResult()
{
    // The check matters only while a transfer is running. A finished one can be read while still
    // attached, which lets a completion callback ask for the result.
    if (m_running) {
        checkNoCallbackNoMulti("getResult");
    }
    if (m_pendingException) {
        // The exception is kept until the next startTransfer, so each further call throws it
        // again.
        std::rethrow_exception(m_pendingException);
    }
    return m_result;
}

void CurlEasy::keepException()
{
    // The first exception is the cause; later ones may only follow from the transfer being
    // stopped. Has to be called from within a catch block.
    if (!m_pendingException) {
        m_pendingException = std::current_exception();
    }
}

int CurlEasy::debugTrampoline(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto* easy = static_cast<CurlEasy*>(user);
    if (easy == nullptr || !easy->m_debugCallback) {
        return 0;
    }
    try {
        easy->m_debugCallback(type, data, size);
    } catch (...) {
        // A trace that cannot be written must not end the transfer.
    }
    return 0;
}

// Hands a block to a callback and translates its answer: anything but the full byte count tells
// libcurl to stop with a write error. Exceptions are stored, as they must not travel through
// libcurl's C code.
std::size_t CurlEasy::deliver(const DataCallback& callback, char* data, std::size_t bytes)
{
    if (!callback) {
        // Without a callback the data counts as taken and is dropped, so the transfer goes on.
        return bytes;
    }
    try {
        return callback(std::string_view(data, bytes)) ? bytes : 0;
    } catch (...) {
        keepException();
        return 0;
    }
}

std::size_t CurlEasy::headerTrampoline(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* easy = static_cast<CurlEasy*>(user);
    return easy == nullptr ? 0 : easy->deliver(easy->m_headerCallback, data, size * count);
}

std::size_t CurlEasy::writeTrampoline(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* easy = static_cast<CurlEasy*>(user);
    return easy == nullptr ? 0 : easy->deliver(easy->m_writeCallback, data, size * count);
}

int CurlEasy::progressTrampoline(void* user, curl_off_t downloadTotal, curl_off_t downloadNow,
                                 curl_off_t uploadTotal, curl_off_t uploadNow)
{
    auto* easy = static_cast<CurlEasy*>(user);
    if (easy == nullptr) {
        return 1;
    }
    if (!easy->m_progressCallback) {
        return 0;
    }
    try {
        // The callback answers true to go on, while libcurl expects 0 for that; any 1 returned
        // here ends the transfer as aborted by callback.
        return easy->m_progressCallback(downloadTotal, downloadNow, uploadTotal, uploadNow) ? 0 : 1;
    } catch (...) {
        easy->keepException();
        return 1;
    }
}

CURLcode CurlEasy::sslCtxTrampoline(CURL*, void* sslContext, void* user)
{
    auto* easy = static_cast<CurlEasy*>(user);
    if (easy == nullptr) {
        return CURLE_FAILED_INIT;
    }
    // SSL_CTX_set_options only adds bits, so options already set in the context by libcurl stay
    // set. Zero means there is nothing to add.
    if (easy->m_sslCtxOptions != 0) {
        SSL_CTX_set_options(static_cast<SSL_CTX*>(sslContext), easy->m_sslCtxOptions);
    }
    return CURLE_OK;
}

// ---------------------------------------------------------------------------------------------
// CurlMulti

CurlMulti::CurlMulti(BaseCtorTag)
{
    m_handle = curl_multi_init();
    if (m_handle == nullptr) {
        throwCurl(CurlmException(CURLM_OUT_OF_MEMORY, "curl_multi_init failed"),
                  BOOST_CURRENT_LOCATION);
    }
    try {
        setOptImpl(CURLMOPT_MAXCONNECTS, "CURLMOPT_MAXCONNECTS", -1L);
    } catch (...) {
        // As in CurlEasy, a throwing constructor has to free the handle itself.
        curl_multi_cleanup(m_handle);
        throw;
    }
}

CurlMulti::~CurlMulti()
{
    {
        const SigpipeBlock block;
        curl_multi_cleanup(m_handle);
    }
    // Only after the cleanup are the easy handles released: m_entries keeps them alive while
    // libcurl may still touch them. Transfers that had not finished read as aborted.
    for (auto& [handle, easy] : m_entries) {
        easy->detachFromMulti(CURLE_ABORTED_BY_CALLBACK);
    }
}

// Refuses calls made while libcurl is on the stack, where changing the multi handle is not
// allowed. Completion callbacks run outside that range, so they may add and remove handles.
void CurlMulti::checkNoCurlCallback(const char* name) const
{
    if (m_inCurlCallback) {
        UTIL_THROW(util::AssertionErrorException(
            fmt::format("calling {} from a curl callback is not supported", name)));
    }
}

// Protects perform, reset and setCompletionCallback, which would re-enter the message loop or
// destroy the callback that is executing.
void CurlMulti::checkNoCompletionCallback(const char* name) const
{
    if (m_inCompletionCallback) {
        UTIL_THROW(util::AssertionErrorException(
            fmt::format("calling {} from a completion callback is not supported", name)));
    }
}

template <class T>
void CurlMulti::setOptImpl(CURLMoption option, const char* name, T value)
{
    const CURLMcode code = curl_multi_setopt(m_handle, option, value);
    if (code != CURLM_OK) {
        throwCurl(CurlmException(code, fmt::format("curl_multi_setopt({}) failed", name)),
                  BOOST_CURRENT_LOCATION);
    }
}

void CurlMulti::add(const std::shared_ptr<CurlEasy>& easy)
{
    if (!easy) {
        UTIL_THROW(util::IllegalArgumentException("easy != nullptr"));
    }
    checkNoCurlCallback("add");
    // A handle stays attached after its transfer has finished; to run it again it has to be
    // removed first.
    if (easy->m_multi == this) {
        UTIL_THROW(util::AssertionErrorException("CurlEasy was already added to this CurlMulti"));
    }
    if (easy->m_multi != nullptr) {
        UTIL_THROW(
            util::AssertionErrorException("CurlEasy was already added to another CurlMulti"));
    }
    if (easy->m_inCallback) {
        UTIL_THROW(
            util::AssertionErrorException("cannot add CurlEasy to CurlMulti from a callback"));
    }
    if (m_entries.capacity() < 10) {
        m_entries.reserve(10);
    }
    easy->startTransfer();
    try {
        easy->m_multi = this;
        // Done before libcurl learns of the handle: if this allocation fails, the rollback below
        // needs no curl_multi_remove_handle.
        m_entries.emplace_back(easy->m_handle, easy);
        CURLMcode code;
        {
            const FlagScope inCurl(m_inCurlCallback);
            code = curl_multi_add_handle(m_handle, easy->m_handle);
        }
        if (code != CURLM_OK) {
            throwCurl(CurlmException(code, "curl_multi_add_handle failed"), BOOST_CURRENT_LOCATION);
        }
    } catch (...) {
        // Undoes both steps, so that a failed add leaves the handle usable and no entry behind.
        easy->detachFromMulti(CURLE_OUT_OF_MEMORY);
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&](const auto& entry) { return entry.second == easy; });
        if (found != m_entries.end()) {
            m_entries.erase(found);
        }
        throw;
    }
    // Makes the next perform skip its wait, so the new transfer starts at once.
    m_added = true;
}

void CurlMulti::removeEntry(std::size_t index)
{
    // A copy, because the entry is overwritten below and might hold the last reference.
    const std::shared_ptr<CurlEasy> easy = m_entries[index].second;
    CURLMcode code;
    {
        const FlagScope inCurl(m_inCurlCallback);
        const SigpipeBlock block;
        code = curl_multi_remove_handle(m_handle, easy->m_handle);
    }
    // On failure the entry and the attachment stay as they are, in step with libcurl's view of the
    // handle.
    if (code != CURLM_OK) {
        throwCurl(CurlmException(code, "unexpected curl_multi_remove_handle failure"),
                  BOOST_CURRENT_LOCATION);
    }
    easy->detachFromMulti(CURLE_ABORTED_BY_CALLBACK);
    // The last entry fills the gap, which saves shifting but changes the order: removing A from A,
    // B, C leaves C, B.
    m_entries[index] = std::move(m_entries.back());
    m_entries.pop_back();
    m_removed = true;
}

void CurlMulti::remove(const std::shared_ptr<CurlEasy>& easy)
{
    if (!easy) {
        UTIL_THROW(util::IllegalArgumentException("easy != nullptr"));
    }
    checkNoCurlCallback("remove");
    if (easy->m_inCallback) {
        UTIL_THROW(
            util::AssertionErrorException("cannot remove CurlEasy from CurlMulti from a callback"));
    }
    // Removing a handle that is not attached here does nothing, so a second removal is harmless.
    if (easy->m_multi != this) {
        return;
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].second == easy) {
            removeEntry(i);
            return;
        }
    }
}

void CurlMulti::removeAll()
{
    checkNoCurlCallback("removeAll");
    while (!m_entries.empty()) {
        // Takes the last entry each time, so no other entry has to move.
        removeEntry(m_entries.size() - 1);
    }
}

bool CurlMulti::contains(const std::shared_ptr<CurlEasy>& easy) const
{
    if (!easy) {
        UTIL_THROW(util::IllegalArgumentException("easy != nullptr"));
    }
    // Needs no search, as add and removeEntry keep m_multi in step with the entries.
    return easy->m_multi == this;
}

// Does one round: wait for activity, let libcurl work, then report finished transfers. Returns
// true while another call is needed. Finished handles stay attached until someone removes them.
bool CurlMulti::perform(std::chrono::milliseconds timeout)
{
    checkNoCurlCallback("perform");
    checkNoCompletionCallback("perform");
    int running = 0;
    {
        const FlagScope inCurl(m_inCurlCallback);
        const SigpipeBlock block;
        // After an add or a removal there may be work without any socket activity, so waiting
        // first would only delay it.
        if (!m_added && !m_removed) {
            // Brings the timeout into the range of int: -5 ms becomes 0, which polls without
            // waiting, and very long waits become the largest int.
            const auto wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                timeout.count(), 0, std::numeric_limits<int>::max()));
            const CURLMcode code = curl_multi_poll(m_handle, nullptr, 0, wait, nullptr);
            if (code != CURLM_OK) {
                throwCurl(CurlmException(code, "curl_multi_poll failed"), BOOST_CURRENT_LOCATION);
            }
        }
        const std::optional<CURLMcode> code = util::http::performInPass(m_handle, running);
        if (!code.has_value()) {
            // A fork is prepared: the transfers go on at the next call.
            return !m_entries.empty();
        }
        if (*code != CURLM_OK) {
            throwCurl(CurlmException(*code, "curl_multi_perform failed"), BOOST_CURRENT_LOCATION);
        }
    }
    // Cleared before the completion callbacks run, so that a handle added by one of them is
    // noticed in the return value. The early return above keeps both flags, so the next call does
    // not wait.
    m_added = false;
    m_removed = false;

    for (;;) {
        CURLMsg* message = nullptr;
        {
            const FlagScope inCurl(m_inCurlCallback);
            int left = 0;
            message = curl_multi_info_read(m_handle, &left);
        }
        if (message == nullptr) {
            break;
        }
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Copied out at once: the message belongs to libcurl and becomes invalid when the callback
        // removes the handle.
        const CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        const FlagScope inCompletion(m_inCompletionCallback);
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&](const auto& entry) { return entry.first == handle; });
        if (found == m_entries.end()) {
            continue;
        }
        // Keeps the handle alive and reachable while the callback may remove it and thereby
        // rearrange m_entries.
        std::shared_ptr<CurlEasy> easy = found->second;
        // Comes before the callback, which can then read the final result and error text.
        easy->finishTransfer(result);
        if (m_completionCallback) {
            m_completionCallback(easy);
        }
    }
    if (m_entries.empty()) {
        return false;
    }
    // If the last transfer ends and its callback adds a new one, running is still 0, but m_added
    // is true and the caller goes on.
    return running > 0 || m_added;
}

void CurlMulti::setCompletionCallback(CompletionCallback callback)
{
    checkNoCurlCallback("setCompletionCallback");
    checkNoCompletionCallback("setCompletionCallback");
    m_completionCallback = std::move(callback);
}

void CurlMulti::reset()
{
    checkNoCurlCallback("reset");
    checkNoCompletionCallback("reset");
    // Dropped first, together with whatever it captured; then the handles are released and the
    // connection limit returns to the constructor's value.
    m_completionCallback = nullptr;
    removeAll();
    setOptImpl(CURLMOPT_MAXCONNECTS, "CURLMOPT_MAXCONNECTS", -1L);
}

void CurlMulti::setMaxConnects(long count)
{
    checkNoCurlCallback("setMaxConnects");
    setOptImpl(CURLMOPT_MAXCONNECTS, "CURLMOPT_MAXCONNECTS", count);
}

// Ends a wait in perform early and may be called from another thread. For that reason it checks
// none of the flags, which are not synchronised.
CURLMcode CurlMulti::wakeup() noexcept
{
    return curl_multi_wakeup(m_handle);
}

} // namespace communication::detail
