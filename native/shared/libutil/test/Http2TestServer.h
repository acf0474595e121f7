/*
 * Runs a loopback server on a background thread that lives as long as its object. The constructor
 * prepares the optional TLS context and the listening socket before starting the thread; the
 * destructor sets a stop flag and joins. For each accepted socket the thread does the TLS
 * handshake if needed, then shuttles bytes between the socket and an nghttp2 session, whose
 * callbacks collect headers and queue the fixed response. The headers of the latest request are
 * shared with the test thread under a mutex.
 */
#pragma once

// A small HTTP/2 server on 127.0.0.1 with an ephemeral port, for the HTTP client tests: either
// cleartext HTTP/2 that the client must speak from the first byte (prior knowledge), or TLS
// that offers only "h2" by ALPN, with a self-signed certificate for 127.0.0.1 made at start.
// Every request gets 200, "content-type: text/plain", a "set-cookie" and the body "ok". One
// thread serves the connections one after the other; every wait is bounded, so the server ends
// by itself even when a client vanishes.

#include "HttpTestServer.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testhttp {

class Http2TestServer {
public:
    enum class Transport { PRIOR_KNOWLEDGE, TLS_ALPN };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* SET_COOKIE = "session=secret-h2-cookie";

    // The thread starts last because it reads the listener and the TLS context without a lock.
    // Both are in place by then and stay unchanged while it runs.
    explicit Http2TestServer(Transport transport) : m_transport(transport)
    {
        if (m_transport == Transport::TLS_ALPN) {
            makeTlsContext();
        }
        m_listener = listenOnLoopback(m_port);
        m_thread = std::thread([this] { acceptLoop(); });
    }

    // The thread captures this object's address and connections point back to it, so the object
    // must stay where it was built.
    Http2TestServer(const Http2TestServer&) = delete;
    Http2TestServer& operator=(const Http2TestServer&) = delete;

    ~Http2TestServer()
    {
        // The order matters: the flag lets the accept loop end, the join waits for it, and only
        // then may the listener be closed, since the thread polls it until that moment.
        m_stopping = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }

    // The path is appended unchanged, so it needs its leading slash. The numeric host matches the
    // address named in the certificate.
    std::string url(const std::string& path) const
    {
        const char* scheme = m_transport == Transport::TLS_ALPN ? "https" : "http";
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

    /// The certificate in PEM form, for the client to trust (TLS only).
    const std::string& certificatePem() const { return m_certificatePem; }

    /// The header fields of the latest request, pseudo-headers included, as received.
    Headers lastRequestHeaders() const
    {
        // Returns a copy, as the server thread may replace the list at any moment. It is stored
        // before the response is queued, so a client that has its response finds its own request
        // here.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRequest;
    }

private:
    // One budget for the whole connection, handshake included, rather than for each single wait.
    static constexpr auto CONNECTION_DEADLINE = std::chrono::seconds(5);

    struct SslCtxFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    struct SessionFree {
        void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
    };

    // One connection: the socket, its TLS state if any, and the request headers read so far.
    struct Connection {
        Http2TestServer* server;
        int fd;
        SSL* ssl;
        Headers headers;
        std::size_t bodyOffset = 0;
    };

    // Runs during the handshake when the client offers protocols. If "h2" is not among them, the
    // fatal alert ends the handshake instead of falling back to another protocol.
    static int selectH2(SSL*, const unsigned char** out, unsigned char* outLength,
                        const unsigned char* offered, unsigned int offeredLength, void*)
    {
        // ALPN names carry a length prefix, hence the leading 2. The array is static because
        // OpenSSL reads the selected name after this callback has returned.
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outLength, h2, sizeof(h2), offered, offeredLength) !=
            OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    // Builds a P-256 key and a certificate signed by itself, keeps the PEM text for the client,
    // and loads both into the server context. Any failure throws from the constructor, before the
    // thread exists.
    void makeTlsContext()
    {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
        if (!key || !certificate) {
            throw std::runtime_error("cannot make a key or certificate");
        }
        X509* cert = certificate.get();
        // The field counts from zero, so 2 means X.509 version 3, which is needed for extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting a minute in the past tolerates a client clock that runs slightly behind. The
        // certificate expires an hour after the start.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key.get());
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-signed; the
        // subject must be filled in before it is copied here.
        X509_set_issuer_name(cert, name);
        X509V3_CTX extensionContext;
        X509V3_set_ctx_nodb(&extensionContext);
        X509V3_set_ctx(&extensionContext, cert, cert, nullptr, nullptr, 0);
        // Clients match an IP host against the subject alternative name, and CA:TRUE lets the
        // certificate serve as its own trust anchor.
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensionContext, nid, value);
            if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
                X509_EXTENSION_free(extension);
                throw std::runtime_error("cannot add a certificate extension");
            }
            // Adding stored a copy in the certificate, so this one is freed on the success path
            // too. In the failure branch the pointer may be null, which the free function accepts.
            X509_EXTENSION_free(extension);
        }
        // Has to follow all changes to the certificate, because the signature covers them. The
        // call returns the signature size, with 0 for failure.
        if (X509_sign(cert, key.get(), EVP_sha256()) == 0) {
            throw std::runtime_error("cannot sign the certificate");
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
        if (!pem || PEM_write_bio_X509(pem.get(), cert) != 1) {
            throw std::runtime_error("cannot write the certificate");
        }
        char* data = nullptr;
        // The pointer leads into memory owned by the BIO and has no terminating zero, so the text
        // is copied by size while the BIO is alive.
        const long size = BIO_get_mem_data(pem.get(), &data);
        m_certificatePem.assign(data, static_cast<std::size_t>(size));

        m_tls.reset(SSL_CTX_new(TLS_server_method()));
        // The context takes its own references to certificate and key, so the local owners may
        // release theirs on return.
        if (!m_tls || SSL_CTX_use_certificate(m_tls.get(), cert) != 1 ||
            SSL_CTX_use_PrivateKey(m_tls.get(), key.get()) != 1) {
            throw std::runtime_error("cannot set up TLS");
        }
        SSL_CTX_set_alpn_select_cb(m_tls.get(), &selectH2, nullptr);
    }

    void acceptLoop()
    {
        while (!m_stopping) {
            pollfd entry{m_listener, POLLIN, 0};
            // The short timeout of 20 ms bounds how long an idle server takes to notice the stop
            // flag.
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            // Non-blocking, so that reads and writes return at once and waiting happens in poll,
            // where the deadline applies.
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                continue;
            }
            serve(fd);
            ::close(fd);
        }
    }

    bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const
    {
        return testhttp::waitFor(fd, events, deadline, m_stopping);
    }

    /// The events to wait for after a TLS call failed with this result, or 0 on a real error.
    static short tlsWait(SSL* ssl, int result)
    {
        switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
        }
    }

    // Sends the whole block or returns false on an error or when waiting fails. Partial writes
    // move the pointer on, so for 10 bytes of which 4 go out the next round offers the remaining
    // 6.
    bool sendAll(Connection& connection, const std::uint8_t* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) const
    {
        while (size > 0) {
            short wait = POLLOUT;
            std::size_t written = 0;
            if (connection.ssl != nullptr) {
                const int result = SSL_write_ex(connection.ssl, data, size, &written);
                if (result <= 0) {
                    // TLS may have to read before it can write, so the event to wait for comes
                    // from OpenSSL and is not always POLLOUT.
                    wait = tlsWait(connection.ssl, result);
                }
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test process.
                const ssize_t n = ::send(connection.fd, data, size, MSG_NOSIGNAL);
                if (n > 0) {
                    written = static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    wait = 0;
                }
            }
            if (written == 0) {
                if (wait == 0 || !waitFor(connection.fd, wait, deadline)) {
                    return false;
                }
                // Retries with unchanged pointer and size, as OpenSSL requires after an incomplete
                // write.
                continue;
            }
            data += written;
            size -= written;
        }
        return true;
    }

    /// Reads what is there: the byte count, 0 when nothing is there yet, -1 at the end.
    ssize_t receive(Connection& connection, std::uint8_t* buffer, std::size_t size,
                    std::chrono::steady_clock::time_point deadline) const
    {
        if (connection.ssl != nullptr) {
            // Decrypted bytes may already wait inside OpenSSL while the socket is silent; polling
            // then would stall until the deadline.
            if (SSL_pending(connection.ssl) == 0 && !waitFor(connection.fd, POLLIN, deadline)) {
                return -1;
            }
            std::size_t read = 0;
            const int result = SSL_read_ex(connection.ssl, buffer, size, &read);
            if (result > 0) {
                return static_cast<ssize_t>(read);
            }
            // A readable socket may hold just part of a TLS record. That is no error: 0 sends the
            // caller round its loop again.
            return tlsWait(connection.ssl, result) != 0 ? 0 : -1;
        }
        if (!waitFor(connection.fd, POLLIN, deadline)) {
            return -1;
        }
        const ssize_t n = ::recv(connection.fd, buffer, size, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        // A result of 0 from recv means the peer has closed, so it is reported as -1 to keep it
        // apart from "nothing yet".
        return n > 0 ? n : -1;
    }

    // SSL_accept on a non-blocking socket needs several calls; each round waits for the direction
    // OpenSSL asks for and gives up on a real error or a failed wait.
    bool handshake(Connection& connection, std::chrono::steady_clock::time_point deadline) const
    {
        for (;;) {
            const int result = SSL_accept(connection.ssl);
            if (result == 1) {
                return true;
            }
            const short wait = tlsWait(connection.ssl, result);
            if (wait == 0 || !waitFor(connection.fd, wait, deadline)) {
                return false;
            }
        }
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                        std::uint8_t, void* user)
    {
        // The category check leaves out trailers, which also arrive in HEADERS frames but are not
        // part of the request header.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            static_cast<Connection*>(user)->headers.emplace_back(
                std::string(reinterpret_cast<const char*>(name), nameLength),
                std::string(reinterpret_cast<const char*>(value), valueLength));
        }
        return 0;
    }

    // Called by nghttp2 while it builds outgoing frames. The offset lets the body span several
    // calls: with room for 1 byte it gives "o", then "k" with the end flag; with room for 2 or
    // more, one call is enough.
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                            void* user)
    {
        static constexpr std::string_view body = "ok";
        Connection& connection = *static_cast<Connection*>(user);
        const std::size_t count = std::min(length, body.size() - connection.bodyOffset);
        std::memcpy(buffer, body.data() + connection.bodyOffset, count);
        connection.bodyOffset += count;
        if (connection.bodyOffset == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(count);
    }

    // Answers a request once it is complete. A GET ends with its HEADERS frame, a request with a
    // body with its last DATA frame, so the end flag is checked on both kinds. Collected headers
    // and body offset belong to the connection, not to a stream, so requests are expected one
    // after the other.
    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user)
    {
        const bool requestEnds =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!requestEnds) {
            return 0;
        }
        Connection& connection = *static_cast<Connection*>(user);
        {
            std::lock_guard<std::mutex> lock(connection.server->m_mutex);
            connection.server->m_lastRequest = connection.headers;
        }
        // Clears the state for the next request on the same connection; the offset must be 0
        // before the body of this response is read.
        connection.headers.clear();
        connection.bodyOffset = 0;
        auto field = [](const char* name, const char* value) {
            // The casts satisfy the C interface. Without the no-copy flags nghttp2 copies names
            // and values, so the local array may go away after submitting.
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)),
                              std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv response[] = {field(":status", "200"), field("content-type", "text/plain"),
                                       field("set-cookie", SET_COOKIE)};
        nghttp2_data_provider provider{};
        provider.read_callback = &readBody;
        return nghttp2_submit_response(session, frame->hd.stream_id, response, std::size(response),
                                       &provider) == 0
                   ? 0
                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // Handles one connection from handshake to end. Owners are declared so that the session is
    // destroyed first, then the connection state its callbacks point to, then the TLS object; the
    // caller closes the socket afterwards.
    void serve(int fd)
    {
        const auto deadline = std::chrono::steady_clock::now() + CONNECTION_DEADLINE;
        std::unique_ptr<SSL, SslFree> ssl;
        if (m_tls) {
            ssl.reset(SSL_new(m_tls.get()));
            if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
                return;
            }
        }
        Connection connection{this, fd, ssl.get(), {}};
        if (ssl && !handshake(connection, deadline)) {
            // OpenSSL keeps its error queue per thread and SSL_get_error consults it. This thread
            // serves later connections too, so a leftover entry could make them misread a harmless
            // wait as a failure.
            ERR_clear_error();
            return;
        }
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return;
        }
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrame);
        nghttp2_session* raw = nullptr;
        const int created = nghttp2_session_server_new(&raw, callbacks, &connection);
        // The session holds its own copy of the callbacks, so they are released whether or not
        // creating it succeeded.
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            return;
        }
        std::unique_ptr<nghttp2_session, SessionFree> session(raw);
        // HTTP/2 obliges the server to open with a SETTINGS frame, even an empty one; it is queued
        // here and goes out in the first round below.
        nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
        std::uint8_t buffer[16384];
        while (nghttp2_session_want_read(session.get()) != 0 ||
               nghttp2_session_want_write(session.get()) != 0) {
            const std::uint8_t* out = nullptr;
            ssize_t pending = 0;
            // Output is drained before reading, since the client may be waiting for it. Each
            // returned block stays valid until the next call, so it is sent completely first.
            while ((pending = nghttp2_session_mem_send(session.get(), &out)) > 0) {
                if (!sendAll(connection, out, static_cast<std::size_t>(pending), deadline)) {
                    return;
                }
            }
            if (pending < 0 || nghttp2_session_want_read(session.get()) == 0) {
                break;
            }
            const ssize_t received = receive(connection, buffer, sizeof(buffer), deadline);
            // Feeding the bytes in triggers the header and frame callbacks, which queue the
            // response that the next round sends. A count of 0 is harmless and just repeats the
            // loop.
            if (received < 0 || nghttp2_session_mem_recv(session.get(), buffer,
                                                         static_cast<std::size_t>(received)) < 0) {
                break;
            }
        }
        if (ssl) {
            ERR_clear_error();
        }
    }

    Transport m_transport;
    std::unique_ptr<SSL_CTX, SslCtxFree> m_tls;
    std::string m_certificatePem;
    int m_listener = -1;
    // Handed to listenOnLoopback in the constructor, and the source of the port in each URL.
    std::uint16_t m_port = 0;
    // Atomic because the destructor sets it on one thread while the server thread polls it.
    std::atomic<bool> m_stopping{false};
    // Guards the latest request headers, and is mutable so the const getter can lock it.
    mutable std::mutex m_mutex;
    Headers m_lastRequest;
    std::thread m_thread;
};

} // namespace testhttp
