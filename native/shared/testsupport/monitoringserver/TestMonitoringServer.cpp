#include "TestMonitoringServer.h"

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>
#include <protocols/messages/shared/EntityInfo.pb-c.h>

#include <protocols/dispatching/EnvelopeContainer.pb-c.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <snappy-c.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testserver {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds one whole call of fill, fillUntil, send or handshake, not each poll inside it. It also
// ends idle connections: HTTP/1.1 when no next head arrives in this time, HTTP/2 when no stream is
// open and nothing was received for this long.
constexpr auto IO_TIMEOUT = std::chrono::seconds(10);
// Size of the filler text, of each chunk in an endless HTTP/1.1 body, and the upper limit of what
// readH2Body copies per call for an endless HTTP/2 body.
constexpr std::size_t ENDLESS_CHUNK = 65536;
// Tested before each further read, so `in` can exceed it by about one read buffer. The limit also
// covers chunk-size lines and trailers, which go through fillUntil as well.
constexpr std::size_t MAX_HEAD = 1 << 20;
// The 24 bytes an HTTP/2 client sends first. serve() compares the start of a plaintext connection
// with them.
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Independent of the locale; bytes outside A to Z, including those above 0x7f, come back
// unchanged.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes must be compared first: std::equal gets no end for b and would read past it if b were
// the shorter one.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
    return result;
}

// The result is a view into the caller's text, so it must not outlive it. A carriage return is
// stripped at the back only.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Used for HTTP/1.1 status lines when a reply brings no reason of its own; HTTP/2 has no reason
// phrase. Codes not listed get the filler word "Status".
const char* standardReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Returns the decoded body, or an empty string with `error` set. An empty result alone does not
// mean failure, since an empty body decodes to one too, so callers look at the error. On success
// the error is left as it was.
std::string decompress(std::string_view encoding, std::string_view body, std::string& error)
{
    if (encoding.empty() || equalsIgnoreCase(encoding, "identity")) {
        return std::string(body);
    }
    if (equalsIgnoreCase(encoding, "zstd")) {
        const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
        // The output is allocated in one piece from the size in the frame header, so a frame
        // without a size is refused. The 64 MiB cap is tested before the allocation, which keeps a
        // header with a huge claim from taking that much memory.
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
            size > (64u << 20)) {
            error = "zstd: no frame content size";
            return {};
        }
        std::string out(static_cast<std::size_t>(size), '\0');
        const std::size_t n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
        if (ZSTD_isError(n) != 0 || n != size) {
            error = "zstd: broken data";
            return {};
        }
        return out;
    }
    if (equalsIgnoreCase(encoding, "snappy")) {
        std::size_t size = 0;
        // Reads just the length at the front of the data. As with zstd, the cap applies before
        // anything is allocated.
        if (snappy_uncompressed_length(body.data(), body.size(), &size) != SNAPPY_OK ||
            size > (64u << 20)) {
            error = "snappy: no length";
            return {};
        }
        std::string out(size, '\0');
        if (snappy_uncompress(body.data(), body.size(), out.data(), &size) != SNAPPY_OK) {
            error = "snappy: broken data";
            return {};
        }
        out.resize(size);
        return out;
    }
    error = "unknown content encoding " + std::string(encoding);
    return {};
}

/// The compressed body with a decompressed size in its header that exceeds the real one.
std::string lyingCompressed(Encoding encoding, std::string_view body)
{
    if (encoding == Encoding::ZSTD) {
        std::string frame = compress(Encoding::ZSTD, body);
        // Frame header: magic (4), descriptor, [window], [dictionary id], content size.
        const auto descriptor = static_cast<unsigned char>(frame.at(4));
        // Bit 5 of the descriptor means a single segment, which has no window byte; the low two
        // bits give the size of the dictionary id. A 10-byte body gives a single-segment frame
        // without dictionary, so `at` is 5 + 0 + 0 = 5, and the byte there goes from 10 to 11.
        const bool singleSegment = (descriptor & 0x20) != 0;
        static constexpr std::size_t dictionarySizes[] = {0, 1, 2, 4};
        const std::size_t at = 5 + (singleSegment ? 0 : 1) + dictionarySizes[descriptor & 3];
        // The lowest byte of the content size: one more than the data holds (the body is
        // small, so the byte does not overflow).
        frame.at(at) = static_cast<char>(static_cast<unsigned char>(frame.at(at)) + 1);
        return frame;
    }
    // Raw snappy: a varint of the uncompressed length, then the data.
    const std::string frame = compress(Encoding::SNAPPY, body);
    // Bytes of the varint with the top bit set have a successor, so `used` stops on its last byte.
    // A length of 300 is stored as AC 02: `used` ends at 1 and the data starts at index 2, hence
    // the `used + 1` below.
    std::size_t used = 0;
    while (used < frame.size() && (static_cast<unsigned char>(frame[used]) & 0x80) != 0) {
        ++used;
    }
    // The new length can need more bytes than the true one, so the varint is written anew instead
    // of patched in place. For a 300-byte body the claim is 1300 = 10 * 128 + 20, which gives the
    // bytes 94 0A.
    std::uint64_t lie = body.size() + 1000;
    std::string varint;
    while (lie >= 0x80) {
        varint += static_cast<char>((lie & 0x7f) | 0x80);
        lie >>= 7;
    }
    varint += static_cast<char>(lie);
    return varint + frame.substr(used + 1);
}

/// The envelope container of a communication request whose body decoded to `decoded`; an
/// undecodable container sets the error.
std::optional<std::vector<Envelope>> envelopesIn(const RecordedRequest& request,
                                                 const std::string& decoded, std::string& error)
{
    // These cases yield nullopt without adding an error: decoding has already failed and its
    // message must survive, there is no body, or the request went to another path, whose body need
    // not be a container.
    if (!error.empty() || decoded.empty() || request.path != COMMUNICATION_PATH) {
        return std::nullopt;
    }
    std::optional<std::vector<Envelope>> envelopes = unpackEnvelopes(decoded);
    if (!envelopes) {
        error = "no envelope container";
    }
    return envelopes;
}

std::string decodedBodyOf(const RecordedRequest& request, std::string& error)
{
    return decompress(request.header("content-encoding").value_or(""), request.body, error);
}

// The order matters: the envelopes are parsed from the decoded body, and an error from
// decompression stops envelopesIn from trying.
void decodeBody(RecordedRequest& request)
{
    request.decodedBody = decodedBodyOf(request, request.decodeError);
    request.envelopes = envelopesIn(request, request.decodedBody, request.decodeError);
}

void splitTarget(RecordedRequest& request)
{
    // Without a '?' find returns npos and substr takes the whole target. "/a?x=1" gives "/a";
    // routes and scripts are looked up by this path, and the query stays readable in `target`.
    request.path = request.target.substr(0, request.target.find('?'));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records and replies

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // The first match wins when a header is repeated. For HTTP/2 the list also holds the
    // pseudo-headers, so a name such as ":path" can be asked for.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

Reply Reply::withStatus(int status, std::string reason)
{
    Reply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

Reply Reply::text(std::string body, std::string contentType)
{
    Reply reply;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

Reply Reply::redirect(std::string location, int status)
{
    Reply reply = withStatus(status);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::withFault(Fault fault, std::chrono::milliseconds delay)
{
    Reply reply;
    reply.fault = fault;
    reply.delay = delay;
    return reply;
}

Reply Reply::inflating(Encoding encoding, std::uint64_t size)
{
    Reply reply;
    // The body is already a compressed stream, so the header is added by hand and `encoding` is
    // left alone. Setting `encoding` on this reply as well would make wireBody compress the stream
    // a second time and send a second Content-Encoding.
    reply.body = inflatingStream(encoding, size);
    reply.headers.emplace_back("Content-Encoding", encoding == Encoding::ZSTD ? "zstd" : "snappy");
    return reply;
}

Reply Reply::answers(const RecordedRequest& request, const std::string& content)
{
    // The lambda holds `content` by reference, which is sound because answersWith calls it before
    // it returns and does not keep it.
    return answersWith(request, [&content](int) { return std::optional<std::string>(content); });
}

// Builds one answering envelope per received envelope, for the same tenant, with a response for
// each message of type REQUEST; other messages are passed over. When contentFor returns nullopt
// that message goes unanswered, whereas an empty string sends a response with empty content. If
// nothing is left to answer, or the request holds no envelopes, the result is a default Reply.
Reply Reply::answersWith(const RecordedRequest& request,
                         const std::function<std::optional<std::string>(int)>& contentFor)
{
    Reply reply;
    // A discarding server leaves the body as received.
    std::optional<std::vector<Envelope>> decodedHere;
    // These four conditions together recognise a body that receive() did not decode. It is decoded
    // here into locals, because the request is const; a decoding error is dropped and leads to the
    // default Reply.
    if (!request.envelopes && request.decodedBody.empty() && request.decodeError.empty() &&
        !request.body.empty()) {
        std::string error;
        decodedHere = envelopesIn(request, decodedBodyOf(request, error), error);
    }
    const std::optional<std::vector<Envelope>>& envelopes =
        decodedHere ? decodedHere : request.envelopes;
    if (!envelopes) {
        return reply;
    }
    std::vector<Envelope> out;
    for (const Envelope& received : *envelopes) {
        Envelope answer;
        answer.tenantUUID = received.tenantUUID;
        for (const EnvelopeMessage& message : received.messages) {
            if (message.mepType != PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST) {
                continue;
            }
            std::optional<std::string> content = contentFor(message.contentType);
            if (!content) {
                continue;
            }
            EnvelopeMessage response;
            response.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
            response.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
            response.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
            // Copied as an optional: a request without an id gets a response without one, and an
            // id of 0 stays distinct from no id.
            response.messageId = message.messageId;
            response.contentType = message.contentType;
            response.content = std::move(*content);
            answer.messages.push_back(std::move(response));
        }
        // A tenant for which no message was answered is left out, so the container holds no empty
        // envelopes.
        if (!answer.messages.empty()) {
            out.push_back(std::move(answer));
        }
    }
    if (!out.empty()) {
        reply.body = packEnvelopes(out);
        reply.headers.emplace_back("Content-Type", "application/bin");
    }
    return reply;
}

// Puts all requests into one envelope, whose tenant fields keep the defaults of Envelope. The
// messages run from server to agent with type REQUEST, the opposite direction to answersWith.
Reply Reply::serverRequests(const std::vector<ServerRequest>& requests)
{
    Envelope envelope;
    for (const ServerRequest& request : requests) {
        EnvelopeMessage message;
        message.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
        message.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
        message.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
        message.messageId = request.messageId;
        message.contentType = request.contentType;
        message.content = request.content;
        envelope.messages.push_back(std::move(message));
    }
    Reply reply;
    reply.body = packEnvelopes({envelope});
    reply.headers.emplace_back("Content-Type", "application/bin");
    return reply;
}

// Fills generated protobuf-c structs that borrow the strings of `envelopes`, then serialises them
// in one go. The const_casts are there because the generated fields are non-const; packing just
// reads them. The targetId, timestamp and attributeCount that unpackEnvelopes fills in are not
// written here, so they do not survive a round trip.
std::string packEnvelopes(const std::vector<Envelope>& envelopes)
{
    // The generated records point into these vectors; nothing is allocated by protobuf-c.
    std::vector<std::vector<Protocols__Dispatching__Message>> messages(envelopes.size());
    // The outer vectors get their final size before addresses into them are taken. Growing
    // `tenants` or `messages` later would move the elements and leave the collected pointers
    // dangling.
    std::vector<std::vector<Protocols__Dispatching__Message*>> messagePointers(envelopes.size());
    std::vector<Protocols__Dispatching__TenantEnvelope> tenants(envelopes.size());
    std::vector<Protocols__Dispatching__TenantEnvelope*> tenantPointers;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        const Envelope& envelope = envelopes[i];
        tenants[i] = PROTOCOLS__DISPATCHING__TENANT_ENVELOPE__INIT;
        tenants[i].tenantuuid = const_cast<char*>(envelope.tenantUUID.c_str());
        // An empty token leaves the pointer at its INIT value, so the field is absent on the wire;
        // unpackEnvelopes turns an absent token back into an empty string.
        if (!envelope.tenantToken.empty()) {
            tenants[i].tenanttoken = const_cast<char*>(envelope.tenantToken.c_str());
        }
        messages[i].resize(envelope.messages.size());
        for (std::size_t j = 0; j < envelope.messages.size(); ++j) {
            const EnvelopeMessage& source = envelope.messages[j];
            Protocols__Dispatching__Message& message = messages[i][j];
            message = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
            // protobuf-c sends an optional scalar only if its has_ flag is set; assigning the
            // value alone would drop it without notice. For messageId the flag follows the
            // optional, so an explicit 0 is sent and a missing id is not.
            message.has_sender = 1;
            message.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(source.sender);
            message.has_target = 1;
            message.target = static_cast<Protocols__Dispatching__ENTITYTYPE>(source.target);
            message.has_meptype = 1;
            message.meptype = static_cast<Protocols__Dispatching__MEPTYPE>(source.mepType);
            message.has_messageid = source.messageId.has_value() ? 1 : 0;
            message.messageid = source.messageId.value_or(0);
            message.has_contenttype = 1;
            message.contenttype =
                static_cast<Protocols__Dispatching__CONTENTTYPE>(source.contentType);
            message.messagecontent.len = source.content.size();
            message.messagecontent.data =
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(source.content.data()));
            // For senderId64, and for priority below, 0 stands for "do not send". senderId,
            // targetId64 and errorCode are optionals instead, so a test can put an explicit 0 on
            // the wire.
            if (source.senderId64 != 0) {
                message.has_senderid64 = 1;
                message.senderid64 = source.senderId64;
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            if (source.senderId) {
                message.has_senderid = 1;
                message.senderid = *source.senderId;
            }
#pragma GCC diagnostic pop
            if (source.targetId64) {
                message.has_targetid64 = 1;
                message.targetid64 = *source.targetId64;
            }
            if (source.priority != 0) {
                message.has_priority = 1;
                message.priority = static_cast<Protocols__Dispatching__PRIORITY>(source.priority);
            }
            if (source.errorCode) {
                message.has_errorcode = 1;
                message.errorcode =
                    static_cast<Protocols__Dispatching__ERRORCODE>(*source.errorCode);
            }
            messagePointers[i].push_back(&message);
        }
        // The address is taken after the inner loop, once messagePointers[i] has stopped growing;
        // taken earlier it could point into a buffer that push_back has since replaced.
        tenants[i].n_message = messagePointers[i].size();
        tenants[i].message = messagePointers[i].data();
        tenantPointers.push_back(&tenants[i]);
    }
    Protocols__Dispatching__EnvelopeContainer container =
        PROTOCOLS__DISPATCHING__ENVELOPE_CONTAINER__INIT;
    container.n_envelope = tenantPointers.size();
    container.envelope = tenantPointers.data();
    // The packed size is exact, so the string is allocated once and the pack call fills it
    // completely.
    std::string bytes(protocols__dispatching__envelope_container__get_packed_size(&container),
                      '\0');
    protocols__dispatching__envelope_container__pack(&container,
                                                     reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// Parses the bytes and copies each value into plain structs, so nothing in the result points into
// the protobuf-c container, which is freed before the return. Bytes that are no valid container
// give nullopt.
std::optional<std::vector<Envelope>> unpackEnvelopes(std::string_view bytes)
{
    Protocols__Dispatching__EnvelopeContainer* container =
        protocols__dispatching__envelope_container__unpack(
            nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (container == nullptr) {
        return std::nullopt;
    }
    std::vector<Envelope> envelopes;
    for (std::size_t i = 0; i < container->n_envelope; ++i) {
        const Protocols__Dispatching__TenantEnvelope* tenant = container->envelope[i];
        Envelope envelope;
        envelope.tenantUUID = tenant->tenantuuid != nullptr ? tenant->tenantuuid : "";
        envelope.tenantToken = tenant->tenanttoken != nullptr ? tenant->tenanttoken : "";
        for (std::size_t j = 0; j < tenant->n_message; ++j) {
            const Protocols__Dispatching__Message* source = tenant->message[j];
            EnvelopeMessage message;
            message.sender = source->sender;
            message.target = source->target;
            message.mepType = source->meptype;
            // Fields guarded by has_ become optionals and keep "absent" apart from 0. The
            // unguarded ones, such as senderId64 and priority, take the default of the generated
            // struct when the sender left them out.
            if (source->has_messageid) {
                message.messageId = source->messageid;
            }
            message.contentType = source->contenttype;
            message.senderId64 = source->senderid64;
            if (source->has_targetid64) {
                message.targetId64 = source->targetid64;
            }
            message.priority = source->priority;
            if (source->has_errorcode) {
                message.errorCode = source->errorcode;
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            if (source->has_senderid) {
                message.senderId = source->senderid;
            }
            if (source->has_targetid) {
                message.targetId = source->targetid;
            }
#pragma GCC diagnostic pop
            if (source->has_timestamp) {
                message.timestamp = source->timestamp;
            }
            message.attributeCount = source->n_attributes;
            // Assigned by length, not as a C string, because message content is binary and may
            // contain zero bytes.
            message.content.assign(reinterpret_cast<const char*>(source->messagecontent.data),
                                   source->messagecontent.len);
            envelope.messages.push_back(std::move(message));
        }
        envelopes.push_back(std::move(envelope));
    }
    protocols__dispatching__envelope_container__free_unpacked(container, nullptr);
    return envelopes;
}

// Returns the body unchanged for any encoding other than zstd and snappy. The one-shot zstd call
// writes the content size into the frame header, which decompress() requires; the snappy output is
// the raw format without framing. The buffers start at the worst-case size and are cut to the real
// one. Throws std::runtime_error if the library fails.
std::string compress(Encoding encoding, std::string_view body)
{
    if (encoding == Encoding::ZSTD) {
        std::string out(ZSTD_compressBound(body.size()), '\0');
        const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 1);
        if (ZSTD_isError(n) != 0) {
            throw std::runtime_error("zstd compression failed");
        }
        out.resize(n);
        return out;
    }
    if (encoding == Encoding::SNAPPY) {
        std::size_t size = snappy_max_compressed_length(body.size());
        std::string out(size, '\0');
        if (snappy_compress(body.data(), body.size(), out.data(), &size) != SNAPPY_OK) {
            throw std::runtime_error("snappy compression failed");
        }
        out.resize(size);
        return out;
    }
    return std::string(body);
}

// Writes the compressed form of `size` zero bytes by hand, so a test can offer a huge body while
// the server never holds the inflated data. As zstd, 1 MiB takes 8 blocks: 4 + 1 + 8 + 8 * 4 = 45
// bytes.
std::string inflatingStream(Encoding encoding, std::uint64_t size)
{
    // Appends the lowest `bytes` bytes of the value, least significant first: 0x0102 with two
    // bytes becomes 02 01.
    const auto little = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    std::string out;
    if (encoding == Encoding::ZSTD) {
        // One frame: magic, a descriptor for a single segment with an 8-byte content size, the
        // size, then run-length blocks of at most 128 KiB zero bytes each (4 bytes a block).
        little(out, 0xFD2FB528u, 4);
        out += static_cast<char>(0xE0);
        little(out, size, 8);
        constexpr std::uint64_t BLOCK = 128 * 1024;
        std::uint64_t left = size;
        // A do-while, because a frame needs a block marked as last even when size is 0; that one
        // then has a run of 0.
        do {
            const std::uint64_t run = std::min(left, BLOCK);
            left -= run;
            const std::uint64_t last = left == 0 ? 1 : 0;
            // Bit 0 marks the last block, the next two bits hold type 1 (run-length), and the run
            // starts at bit 3. A full last block is 1 | 2 | 131072 * 8 = 0x100003, written as 03
            // 00 10; the byte to repeat follows.
            little(out, last | (1u << 1) | (run << 3), 3);
            out += '\0';
        } while (left > 0);
        return out;
    }
    // Raw snappy: the varint of the length, a literal zero byte, then copies of the byte before
    // (offset 1), 64 bytes in 3.
    std::uint64_t length = size;
    while (length >= 0x80) {
        out += static_cast<char>((length & 0x7f) | 0x80);
        length >>= 7;
    }
    out += static_cast<char>(length);
    if (size == 0) {
        return out;
    }
    // The first byte is the tag of a one-byte literal, the second the literal itself. The length 2
    // must be given, since a constructor taking a C string would stop at the first zero and append
    // nothing.
    out += std::string("\0\0", 2);
    std::uint64_t left = size - 1;
    while (left > 0) {
        const std::uint64_t copy = std::min<std::uint64_t>(left, 64);
        left -= copy;
        // The tag holds the copy length minus 1 above two type bits, where 2 means a two-byte
        // offset; the offset 1 follows in little-endian order. For size 130 the literal leaves 129
        // bytes: copies of 64, 64 and 1 with the tags FE, FE and 02, which makes 13 bytes in total
        // including the two-byte length.
        out += static_cast<char>(((copy - 1) << 2) | 2);
        out += std::string("\x01\0", 2);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Connections

struct TestMonitoringServer::Impl {
    // Stays null on a plaintext server, and SSL_CTX_free accepts null. The context outlives its
    // users because the server's destructor joins the connection threads before this member goes.
    SSL_CTX* tls = nullptr;
    ~Impl() { SSL_CTX_free(tls); }
};

/// One accepted connection: the non-blocking socket, its TLS state, and bytes read but not
/// used yet.
struct TestMonitoringServer::Connection {
    TestMonitoringServer& server;
    // Borrowed: the connection's thread in acceptLoop closes it after serve() has returned.
    int fd;
    int number;
    // Borrowed from the unique_ptr in serve(); null means plaintext, and the read and write
    // methods choose their path by it.
    SSL* ssl = nullptr;
    bool resumed = false;
    // Readers append here and the parsers erase exactly what they use, so bytes of a following
    // request that arrived early stay for the next round.
    std::string in;

    bool stopping() const { return server.m_stopping.load(); }

    // Polls in slices of 20 ms so that a stop of the server is noticed quickly. True can also mean
    // an error or hang-up on the socket; the caller's next read or write then reports it. False
    // means the deadline has passed or the server is stopping.
    bool waitFor(short events, Clock::time_point deadline) const
    {
        while (!stopping() && Clock::now() < deadline) {
            pollfd entry{fd, events, 0};
            if (::poll(&entry, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // Translates a failed TLS call into the poll event to wait for, or 0 when the connection is
    // beyond use. A write may need POLLIN and a read POLLOUT. It has to follow the failed call
    // directly on the same thread, because SSL_get_error also looks at that thread's error queue.
    short tlsWait(int result) const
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

    /// Reads what arrives within the wait into `in`: the byte count, 0 when nothing came,
    /// -1 when the peer closed or failed.
    ssize_t readSome(std::chrono::milliseconds wait)
    {
        char buffer[16384];
        // Bytes that OpenSSL has already decrypted no longer make the socket readable. Polling in
        // that case could wait the full time although data is at hand.
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
            if (ready <= 0) {
                return 0;
            }
        }
        if (ssl != nullptr) {
            std::size_t read = 0;
            const int result = SSL_read_ex(ssl, buffer, sizeof(buffer), &read);
            if (result > 0) {
                in.append(buffer, read);
                return static_cast<ssize_t>(read);
            }
            // Wanting more input or output is no failure: part of a TLS record may have arrived,
            // for example. That counts as "nothing came", and the caller tries again.
            return tlsWait(result) != 0 ? 0 : -1;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        // A result of 0 is the peer's orderly close and is reported like an error, as no more data
        // will come either way.
        if (n <= 0) {
            return -1;
        }
        in.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    /// Reads until `in` holds at least `size` bytes; false at the end, on failure or time-out.
    bool fill(std::size_t size)
    {
        const auto deadline = Clock::now() + IO_TIMEOUT;
        // `in` may hold more than `size` bytes afterwards, so callers must cut off exactly what
        // they asked for. A size already present returns true without touching the socket.
        while (in.size() < size) {
            if (stopping() || Clock::now() >= deadline ||
                readSome(std::chrono::milliseconds(20)) < 0) {
                return false;
            }
        }
        return true;
    }

    /// Reads until `in` holds the text; its position, or npos.
    std::size_t fillUntil(std::string_view text)
    {
        const auto deadline = Clock::now() + IO_TIMEOUT;
        for (;;) {
            // Searching before reading finds a head that arrived together with the previous
            // request. The search starts at the front each time, so a text split across two reads
            // is found too.
            const std::size_t at = in.find(text);
            if (at != std::string::npos) {
                return at;
            }
            if (in.size() > MAX_HEAD || stopping() || Clock::now() >= deadline ||
                readSome(std::chrono::milliseconds(20)) < 0) {
                return std::string::npos;
            }
        }
    }

    // Writes the whole of `data`, repeating after partial writes. On false some of it may already
    // be on the wire, so the callers give up the connection instead of sending anything else.
    bool send(std::string_view data)
    {
        const auto deadline = Clock::now() + IO_TIMEOUT;
        while (!data.empty()) {
            short wait = POLLOUT;
            std::size_t written = 0;
            if (ssl != nullptr) {
                // OpenSSL expects an unfinished write to be repeated with the same data. `data` is
                // shortened after progress only, so the `continue` below repeats the call with
                // identical arguments.
                const int result = SSL_write_ex(ssl, data.data(), data.size(), &written);
                if (result <= 0) {
                    wait = tlsWait(result);
                }
            } else {
                const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    written = static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    wait = 0;
                }
            }
            // Without progress `wait` tells the cases apart: 0 is a final error, anything else is
            // the event that has to occur before the next attempt.
            if (written == 0) {
                if (wait == 0 || !waitFor(wait, deadline)) {
                    return false;
                }
                continue;
            }
            data.remove_prefix(written);
        }
        return true;
    }

    // Repeats SSL_accept, which cannot finish in one call on a non-blocking socket. On success it
    // notes whether the client resumed an earlier session; newRequest copies that into each
    // request of the connection.
    bool handshake()
    {
        const auto deadline = Clock::now() + IO_TIMEOUT;
        for (;;) {
            const int result = SSL_accept(ssl);
            if (result == 1) {
                resumed = SSL_session_reused(ssl) == 1;
                return true;
            }
            const short wait = tlsWait(result);
            if (wait == 0 || !waitFor(wait, deadline)) {
                return false;
            }
        }
    }

    /// Sleeps, waking early when the server stops.
    void pause(std::chrono::milliseconds duration) const
    {
        const auto until = Clock::now() + duration;
        while (!stopping() && Clock::now() < until) {
            // Sleeps at most 10 ms at a time to notice a stop, and no longer than what is left, so
            // a 3 ms pause is not stretched to 10.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
        }
    }

    /// Waits until the peer closes or the server stops, discarding what arrives.
    void waitForPeerToLeave()
    {
        // There is no deadline here: a client that never gives up is held until the server stops.
        // Clearing `in` keeps a peer that goes on sending from filling the memory.
        while (!stopping()) {
            if (readSome(std::chrono::milliseconds(20)) < 0) {
                return;
            }
            in.clear();
        }
    }

    /// Makes the close send a reset instead of an orderly end.
    void resetOnClose() const
    {
        // Lingering switched on with zero seconds. It takes effect at the close in the
        // connection's thread, after serve() has returned, and data still unsent at that moment is
        // dropped.
        const linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    }

    RecordedRequest newRequest(const char* protocol) const
    {
        RecordedRequest request;
        request.protocol = protocol;
        request.connection = number;
        request.tls = ssl != nullptr;
        request.tlsResumed = resumed;
        return request;
    }
};

namespace {

/// The response body as the reply says it goes on the wire, and its Content-Encoding.
std::string wireBody(const Reply& reply, std::string& encodingName)
{
    // Leaves encodingName untouched when the body goes out plain, and callers send the header only
    // if it is non-empty. A false size needs a compressed format to carry it, so with that fault
    // Encoding::NONE becomes snappy.
    Encoding encoding = reply.encoding;
    if (reply.fault == Fault::LYING_COMPRESSED_SIZE) {
        if (encoding == Encoding::NONE) {
            encoding = Encoding::SNAPPY;
        }
        encodingName = encoding == Encoding::ZSTD ? "zstd" : "snappy";
        return lyingCompressed(encoding, reply.body);
    }
    if (encoding != Encoding::NONE) {
        encodingName = encoding == Encoding::ZSTD ? "zstd" : "snappy";
    }
    return compress(encoding, reply.body);
}

/// Filler for a body without end.
const std::string& endlessFiller()
{
    // Shared by the connection threads: the initialisation of a static local is thread-safe, and
    // the text is not changed afterwards.
    static const std::string filler(ENDLESS_CHUNK, 'e');
    return filler;
}

// Ends with an empty line, so that a client which first collects a complete head gets to the point
// of parsing it.
constexpr std::string_view GARBAGE = "\x01\x02 this is no HTTP \xff\xfe\r\n\r\n";

// ---------------------------------------------------------------------------------------------
// HTTP/2

struct H2Stream {
    RecordedRequest request;
    Reply reply;
    // Kept in the stream because nghttp2 fetches the body through readH2Body after answerH2 has
    // returned.
    std::string body;
    // Bytes already handed to nghttp2, which may be more than the client has received.
    std::size_t offset = 0;
    // Set once the pause of DELAY_IN_BODY has been taken, so that the second half is not held up
    // again.
    bool delayed = false;
    // Set when readH2Body has put the stream on hold; serve() clears it at resumeAt and tells
    // nghttp2 to go on. resumeAt means nothing while this is false.
    bool deferred = false;
    Clock::time_point resumeAt;
};

// State of one HTTP/2 connection, given to the nghttp2 callbacks as their user pointer and used by
// the connection's thread alone. Callbacks cannot end the connection themselves, so they set
// closeNow or garbage and the loop in serve() acts on it. `aborted` is counted without a lock and
// added to the server's total when the loop ends.
struct H2Session {
    TestMonitoringServer* server = nullptr;
    TestMonitoringServer::Connection* connection = nullptr;
    std::function<Reply(const RecordedRequest&)> reply;
    std::function<void(RecordedRequest&)> receive;
    std::map<std::int32_t, H2Stream> streams;
    bool closeNow = false;
    bool garbage = false;
    int aborted = 0;
};

// Points into the two strings without copying them. They must stay alive and in place until
// nghttp2_submit_response has run, which makes its own copies.
nghttp2_nv field(const std::string& name, const std::string& value)
{
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Called by nghttp2 whenever it can send more of a body; copies up to `length` bytes and returns
// the count. NGHTTP2_ERR_DEFERRED puts the stream on hold until it is resumed, and the temporal
// failure code resets this stream while others on the connection go on.
ssize_t readH2Body(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer,
                   std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    const auto found = session.streams.find(streamId);
    if (found == session.streams.end()) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    H2Stream& stream = found->second;
    if (stream.reply.fault == Fault::ENDLESS_BODY) {
        const std::size_t count = std::min(length, ENDLESS_CHUNK);
        std::memcpy(buffer, endlessFiller().data(), count);
        return static_cast<ssize_t>(count);
    }
    // With RESET_IN_BODY and 10 bytes, the first call may copy up to 5; once offset is 5 the next
    // call resets the stream. The tests for offset > 0 and the minimum limit of 1 make sure that
    // some data goes out before the fault, even when half is 0.
    const std::size_t half = stream.body.size() / 2;
    std::size_t limit = stream.body.size();
    if (stream.reply.fault == Fault::RESET_IN_BODY) {
        if (stream.offset >= half && stream.offset > 0) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets the stream
        }
        limit = std::max<std::size_t>(half, 1);
    } else if (stream.reply.fault == Fault::DELAY_IN_BODY && !stream.delayed) {
        // The first half is out: put just this stream on hold. After the resume `delayed` is true,
        // this branch is skipped and the limit is the full size again.
        if (stream.offset >= half && stream.offset > 0) {
            stream.delayed = true;
            stream.deferred = true;
            stream.resumeAt = Clock::now() + stream.reply.delay;
            return NGHTTP2_ERR_DEFERRED;
        }
        limit = std::max<std::size_t>(half, 1);
    } else if (stream.reply.trickle.count() > 0 && stream.offset > 0 && !stream.deferred &&
               stream.offset < stream.body.size()) {
        stream.deferred = true;
        stream.resumeAt = Clock::now() + stream.reply.trickle;
        return NGHTTP2_ERR_DEFERRED;
    }
    // The subtraction cannot wrap: the branches that lower the limit to half return as soon as
    // offset has reached it.
    std::size_t count = std::min(length, limit - stream.offset);
    if (stream.reply.trickle.count() > 0) {
        count = std::min<std::size_t>(count, 1);
    }
    std::memcpy(buffer, stream.body.data() + stream.offset, count);
    stream.offset += count;
    // Without this flag nghttp2 would ask for more data and not end the stream.
    if (stream.offset == stream.body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
}

int onH2BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    // Creates the entry for a new request only. Trailers are HEADERS frames of another category;
    // they keep the entry, and onH2Header adds their fields to the same list.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        session.streams[frame->hd.stream_id].request = session.connection->newRequest("HTTP/2");
    }
    return 0;
}

int onH2Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
               std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
               std::uint8_t, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    const auto found = session.streams.find(frame->hd.stream_id);
    if (found == session.streams.end()) {
        return 0;
    }
    RecordedRequest& request = found->second.request;
    std::string key(reinterpret_cast<const char*>(name), nameLength);
    std::string text(reinterpret_cast<const char*>(value), valueLength);
    if (key == ":method") {
        request.method = text;
    } else if (key == ":path") {
        request.target = text;
    }
    request.headers.emplace_back(std::move(key), std::move(text));
    return 0;
}

int onH2Data(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
             std::size_t length, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    const auto found = session.streams.find(streamId);
    if (found != session.streams.end()) {
        found->second.request.body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
}

// Runs once a request is complete, inside nghttp2's receive callback, so the test's handler runs
// on the connection's thread. The faults that return early submit nothing: the first two leave a
// flag for serve(), and NEVER_ANSWER keeps the stream open, which also exempts the connection from
// the idle limit.
int answerH2(nghttp2_session* raw, H2Session& session, std::int32_t streamId)
{
    H2Stream& stream = session.streams[streamId];
    RecordedRequest& request = stream.request;
    splitTarget(request);
    session.receive(request);
    stream.reply = session.reply(request);
    const Reply& reply = stream.reply;
    switch (reply.fault) {
    case Fault::CLOSE_WITHOUT_ANSWER:
        session.closeNow = true;
        return 0;
    case Fault::GARBAGE:
        session.garbage = true;
        return 0;
    case Fault::NEVER_ANSWER:
        return 0;
    case Fault::DELAY_BEFORE_HEADERS:
        // This blocks the whole connection, including its other streams, whereas DELAY_IN_BODY
        // holds up just its own stream.
        session.connection->pause(reply.delay);
        break;
    default:
        break;
    }
    std::string encodingName;
    stream.body = wireBody(reply, encodingName);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(reply.status));
    for (const auto& [name, value] : reply.headers) {
        // HTTP/2 requires lower-case field names; on HTTP/1.1 the names go out as the reply spells
        // them.
        fields.emplace_back(lower(name), value);
    }
    if (!encodingName.empty()) {
        fields.emplace_back("content-encoding", encodingName);
    }
    const bool endless = reply.fault == Fault::ENDLESS_BODY;
    if (!endless) {
        fields.emplace_back("content-length", std::to_string(stream.body.size()));
    }
    // Built in a second pass, when `fields` has stopped growing. Short strings keep their text
    // inside the string object, so a reallocation of `fields` would invalidate pointers taken
    // earlier.
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
        nva.push_back(field(name, value));
    }
    // For HEAD the content-length still states the size, but no provider is passed, and nghttp2
    // ends the stream with the headers.
    const bool withBody = (endless || !stream.body.empty()) && request.method != "HEAD";
    nghttp2_data_provider provider{};
    provider.read_callback = &readH2Body;
    return nghttp2_submit_response(raw, streamId, nva.data(), nva.size(),
                                   withBody ? &provider : nullptr) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Answers when END_STREAM arrives, on the HEADERS frame of a request without a body or on a later
// frame. nghttp2 reports a frame here after its fields and data chunks, so the request is complete
// by then.
int onH2Frame(nghttp2_session* raw, const nghttp2_frame* frame, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    const bool requestEnds =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!requestEnds || session.streams.count(frame->hd.stream_id) == 0) {
        return 0;
    }
    return answerH2(raw, session, frame->hd.stream_id);
}

int onH2StreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* user)
{
    H2Session& session = *static_cast<H2Session*>(user);
    const auto found = session.streams.find(streamId);
    if (found != session.streams.end()) {
        const H2Stream& stream = found->second;
        // An answer counts as aborted when the stream closes with an error before its body was
        // fully handed over. The reset that RESET_IN_BODY causes is the server's own doing and is
        // left out.
        if (errorCode != NGHTTP2_NO_ERROR && stream.offset < stream.body.size() &&
            stream.reply.fault != Fault::RESET_IN_BODY) {
            ++session.aborted;
        }
        session.streams.erase(found);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The server

namespace {

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* offered, unsigned int offeredLength, void* arg)
{
    // Protocol names with a length byte in front, in the server's order of preference, so h2 wins
    // if the client offers both. The lists are static because the selected name may point into
    // them after the return.
    static const unsigned char both[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    static const unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    const bool offerH2 = arg != nullptr;
    unsigned char* selected = nullptr;
    const int result = offerH2 ? SSL_select_next_proto(&selected, outLength, both, sizeof(both),
                                                       offered, offeredLength)
                               : SSL_select_next_proto(&selected, outLength, http1, sizeof(http1),
                                                       offered, offeredLength);
    if (result != OPENSSL_NPN_NEGOTIATED) {
        // No common protocol does not fail the handshake: it goes on without ALPN, and serve()
        // then speaks HTTP/1.1.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The caller owns the returned context. The BIOs read the PEM texts in place, so `identity` has to
// live just for this call. Throws std::runtime_error when the context cannot be made or loaded.
SSL_CTX* makeServerContext(const TestCertificates::Identity& identity, bool offerH2)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        throw std::runtime_error("cannot make a TLS context");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(identity.certificatePem.data(),
                        static_cast<int>(identity.certificatePem.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size())),
        &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    static const unsigned char sessionContext[] = "zq-test-monitoring-server";
    // Tests the parsed objects before using them. The context takes references of its own, so the
    // unique_ptrs can release theirs. The `- 1` leaves the closing zero of the string out of the
    // session context.
    if (!cert || !key || SSL_CTX_use_certificate(context, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
        SSL_CTX_set_session_id_context(context, sessionContext, sizeof(sessionContext) - 1) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot load the server certificate");
    }
    // Caching sessions lets a client's later connection resume, which tests see as tlsResumed in
    // their requests.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    // The ALPN callback's argument says whether h2 is offered (non-null) or not.
    static int offerMarker = 0;
    SSL_CTX_set_alpn_select_cb(context, &selectAlpn, offerH2 ? &offerMarker : nullptr);
    return context;
}

} // namespace

// The order matters: the TLS context and the default routes are ready before the socket listens,
// and the accept thread starts last because it uses all of them. Throws std::invalid_argument for
// TLS without certificates and std::runtime_error when the socket cannot be set up.
TestMonitoringServer::TestMonitoringServer(const Options& options)
    : m_options(options), m_impl(std::make_unique<Impl>()), m_silent(options.silent),
      m_slowBytePauseMs(options.slowBytePause.count())
{
    if (options.transport == Transport::TLS) {
        if (options.certificates == nullptr) {
            throw std::invalid_argument("a TLS server needs certificates");
        }
        m_impl->tls = makeServerContext(options.useFallbackCertificate
                                            ? options.certificates->fallbackServer()
                                            : options.certificates->server(),
                                        options.offerH2);
    }
    // Default routes, which a test can replace with route(). A POST to the communication path gets
    // a response for each request message in it; the other two paths answer with a default Reply.
    route(COMMUNICATION_PATH, [](const RecordedRequest& request) {
        return request.method == "POST" ? Reply::answers(request) : Reply{};
    });
    route(SPAN_EXPORT_PATH, [](const RecordedRequest&) { return Reply{}; });
    route(AGENT_SPANS_PATH, [](const RecordedRequest&) { return Reply{}; });

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        throw std::runtime_error("socket failed");
    }
    // Allows a fixed port to be bound again while old connections of an earlier server are still
    // in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free one; getsockname below then tells which, and url() uses
    // it.
    address.sin_port = htons(options.port);
    socklen_t length = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

TestMonitoringServer::~TestMonitoringServer()
{
    // The accept thread must have ended before the listener is closed, or it could poll a
    // descriptor that by then belongs to something else.
    stop();
    ::close(m_listener);
}

// Can be called more than once: the second call finds no joinable acceptor and an empty list.
// Threads notice m_stopping within their short poll slices, but a handler that blocks also blocks
// this call. It must not be called from a handler, as that thread would have to join itself.
void TestMonitoringServer::stop()
{
    m_stopping = true;
    // The acceptor goes first because it is the one that adds to m_connections; after this join
    // the list is final.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out under the lock and joined without it. Connection threads need m_mutex to
        // record and to look up replies, so joining while holding it would deadlock.
        connections.swap(m_connections);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

std::string TestMonitoringServer::url(const std::string& path) const
{
    return url("127.0.0.1", path);
}

// The host goes into the URL as given. With TLS it should be a name the certificate covers, such
// as localhost.
std::string TestMonitoringServer::url(const std::string& host, const std::string& path) const
{
    const char* scheme = m_options.transport == Transport::TLS ? "https" : "http";
    return std::string(scheme) + "://" + host + ":" + std::to_string(m_port) + path;
}

// Replaces an earlier handler for the same path. Handlers run on connection threads, without the
// lock and possibly several at once, so they have to guard whatever state they share.
void TestMonitoringServer::route(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = std::move(handler);
}

// Appends to replies still waiting for this path. Each is used once and goes before the route:
// after scripting two 503 replies, the third request gets the route's answer again.
void TestMonitoringServer::script(const std::string& path, std::vector<Reply> replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& queue = m_scripts[path];
    for (Reply& reply : replies) {
        queue.push_back(std::move(reply));
    }
}

std::vector<RecordedRequest> TestMonitoringServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// With 5 requests recorded and first = 2 this returns the last three; an index at or past the end
// gives an empty list. A test can note requestCount() and later fetch just what came after it.
std::vector<RecordedRequest> TestMonitoringServer::requestsFrom(std::size_t first) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (first >= m_requests.size()) {
        return {};
    }
    return {m_requests.begin() + static_cast<std::ptrdiff_t>(first), m_requests.end()};
}

// Returns the contents in order of arrival. It depends on the decoded envelopes, so it finds
// nothing when keepBodies is off, and it skips requests whose body was not decoded into a
// container.
std::vector<std::string> TestMonitoringServer::messages(int contentType) const
{
    std::vector<std::string> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const RecordedRequest& request : m_requests) {
        if (!request.envelopes) {
            continue;
        }
        for (const Envelope& envelope : *request.envelopes) {
            for (const EnvelopeMessage& message : envelope.messages) {
                if (message.contentType == contentType) {
                    found.push_back(message.content);
                }
            }
        }
    }
    return found;
}

// Counts in how many messages each marker occurs, not how often. With the prefix "id-", the
// messages "id-1 id-1 id-2" and "id-2" give id-1 = 1 and id-2 = 2. An empty prefix would match at
// every position and therefore gives an empty map.
std::map<std::string, std::size_t> TestMonitoringServer::markerCounts(int contentType,
                                                                      std::string_view prefix) const
{
    // A marker runs on over these bytes, so a dot right after it becomes part of it and "id-1."
    // differs from "id-1". The cast is needed because isalnum is undefined for negative values.
    const auto markerByte = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    };
    std::map<std::string, std::size_t> counts;
    if (prefix.empty()) {
        return counts;
    }
    for (const std::string& content : messages(contentType)) {
        std::set<std::string> inMessage;
        // The search goes on one byte further, not behind the marker, so a prefix that occurs
        // again inside a marker starts one of its own.
        for (std::size_t at = content.find(prefix); at != std::string::npos;
             at = content.find(prefix, at + 1)) {
            std::size_t end = at + prefix.size();
            while (end < content.size() && markerByte(content[end])) {
                ++end;
            }
            inMessage.insert(content.substr(at, end - at));
        }
        for (const std::string& marker : inMessage) {
            ++counts[marker];
        }
    }
    return counts;
}

std::size_t TestMonitoringServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// Compares with the number of requests now in the list, so clearRequests() starts the count anew.
// A server that discards requests records none, and a wait for one or more then runs into the
// timeout.
bool TestMonitoringServer::waitForRequests(std::size_t count,
                                           std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void TestMonitoringServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

int TestMonitoringServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

// HTTP/1.1 failures are counted at once, those of an HTTP/2 connection only when that connection
// ends.
int TestMonitoringServer::abortedAnswers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aborted;
}

void TestMonitoringServer::receive(RecordedRequest& request)
{
    // Skips decoding as well as recording. The request keeps its raw body, which answersWith
    // decodes itself if a handler needs the envelopes.
    if (m_options.discard) {
        return;
    }
    decodeBody(request);
    record(request);
}

void TestMonitoringServer::record(const RecordedRequest& request)
{
    // Called without the lock and before the request is in the list, so the callback may use the
    // server's accessors but will not find this request there. It sees the bodies even when
    // keepBodies is off.
    if (m_options.onRecorded) {
        m_options.onRecorded(request);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy goes into the list. Emptying it below does not affect the caller's request, which
        // the handler still needs to build its answer.
        m_requests.push_back(request);
        if (!m_options.keepBodies) {
            // Swapped out: assigning an empty string would keep the capacity.
            RecordedRequest& kept = m_requests.back();
            std::string().swap(kept.body);
            std::string().swap(kept.decodedBody);
            kept.envelopes.reset();
        }
    }
    m_recorded.notify_all();
}

// Reads both switches afresh for each request, so a change takes effect on connections already
// open. A silent server does not touch the scripts, and their replies wait until it speaks again.
Reply TestMonitoringServer::replyFor(const RecordedRequest& request)
{
    if (m_silent.load()) {
        return Reply::withFault(Fault::NEVER_ANSWER);
    }
    if (const std::int64_t pause = m_slowBytePauseMs.load(); pause > 0) {
        Reply reply = scriptedOrRouted(request);
        reply.trickle = std::chrono::milliseconds(pause);
        reply.trickleHead = true;
        return reply;
    }
    return scriptedOrRouted(request);
}

// Picks the next scripted reply for the path, else the route's handler, else a 404. The request
// method plays no part in the choice.
Reply TestMonitoringServer::scriptedOrRouted(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto scripted = m_scripts.find(request.path);
        if (scripted != m_scripts.end() && !scripted->second.empty()) {
            // Taken and removed under one lock, so two connections cannot get the same scripted
            // reply.
            Reply reply = std::move(scripted->second.front());
            scripted->second.pop_front();
            return reply;
        }
        const auto routed = m_routes.find(request.path);
        if (routed != m_routes.end()) {
            // Copied so that it can run after the lock is released. Under the lock, a handler that
            // calls the server would deadlock and a slow one would hold up other connections.
            handler = routed->second;
        }
    }
    if (!handler) {
        Reply notFound = Reply::text("not found");
        notFound.status = 404;
        return notFound;
    }
    return handler(request);
}

namespace {

// A client that leaves in mid-answer makes the next write raise SIGPIPE in the writing thread;
// TLS writes go through write(2), which has no MSG_NOSIGNAL. Blocked, the signal stays pending
// on the server's own threads (inherited by each connection thread) and the write fails with
// EPIPE instead of ending the test process.
void blockPipeSignalInThisThread()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

} // namespace

void TestMonitoringServer::acceptLoop()
{
    blockPipeSignalInThisThread();
    while (!m_stopping) {
        pollfd entry{m_listener, POLLIN, 0};
        // The short poll makes the loop look at m_stopping regularly; a blocking accept would
        // leave stop() waiting for the next client.
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        // Non-blocking, because the reads and writes of Connection rely on getting control back to
        // keep their deadlines and to notice a stop.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // An answer goes out in several writes (head, body): without this, Nagle's algorithm
        // holds the later ones until the client's delayed acknowledgement, 40 ms a request.
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        // Held while the thread starts and is stored, so its number and its place in the list
        // belong together. Finished threads stay in the list until stop() joins them.
        std::lock_guard<std::mutex> lock(m_mutex);
        const int number = ++m_accepted;
        m_connections.emplace_back([this, fd, number] {
            blockPipeSignalInThisThread();
            // An exception leaving a thread function would end the process. std::stoul throws on a
            // content length or chunk size it cannot read, and a handler may throw too.
            try {
                serve(fd, number);
            } catch (const std::exception&) {
                // A request the server cannot parse ends its connection, not the test.
            }
            ::close(fd);
        });
    }
}

namespace {

bool readChunkedBody(TestMonitoringServer::Connection& c, std::string& body);
void sendEndlessBody(TestMonitoringServer::Connection& c, const Reply& reply);

} // namespace

// Serves one connection from the first byte until either side ends it. It settles the protocol
// first, by ALPN under TLS and by the preface on plaintext, then runs the HTTP/2 loop or the
// HTTP/1.1 loop. Returning is how a connection ends: the caller closes the socket.
void TestMonitoringServer::serve(int fd, int number)
{
    Connection c{*this, fd, number, nullptr, false, {}};
    // Owns the TLS object; c.ssl just borrows it. SSL_set_fd does not hand over the socket, so
    // freeing this object leaves the closing to acceptLoop.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    bool h2 = false;
    if (m_impl->tls != nullptr) {
        ssl.reset(SSL_new(m_impl->tls));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
            return;
        }
        c.ssl = ssl.get();
        if (!c.handshake()) {
            ERR_clear_error();
            return;
        }
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(c.ssl, &protocol, &length);
        // Without an agreed protocol the length is 0 and the pointer null, so the length must be
        // tested before memcmp.
        h2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
    } else {
        // Prior knowledge: an HTTP/2 client starts with the preface.
        while (c.in.size() < H2_PREFACE.size() &&
               H2_PREFACE.substr(0, c.in.size()) == std::string_view(c.in)) {
            // Asks for one more byte as long as everything so far fits the preface. "GET" differs
            // at its first byte and "POST" at its second, so a short HTTP/1.1 request is not kept
            // waiting for 24 bytes. Nothing is removed from `in`: either parser still needs these
            // bytes.
            if (!c.fill(c.in.size() + 1)) {
                return;
            }
        }
        h2 = std::string_view(c.in).substr(0, H2_PREFACE.size()) == H2_PREFACE;
    }

    if (h2) {
        H2Session session;
        session.server = this;
        session.connection = &c;
        session.reply = [this](const RecordedRequest& request) { return replyFor(request); };
        session.receive = [this](RecordedRequest& request) { receive(request); };
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return;
        }
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &onH2BeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &onH2Header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onH2Data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onH2Frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onH2StreamClose);
        nghttp2_session* raw = nullptr;
        const int created = nghttp2_session_server_new(&raw, callbacks, &session);
        // nghttp2 has copied the callbacks into the session, so they can go whether or not the
        // session was created.
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            return;
        }
        std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(
            raw, &nghttp2_session_del);
        // A server has to open with a SETTINGS frame; this empty one keeps the protocol's
        // defaults.
        nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
        auto idleUntil = Clock::now() + IO_TIMEOUT;
        // Each round sends what is ready, acts on the fault flags, resumes streams that are due
        // and then handles input. Sending comes first so that answers produced by the last input
        // go out before the thread waits again.
        while (!m_stopping) {
            const std::uint8_t* out = nullptr;
            ssize_t pending = 0;
            bool sent = true;
            // The returned bytes are valid until the next nghttp2 call, so they are sent at once.
            // An endless body does not trap the thread here: production stops when the client's
            // flow-control window is used up, and the window grows again only through input
            // handled below.
            while ((pending = nghttp2_session_mem_send(raw, &out)) > 0) {
                if (!c.send(std::string_view(reinterpret_cast<const char*>(out),
                                             static_cast<std::size_t>(pending)))) {
                    sent = false;
                    break;
                }
            }
            if (session.garbage) {
                c.send(GARBAGE);
                break;
            }
            if (!sent || pending < 0 || session.closeNow) {
                break;
            }
            bool waiting = false;
            for (auto& [id, stream] : session.streams) {
                if (stream.deferred) {
                    // While a stream is on hold the read below waits 5 ms instead of 20, so the
                    // resume is not much later than planned.
                    waiting = true;
                    if (Clock::now() >= stream.resumeAt) {
                        stream.deferred = false;
                        nghttp2_session_resume_data(raw, id);
                    }
                }
            }
            if (nghttp2_session_want_read(raw) == 0 && nghttp2_session_want_write(raw) == 0) {
                break;
            }
            if (!c.in.empty()) {
                const std::string input = std::move(c.in);
                // A moved-from string has unspecified content, and readSome will append to this
                // one.
                c.in.clear();
                if (nghttp2_session_mem_recv(raw,
                                             reinterpret_cast<const std::uint8_t*>(input.data()),
                                             input.size()) < 0) {
                    break;
                }
                idleUntil = Clock::now() + IO_TIMEOUT;
                continue;
            }
            const ssize_t received = c.readSome(std::chrono::milliseconds(waiting ? 5 : 20));
            if (received < 0) {
                for (const auto& [id, stream] : session.streams) {
                    // The client has gone while these answers were half sent. Streams it reset
                    // earlier were counted and erased by onH2StreamClose, so none is counted
                    // twice.
                    if (stream.offset > 0 && stream.offset < stream.body.size()) {
                        ++session.aborted;
                    }
                }
                break;
            }
            // The idle limit applies only when no stream is open, so an unanswered request keeps
            // its connection until the client leaves or the server stops.
            if (received == 0 && !waiting && session.streams.empty() && Clock::now() > idleUntil) {
                break;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted += session.aborted;
        ERR_clear_error();
        return;
    }

    // One round per request; getting to the end of the body of the loop keeps the connection for
    // the next request, and each break closes it.
    for (;;) {
        const std::size_t headEnd = c.fillUntil("\r\n\r\n");
        if (headEnd == std::string::npos) {
            break;
        }
        RecordedRequest request = c.newRequest("HTTP/1.1");
        // Keeps the line break of the last header but not the empty line, so every line ends in
        // CRLF and the header loop always finds its end. For "GET / HTTP/1.1" with one header "A:
        // b", headEnd is 20: rawHead gets 22 bytes and 24 are erased.
        request.rawHead = c.in.substr(0, headEnd + 2);
        c.in.erase(0, headEnd + 4);
        const std::size_t lineEnd = request.rawHead.find("\r\n");
        const std::string line = request.rawHead.substr(0, lineEnd);
        const std::size_t methodEnd = line.find(' ');
        const std::size_t targetEnd = line.find(' ', methodEnd + 1);
        if (methodEnd == std::string::npos || targetEnd == std::string::npos) {
            break;
        }
        request.method = line.substr(0, methodEnd);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // bytes from index 4.
        request.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
        splitTarget(request);
        std::size_t at = lineEnd + 2;
        while (at < request.rawHead.size()) {
            const std::size_t end = request.rawHead.find("\r\n", at);
            const std::string_view headerLine =
                std::string_view(request.rawHead).substr(at, end - at);
            const std::size_t colon = headerLine.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trimmed(headerLine.substr(0, colon))),
                                             std::string(trimmed(headerLine.substr(colon + 1))));
            }
            at = end + 2;
        }
        // Has to be sent before the body is read: the client holds the body back until it sees
        // this line, and both sides would wait for each other.
        if (equalsIgnoreCase(request.header("expect").value_or(""), "100-continue")) {
            request.expectedContinue = true;
            if (!c.send("HTTP/1.1 100 Continue\r\n\r\n")) {
                break;
            }
        }
        // Looked at before Content-Length and in lower case, as the coding name is
        // case-insensitive. A request with neither header has no body.
        request.chunked = lower(request.header("transfer-encoding").value_or("")).find("chunked") !=
                          std::string::npos;
        if (request.chunked) {
            if (!readChunkedBody(c, request.body)) {
                break;
            }
        } else if (const auto length = request.header("content-length")) {
            const std::size_t size = std::stoul(*length);
            if (!c.fill(size)) {
                break;
            }
            request.body = c.in.substr(0, size);
            c.in.erase(0, size);
        }
        // Recording comes before the reply is chosen and sent, so a test that has its answer can
        // rely on finding the request, and requests met with a fault are recorded too.
        receive(request);
        const Reply reply = replyFor(request);

        if (reply.fault == Fault::CLOSE_WITHOUT_ANSWER) {
            break;
        }
        if (reply.fault == Fault::NEVER_ANSWER) {
            c.waitForPeerToLeave();
            break;
        }
        if (reply.fault == Fault::GARBAGE) {
            c.send(GARBAGE);
            break;
        }
        if (reply.fault == Fault::DELAY_BEFORE_HEADERS) {
            c.pause(reply.delay);
        }
        if (reply.fault == Fault::ENDLESS_BODY) {
            sendEndlessBody(c, reply);
            break;
        }
        std::string encodingName;
        const std::string body = wireBody(reply, encodingName);
        const bool close =
            reply.close || equalsIgnoreCase(request.header("connection").value_or(""), "close");
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? standardReason(reply.status) : reply.reason) +
                           "\r\n";
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
        }
        if (!encodingName.empty()) {
            head += "Content-Encoding: " + encodingName + "\r\n";
        }
        // States the full size for HEAD and for the faults inside the body as well, which is how a
        // client can tell that a body was cut short.
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (close) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        bool headSent = true;
        if (reply.trickleHead && reply.trickle.count() > 0) {
            // One byte per pause: a head of 100 bytes with a 50 ms trickle takes about 5 seconds.
            // The loop tests m_stopping itself, since pause() merely returns early on a stop.
            for (std::size_t i = 0; i < head.size() && headSent && !m_stopping; ++i) {
                c.pause(reply.trickle);
                headSent = c.send(std::string_view(head).substr(i, 1));
            }
        } else {
            headSent = c.send(head);
        }
        if (!headSent) {
            break;
        }
        const std::string_view payload =
            request.method == "HEAD" ? std::string_view() : std::string_view(body);
        bool delivered = true;
        if (reply.fault == Fault::RESET_IN_BODY) {
            // Of 11 bytes 5 are sent. The reset happens when the socket is closed after the break,
            // and it is not counted as an aborted answer because the server causes it.
            c.send(payload.substr(0, payload.size() / 2));
            c.resetOnClose();
            break;
        }
        if (reply.fault == Fault::DELAY_IN_BODY) {
            delivered = c.send(payload.substr(0, payload.size() / 2));
            c.pause(reply.delay);
            // The rest starts where the first part ended: 5 and then 6 of 11 bytes. It is not sent
            // if the first part failed.
            delivered = delivered && c.send(payload.substr(payload.size() / 2));
        } else if (reply.trickle.count() > 0) {
            for (std::size_t i = 0; i < payload.size() && delivered && !m_stopping; ++i) {
                c.pause(reply.trickle);
                delivered = c.send(payload.substr(i, 1));
            }
        } else {
            delivered = c.send(payload);
        }
        if (!delivered) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_aborted;
            break;
        }
        if (close) {
            break;
        }
    }
    ERR_clear_error();
}

namespace {

void sendEndlessBody(TestMonitoringServer::Connection& c, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? standardReason(reply.status) : reply.reason) +
                       "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    // The chunked coding needs no total length, and the closing zero chunk is never sent, so to
    // the client the body stays unfinished.
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!c.send(head)) {
        return;
    }
    std::ostringstream chunkHead;
    chunkHead << std::hex << ENDLESS_CHUNK << "\r\n";
    // Built once and sent over and over: the size in hex (65536 is 10000), the filler and the line
    // break that ends a chunk.
    const std::string chunk = chunkHead.str() + endlessFiller() + "\r\n";
    // Ends when the client leaves (a send fails) or the server stops.
    while (!c.stopping() && c.send(chunk)) {
    }
}

// Appends the decoded chunks to `body` and returns true after the trailers, leaving later bytes in
// `in`. "5", "hello", "0" and an empty line, each ended by CRLF, give "hello". False means that
// the data ended early or the time ran out.
bool readChunkedBody(TestMonitoringServer::Connection& c, std::string& body)
{
    for (;;) {
        const std::size_t lineEnd = c.fillUntil("\r\n");
        if (lineEnd == std::string::npos) {
            return false;
        }
        // Parsing stops at the first character that is no hex digit, so an extension after ';' is
        // ignored. A line that does not start with a number throws, which ends the connection.
        const std::size_t size = std::stoul(c.in.substr(0, lineEnd), nullptr, 16);
        c.in.erase(0, lineEnd + 2);
        if (size == 0) {
            // Trailers up to the empty line.
            for (;;) {
                const std::size_t end = c.fillUntil("\r\n");
                if (end == std::string::npos) {
                    return false;
                }
                c.in.erase(0, end + 2);
                if (end == 0) {
                    return true;
                }
            }
        }
        // The two extra bytes are the line break after the chunk's data, which is erased but not
        // added to the body.
        if (!c.fill(size + 2)) {
            return false;
        }
        body.append(c.in, 0, size);
        c.in.erase(0, size + 2);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

ClosedPort::ClosedPort()
{
    // The socket is bound but never listens: connections to the port are refused, and no other
    // program can take the port while the object lives.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A destructor does not run for a constructor that throws, so the descriptor has to be
        // closed here.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        throw std::runtime_error("cannot reserve a loopback port");
    }
    m_port = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    ::close(m_fd);
}

namespace {

// Takes the generic base of a generated message; the base refers to the message's descriptor, so
// one function packs them all.
std::string packedClusterMessage(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

} // namespace

namespace {
std::optional<std::string>
clusterAnswerWithConfiguration(int contentType, const std::string& runtimeConfigurationJson,
                               std::int64_t revision, bool answerConfigurationRequests);
} // namespace

std::optional<std::string> clusterAnswer(int contentType)
{
    // An empty configuration counts as none, so the initial setup is answered without a
    // configuration part.
    return clusterAnswerWithRuntimeConfiguration(contentType, std::string());
}

std::optional<std::string>
clusterAnswerWithRuntimeConfiguration(int contentType, const std::string& runtimeConfigurationJson)
{
    // The configuration travels in the initial setup response alone, as revision 1; separate
    // configuration requests get empty content.
    return clusterAnswerWithConfiguration(contentType, runtimeConfigurationJson, 1, false);
}

std::optional<std::string>
clusterAnswerWithRuntimeConfiguration(int contentType, const std::string& runtimeConfigurationJson,
                                      std::int64_t revision)
{
    // Also answers separate configuration requests, so a test can deliver a changed configuration
    // later under a new revision.
    return clusterAnswerWithConfiguration(contentType, runtimeConfigurationJson, revision, true);
}

namespace {

// Fills the possible messages as locals that point at one another and packs the one asked for
// before returning, so none of these pointers outlives the call. The result always holds a value:
// unknown content types give an empty string, which answersWith sends as an empty response instead
// of leaving the request unanswered.
std::optional<std::string>
clusterAnswerWithConfiguration(int contentType, const std::string& runtimeConfigurationJson,
                               std::int64_t revision, bool answerConfigurationRequests)
{
    Protocols__Messages__Configuration__RuntimeConfiguration runtime =
        PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    runtime.revision = revision;
    runtime.json = const_cast<char*>(runtimeConfigurationJson.c_str());
    Protocols__Messages__Configuration__AgentMonitoringConfiguration monitoring =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    monitoring.has_revision = 1;
    // Stays at 1 whatever `revision` says; the parameter applies to the runtime configuration
    // alone.
    monitoring.revision = 1;
    monitoring.has_agentmonitoringmode = 1;
    monitoring.agentmonitoringmode = PROTOCOLS__MESSAGES__SHARED__AGENT_MONITORING_MODE__FULL;
    Protocols__Messages__Configuration__ConfigurationResponse configuration =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    configuration.runtimeconfiguration = &runtime;
    configuration.agentmonitoringconfiguration = &monitoring;
    const bool configured = !runtimeConfigurationJson.empty();

    Protocols__Messages__Shared__ClusterTimeResponse time =
        PROTOCOLS__MESSAGES__SHARED__CLUSTER_TIME_RESPONSE__INIT;
    // Wall-clock milliseconds since the epoch, taken anew for each answer.
    time.clustertime = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    Protocols__Messages__Shared__ClusterRuntimeInfoResponse info =
        PROTOCOLS__MESSAGES__SHARED__CLUSTER_RUNTIME_INFO_RESPONSE__INIT;
    // One server entity: a revision without one is ignored.
    Protocols__Messages__Shared__EntityInfo server = PROTOCOLS__MESSAGES__SHARED__ENTITY_INFO__INIT;
    server.has_entity = 1;
    server.entity = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
    server.id = 1;
    Protocols__Messages__Shared__EntityInfo* entities[] = {&server};
    info.n_entityinfo = 1;
    info.entityinfo = entities;
    info.revision = 1;
    info.has_clusterid = 1;
    info.clusterid = 5;
    switch (contentType) {
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_TIME:
        return packedClusterMessage(time.base);
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_RUNTIME_INFO:
        return packedClusterMessage(info.base);
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP: {
        Protocols__Messages__InitialSetupResponse setup =
            PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
        setup.clustertimeresponse = &time;
        setup.clusterruntimeinforesponse = &info;
        // Otherwise the pointer stays null and the field is missing from the packed message.
        if (configured) {
            setup.configurationresponse = &configuration;
        }
        return packedClusterMessage(setup.base);
    }
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG:
        if (answerConfigurationRequests && configured) {
            return packedClusterMessage(configuration.base);
        }
        return std::string();
    default:
        return std::string();
    }
}

} // namespace

} // namespace testserver
