#pragma once

// The project's HTTP test peer: a monitoring server stand-in on 127.0.0.1 (port 0 unless told
// otherwise) that speaks HTTP/1.1 (keep-alive, "Expect: 100-continue", chunked bodies),
// cleartext HTTP/2 with prior knowledge, and over TLS HTTP/2 or HTTP/1.1 as chosen by ALPN.
// It records every request, decodes compressed bodies and the dispatching envelope with the
// project's generated message code, and answers each request by a script: per route, per
// request in order, with faults on demand. One thread accepts, one thread serves each
// connection; every wait is bounded and watches the stop flag, so the server ends by itself.

#include "TestCertificates.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The routes a server answers without a script. The communication path answers a POST with
/// the envelope of answers and anything else, the agent's HEAD availability check included,
/// with an empty 200.
inline constexpr const char* COMMUNICATION_PATH = "/communication";
inline constexpr const char* SPAN_EXPORT_PATH = "/spanexport";
/// Where an agent in span mode posts its spans below a base URL of the server's root.
inline constexpr const char* AGENT_SPANS_PATH = "/brev/v1/spans";

/// One message of a received or written dispatching envelope.
struct EnvelopeMessage {
    int sender = 5;
    int target = 5;
    int mepType = 1;
    std::optional<std::uint32_t> messageId;
    int contentType = 0;
    std::int64_t senderId64 = 0;
    /// The 32-bit sender id; written and read when present.
    std::optional<std::int32_t> senderId;
    std::string content;
    /// Written by packEnvelopes when not 0 (a scripted answer's priority).
    int priority = 0;
    /// protocols.dispatching.ERROR_CODE; written and read when present.
    std::optional<std::int32_t> errorCode;
    std::optional<std::int32_t> targetId;
    /// The 64-bit target id (an agent's id); written and read when present.
    std::optional<std::int64_t> targetId64;
    std::optional<std::int64_t> timestamp;
    std::size_t attributeCount = 0;
};

/// One tenant envelope of an envelope container.
struct Envelope {
    std::string tenantUUID;
    std::string tenantToken;
    std::vector<EnvelopeMessage> messages;
};

/// Everything the server saw of one request.
struct RecordedRequest {
    /// "HTTP/1.1" or "HTTP/2".
    std::string protocol;
    /// 1 for the first accepted connection, counting up.
    int connection = 0;
    bool tls = false;
    /// Whether the TLS handshake of the connection resumed an earlier session.
    bool tlsResumed = false;
    std::string method;
    /// The request target as sent (path and query).
    std::string target;
    /// The target without its query.
    std::string path;
    /// In received order; HTTP/2 pseudo-headers included.
    Headers headers;
    /// HTTP/1.1: the request line and the header lines as received ("\r\n" kept).
    std::string rawHead;
    bool expectedContinue = false;
    bool chunked = false;
    /// The body as received, and after its Content-Encoding (zstd or raw snappy).
    std::string body;
    std::string decodedBody;
    /// Set when the body could not be decoded (unknown encoding, broken data).
    std::string decodeError;
    /// The dispatching envelope container in the decoded body, when there was one.
    std::optional<std::vector<Envelope>> envelopes;

    /// The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Encoding { NONE, ZSTD, SNAPPY };

enum class Fault {
    NONE,
    /// Waits `delay` before anything is sent.
    DELAY_BEFORE_HEADERS,
    /// Sends the head and half of the body, waits `delay`, sends the rest.
    DELAY_IN_BODY,
    /// Sends bytes that are no HTTP and closes.
    GARBAGE,
    /// Sends the compressed body (zstd or snappy as `encoding` says, snappy when none) with a
    /// decompressed size in its header that is larger than the data.
    LYING_COMPRESSED_SIZE,
    /// Closes the connection without answering.
    CLOSE_WITHOUT_ANSWER,
    /// Sends the head and half of the body, then resets the connection (HTTP/2: the stream).
    RESET_IN_BODY,
    /// Reads the request and never answers; the connection stays open until the client leaves
    /// or the server stops.
    NEVER_ANSWER,
    /// Sends the head and then a body without end (HTTP/1.1: chunked; h2: DATA frames without
    /// an end of stream), filler bytes until the client leaves or the server stops.
    ENDLESS_BODY,
};

/// A server-to-agent request placed in an answer envelope.
struct ServerRequest {
    std::uint32_t messageId = 0;
    int contentType = 0;
    std::string content;
};

/// What the server sends back.
struct Reply {
    int status = 200;
    /// Empty: the standard reason of the status.
    std::string reason;
    Headers headers;
    std::string body;
    /// Compresses the body and names it in Content-Encoding.
    Encoding encoding = Encoding::NONE;
    Fault fault = Fault::NONE;
    std::chrono::milliseconds delay{0};
    /// Above zero: the body goes one byte at a time with this pause before each byte.
    std::chrono::milliseconds trickle{0};
    /// With trickle: the HTTP/1.1 head goes byte by byte as well.
    bool trickleHead = false;
    /// HTTP/1.1: closes the connection after the answer.
    bool close = false;

    static Reply withStatus(int status, std::string reason = {});
    static Reply text(std::string body, std::string contentType = "text/plain");
    static Reply redirect(std::string location, int status = 302);
    static Reply withFault(Fault fault, std::chrono::milliseconds delay = {});
    /// An envelope that answers every REQUEST message of the request by its message id
    /// (mepType RESPONSE, same content type, the given content); an empty body when the
    /// request holds no REQUEST.
    static Reply answers(const RecordedRequest& request, const std::string& content = {});
    /// The same, with the content the function gives for the request's content type; a request
    /// it gives nothing for stays unanswered.
    static Reply answersWith(const RecordedRequest& request,
                             const std::function<std::optional<std::string>(int)>& contentFor);
    /// An envelope holding the server's own requests to the agent.
    static Reply serverRequests(const std::vector<ServerRequest>& requests);
    /// A valid compressed answer (zstd, else snappy) that expands to size zero bytes, named in
    /// its Content-Encoding; its wire size is a small part of size (a twentieth for snappy).
    static Reply inflating(Encoding encoding, std::uint64_t size);
};

/// What a cluster answers to an agent's request of the content type: the initial setup, cluster
/// time and cluster runtime info (one server entity, cluster id 5, this machine's clock), without
/// which an agent's tracing core opens no path; empty content for every other type.
std::optional<std::string> clusterAnswer(int contentType);
/// The same, with a configuration answer in the initial setup: the runtime configuration text
/// (revision 1; the structured configuration's hive reads it) and the agent monitoring mode FULL
/// (every capability the agent supports).
std::optional<std::string>
clusterAnswerWithRuntimeConfiguration(int contentType, const std::string& runtimeConfigurationJson);
/// The same at the revision, and the configuration is also the answer to every periodic
/// configuration request: a change of text and revision reaches running agents.
std::optional<std::string>
clusterAnswerWithRuntimeConfiguration(int contentType, const std::string& runtimeConfigurationJson,
                                      std::int64_t revision);

/// The envelope container packed with the project's generated message code.
std::string packEnvelopes(const std::vector<Envelope>& envelopes);
/// Unpacks an envelope container; nothing when the bytes are no envelope container.
std::optional<std::vector<Envelope>> unpackEnvelopes(std::string_view bytes);
/// The body compressed as the encoding says (unchanged for NONE).
std::string compress(Encoding encoding, std::string_view body);
/// A compressed stream (zstd, else raw snappy) of size zero bytes, built without holding them.
std::string inflatingStream(Encoding encoding, std::uint64_t size);

class TestMonitoringServer {
public:
    enum class Transport {
        /// HTTP/1.1, and HTTP/2 for a client that starts with the HTTP/2 preface.
        PLAIN,
        /// TLS; ALPN picks "h2" or "http/1.1" (no ALPN: HTTP/1.1).
        TLS,
    };

    struct Options {
        Transport transport = Transport::PLAIN;
        /// TLS: whether ALPN offers "h2"; false offers only "http/1.1".
        bool offerH2 = true;
        /// TLS: the certificates (required); the server shows server() or fallbackServer().
        const TestCertificates* certificates = nullptr;
        bool useFallbackCertificate = false;
        /// 0: an ephemeral port.
        std::uint16_t port = 0;
        /// Records every request and answers none (each connection stays open until the client
        /// leaves or the server stops): a server that has gone quiet.
        bool silent = false;
        /// Above zero: every answer, head and body, goes one byte at a time with this pause
        /// before each byte (HTTP/2: the body only): a server that has slowed to a crawl.
        std::chrono::milliseconds slowBytePause{0};
        /// False: recorded requests keep no body and no envelopes (long uploads whose bytes
        /// the route handler has looked at already).
        bool keepBodies = true;
        /// Answers as usual (scripts, routes, faults) and keeps nothing: no request is
        /// recorded and no body decoded; an answer built from the envelopes (Reply::answers)
        /// decodes them itself. A sink for long runs whose client must not share the machine
        /// with a server that records.
        bool discard = false;
        /// Called on the serving thread with each request as it is recorded, before its answer
        /// goes (concurrently for concurrent connections): what it writes out is there by the
        /// time the client has its answer.
        std::function<void(const RecordedRequest&)> onRecorded{};
    };

    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit TestMonitoringServer(const Options& options);
    TestMonitoringServer() : TestMonitoringServer(Options{}) {}
    ~TestMonitoringServer();
    TestMonitoringServer(const TestMonitoringServer&) = delete;
    TestMonitoringServer& operator=(const TestMonitoringServer&) = delete;

    std::uint16_t port() const { return m_port; }
    /// "http://127.0.0.1:<port><path>", or https for TLS.
    std::string url(const std::string& path) const;
    std::string url(const std::string& host, const std::string& path) const;

    /// Answers every request to the path (without query) by the handler; replaces an earlier
    /// route of that path.
    void route(const std::string& path, Handler handler);
    /// The next requests to the path get these replies in order, before the route's.
    void script(const std::string& path, std::vector<Reply> replies);

    /// Turns the silent mode of Options on or off for the requests that come from now on;
    /// requests already left unanswered stay so.
    void setSilent(bool silent) { m_silent.store(silent); }
    /// Sets the slow mode of Options (zero turns it off) for the requests that come from now
    /// on.
    void setSlow(std::chrono::milliseconds bytePause)
    {
        m_slowBytePauseMs.store(bytePause.count());
    }
    /// Empty, and 0, for a discarding server.
    std::vector<RecordedRequest> requests() const;
    /// The requests recorded from the `first`-th on (none when there are no more): a caller
    /// that shows them as they come copies each once, not every one at each look.
    std::vector<RecordedRequest> requestsFrom(std::size_t first) const;
    std::size_t requestCount() const;
    /// The contents of every envelope message of the content type, in arrival order.
    std::vector<std::string> messages(int contentType) const;
    /// Per marker, the number of messages of the content type that carry it. A marker is the
    /// prefix and the run of letters, digits, '-', '_' and '.' after it; a message counts each
    /// of its markers once. Tells which traced requests arrived, and how often.
    std::map<std::string, std::size_t> markerCounts(int contentType, std::string_view prefix) const;
    /// Waits until at least count requests were recorded; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();
    int connectionCount() const;
    /// How often the client went away while an answer was being written.
    int abortedAnswers() const;

    /// Stops accepting and ends every connection; the destructor does it too.
    void stop();

    /// One served connection (internal to the server's source).
    struct Connection;

private:
    struct Impl;

    void acceptLoop();
    void serve(int fd, int number);
    Reply replyFor(const RecordedRequest& request);
    Reply scriptedOrRouted(const RecordedRequest& request);
    /// Decodes and records the request, unless the server discards.
    void receive(RecordedRequest& request);
    void record(const RecordedRequest& request);

    Options m_options;
    std::unique_ptr<Impl> m_impl;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    std::map<std::string, Handler> m_routes;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::thread> m_connections;
    int m_accepted = 0;
    int m_aborted = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_silent{false};
    std::atomic<std::int64_t> m_slowBytePauseMs{0};
    std::thread m_acceptor;
};

/// A loopback port that refuses connections while the object lives: bound, never listening.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace testserver
