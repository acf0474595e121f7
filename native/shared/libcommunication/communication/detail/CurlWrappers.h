#pragma once

// Owners of libcurl's easy, multi and share handles. Every libcurl failure becomes an
// exception of the CurlException family; every buffer libcurl only points to is kept alive
// here; user callbacks run behind trampolines that catch what they throw; a handle refuses
// to be changed from inside its own callbacks or while a multi handle drives it; SIGPIPE is
// blocked around every call that touches a socket; and libcurl's detail texts are scrubbed
// of credentials before anybody reads them. The wrappers hold no configuration of their own.

#include <communication/detail/CurlException.h>

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
class Log;
namespace http {
class CurlMulti;
} // namespace http
} // namespace util

namespace communication::detail {

class CurlMulti;

struct CurlStringListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

/// A finished string list, shared by whoever keeps libcurl pointing at it.
using CurlStringList = std::shared_ptr<curl_slist>;

/// Builds the string lists libcurl takes for headers and resolve entries.
class CurlStringListBuilder {
public:
    CurlStringListBuilder() = default;
    CurlStringListBuilder(const CurlStringListBuilder&) = delete;
    CurlStringListBuilder& operator=(const CurlStringListBuilder&) = delete;
    ~CurlStringListBuilder();

    /// Throws util::IllegalArgumentException for null, std::bad_alloc when libcurl cannot copy.
    CurlStringListBuilder& append(const char* str);
    /// Hands the list over; the builder is empty afterwards.
    CurlStringList build();

private:
    curl_slist* m_head = nullptr;
};

/// A DNS cache and TLS session cache shared by easy handles, which may run on different
/// threads: libcurl takes one mutex per kind of shared data.
class CurlShare {
    struct BaseCtorTag {
        explicit BaseCtorTag() = default;
    };

public:
    /// Throws CurlShException when libcurl cannot make or set up the handle.
    static std::shared_ptr<CurlShare> create();

    explicit CurlShare(BaseCtorTag);
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;
    ~CurlShare();

    CURLSH* get() const noexcept { return m_handle; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock(CURL*, curl_lock_data data, void* user);

    CURLSH* m_handle = nullptr;
    // One per lock-data kind, CURL_LOCK_DATA_NONE to CURL_LOCK_DATA_HSTS.
    std::array<std::mutex, 8> m_mutexes;
};

/// One transfer handle. Used by one thread at a time; while a CurlMulti holds it, it belongs to
/// the multi's thread and refuses every change.
class CurlEasy {
    struct BaseCtorTag {
        explicit BaseCtorTag() = default;
    };

public:
    using DebugCallback = std::function<void(curl_infotype, const char* data, std::size_t size)>;
    /// One received header line or body chunk; false aborts the transfer.
    using DataCallback = std::function<bool(std::string_view)>;
    /// Download total and now, upload total and now; false aborts the transfer.
    using ProgressCallback = std::function<bool(curl_off_t, curl_off_t, curl_off_t, curl_off_t)>;
    /// A byte block libcurl points to (CA bundles), kept alive while it is set.
    using Blob = std::shared_ptr<const std::string>;

    /// A new handle with the wrappers' options set; attached to the share when one is given.
    /// Throws CurlException.
    static std::shared_ptr<CurlEasy> create(const std::shared_ptr<CurlShare>& share);

    CurlEasy(const std::shared_ptr<CurlShare>& share, BaseCtorTag);
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy();

    // Options. Each throws util::AssertionErrorException from inside a callback of this
    // handle's transfer or while a multi holds the handle, and CurlException when libcurl
    // refuses the value.
    void setUrl(const char* url);
    void setUserAgent(const char* userAgent);
    void setProxy(const char* proxy);
    void setNoProxy(const char* noProxy);
    void setCAInfo(const char* path);
    void setCAPath(const char* path);
    void setProxyCAInfo(const char* path);
    void setProxyCAPath(const char* path);
    /// The bundle is not copied: the handle keeps it alive while it is set. Empty clears it.
    void setCAInfoBlob(Blob blob);
    void setProxyCAInfoBlob(Blob blob);
    void setSslCipherList(const char* ciphers);
    void setRedirProtocolsStr(const char* protocols);
    /// The schemes the handle may speak at all ("http,https").
    void setProtocolsStr(const char* protocols);
    void setHttpHeaders(CurlStringList headers);
    void setResolve(CurlStringList entries);
    void setVerbose(bool verbose);
    void setSslVerifyPeer(bool verify);
    void setSslVerifyHost(bool verify);
    void setFollowLocation(bool follow);
    void setPostRedir(long mask);
    void setProxyAuth(long mask);
    /// OpenSSL option bits applied to every new TLS context; 0 applies none.
    void setSslCtxOptions(unsigned long options);
    void setMethodGet();
    void setMethodHead();
    /// The caller keeps the bytes alive until the transfer ends. Null data is accepted only
    /// with size 0 (util::IllegalArgumentException otherwise).
    void setMethodPostNoCopy(const void* data, std::size_t size);
    void setMethodPutNoCopy(const void* data, std::size_t size);
    void setCustomRequest(const char* method);
    void setTimeoutMs(long milliseconds);
    void setConnectTimeoutMs(long milliseconds);
    /// Changes the time-outs of a transfer that a multi handle is driving; called by the thread
    /// that drives it, between its performs (not from a callback). libcurl measures the new
    /// values from the transfer's start.
    void retuneTimeoutMs(long milliseconds);
    void retuneConnectTimeoutMs(long milliseconds);
    void setDebugCallback(DebugCallback callback);
    void setHeaderCallback(DataCallback callback);
    void setWriteCallback(DataCallback callback);
    void setProgressCallback(ProgressCallback callback);
    /// Verification as given, strong ciphers, no SSLv3/TLS 1.0/TLS 1.1, and no CA files or
    /// paths: only CA blobs (or libcurl's defaults) remain.
    void setTlsOptions(bool verifyPeer, bool verifyHost);
    void setCAInfoBlobs(Blob caBlob, Blob proxyCaBlob);
    /// Writes libcurl's trace into the log at debug level: text lines with URL credentials and
    /// query values hidden, header lines through the secret-header redaction; never bodies.
    void setLoggingDebugCallback(util::Log* log);

    // Information about the last transfer; the same checks as the options.
    long getResponseCode();
    std::string getEffectiveUrl();
    double getTotalTime();
    double getConnectTime();
    curl_off_t getSizeUpload();
    curl_off_t getSizeDownload();

    /// Runs one transfer; returns its code, or rethrows the first exception a header, write
    /// or progress callback threw. Driven step by step through a multi handle of its own (kept,
    /// with its connections, for the next transfer), so that a fork waits only for the step
    /// under way.
    CURLcode perform();
    /// The last transfer's code (CURLE_ABORTED_BY_CALLBACK before any), or the exception a
    /// callback threw. While a transfer runs, the checks of the options apply.
    CURLcode getResult();
    /// libcurl's detail text of the last transfer, scrubbed; empty when there was none.
    std::string getErrorMessage() const { return m_errorMessage; }
    bool isRunning() const noexcept { return m_running; }
    long getTag() const noexcept { return m_tag; }
    void setTag(long tag) noexcept { m_tag = tag; }

    CURL* get() const noexcept { return m_handle; }

private:
    friend class CurlMulti;

    void checkNoCallbackNoMulti(const char* name) const;
    void retuneOption(CURLoption option, const char* method, const char* name, long value);
    template <class T>
    void setOptImpl(CURLoption option, const char* name, T value);
    template <class T>
    void getInfoImpl(CURLINFO info, const char* name, T* value);
    template <class T>
    T getInfo(const char* method, CURLINFO info, const char* name);
    void setBlob(const char* method, CURLoption option, const char* name, Blob blob, Blob& kept);
    [[noreturn]] void throwWithErrorBuffer(CURLcode code, std::string text) const;
    void startTransfer();
    void finishTransfer(CURLcode code);
    void detachFromMulti(CURLcode code);
    CURLcode performInOwnMulti();

    static int debugTrampoline(CURL*, curl_infotype type, char* data, std::size_t size, void* user);
    static std::size_t headerTrampoline(char* data, std::size_t size, std::size_t count,
                                        void* user);
    static std::size_t writeTrampoline(char* data, std::size_t size, std::size_t count, void* user);
    static int progressTrampoline(void* user, curl_off_t downloadTotal, curl_off_t downloadNow,
                                  curl_off_t uploadTotal, curl_off_t uploadNow);
    static CURLcode sslCtxTrampoline(CURL*, void* sslContext, void* user);
    std::size_t deliver(const DataCallback& callback, char* data, std::size_t bytes);
    void keepException();

    std::shared_ptr<CurlShare> m_share;
    CURL* m_handle = nullptr;
    CurlMulti* m_multi = nullptr;
    // perform()'s own multi handle, made at the first transfer.
    std::unique_ptr<util::http::CurlMulti> m_ownMulti;
    bool m_inCallback = false;
    bool m_running = false;
    CURLcode m_result = CURLE_ABORTED_BY_CALLBACK;
    CurlStringList m_headers;
    CurlStringList m_resolveList;
    unsigned long m_sslCtxOptions = 0;
    Blob m_caInfoBlob;
    Blob m_proxyCaInfoBlob;
    DebugCallback m_debugCallback;
    DataCallback m_headerCallback;
    DataCallback m_writeCallback;
    ProgressCallback m_progressCallback;
    std::exception_ptr m_pendingException;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    std::string m_errorMessage;
    long m_tag = 0;
};

/// A set of transfers driven together by one thread. Holds a strong reference to every
/// attached easy handle. Only wakeup may be called from another thread.
class CurlMulti {
public:
    struct BaseCtorTag {
        explicit BaseCtorTag() = default;
    };
    /// Called from perform for each finished transfer; may add and remove handles.
    using CompletionCallback = std::function<void(std::shared_ptr<CurlEasy>)>;

    /// Throws CurlmException when libcurl cannot make the handle.
    explicit CurlMulti(BaseCtorTag);
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    ~CurlMulti();

    void add(const std::shared_ptr<CurlEasy>& easy);
    /// A handle not attached here is ignored; a running one ends with CURLE_ABORTED_BY_CALLBACK.
    void remove(const std::shared_ptr<CurlEasy>& easy);
    void removeAll();
    bool contains(const std::shared_ptr<CurlEasy>& easy) const;
    /// Waits up to the timeout for activity (not right after an add or remove), advances the
    /// transfers and reports the finished ones to the completion callback. False when no
    /// handle is attached; else whether transfers still run or a callback added a handle.
    bool perform(std::chrono::milliseconds timeout);
    void setCompletionCallback(CompletionCallback callback);
    void reset();
    void setMaxConnects(long count);
    bool empty() const noexcept { return m_entries.empty(); }
    /// Interrupts a wait in perform; callable from any thread. Returns libcurl's code.
    CURLMcode wakeup() noexcept;

private:
    void checkNoCurlCallback(const char* name) const;
    void checkNoCompletionCallback(const char* name) const;
    template <class T>
    void setOptImpl(CURLMoption option, const char* name, T value);
    void removeEntry(std::size_t index);

    CURLM* m_handle = nullptr;
    CompletionCallback m_completionCallback;
    bool m_inCurlCallback = false;
    bool m_inCompletionCallback = false;
    bool m_added = false;
    bool m_removed = false;
    std::vector<std::pair<CURL*, std::shared_ptr<CurlEasy>>> m_entries;
};

/// libcurl's detail text after a failure with the code, with the part that can hold a proxy or
/// host string (codes 5, 7 and 49) cleared of user information, then every URL in it cleared of
/// user information and query values. At most CURL_ERROR_SIZE - 1 characters.
std::string scrubCurlErrorText(CURLcode code, std::string_view errorBuffer);

/// A write callback that appends each chunk of an answer to text, for answers from services
/// outside the agent: it ends the transfer (libcurl then fails it with its write error) and
/// empties the text, giving its memory back, when the text would pass maxBytes; the text's
/// allocation never passes maxBytes either. A
/// failed append ends it too, with an info line "{who} failed to append response data".
CurlEasy::DataCallback boundedTextSink(std::string& text, std::size_t maxBytes, util::Log* log,
                                       const char* who);

} // namespace communication::detail
