#pragma once

// The server's side of the chunked upload, on a test monitoring server's communication path:
// it records the agent's upload responses (acceptance, alive, error) and chunk requests, checks
// each chunk's digest, keeps the bytes of the chunks it took (the reassembled archive) and
// answers each chunk by a script (accept, resend, a foreign handle or chunk id, an error code,
// no answer, an HTTP failure). Requests of other kinds go to a fallback handler, by default
// the plain answer of every request.

#include "TestMonitoringServer.h"

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/FileUploadChunkRequest.pb-c.h>
#include <protocols/messages/FileUploadChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadFirstChunkRequest.pb-c.h>
#include <protocols/messages/FileUploadFirstChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadResponse.pb-c.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testserver::fileupload {

/// How the stand-in answers one chunk request.
enum class ChunkReply {
    ACCEPT,
    /// FILEHANDLING_ERROR_CODE RESEND_CHUNK (10).
    RESEND,
    /// No error, but the handle id plus one.
    FOREIGN_HANDLE,
    /// No error, but the chunk id plus one (further chunks only).
    FOREIGN_CHUNK,
    /// The action's error code.
    ERROR_CODE,
    /// An envelope without the answer.
    NO_ANSWER,
    /// HTTP 503: a transport failure.
    HTTP_FAILURE,
};

struct ChunkAction {
    ChunkReply reply = ChunkReply::ACCEPT;
    std::int32_t errorCode = 0;
};

/// One chunk request as the agent sent it.
struct ReceivedChunk {
    /// 103 for the first chunk, 104 for the further ones.
    int contentType = 0;
    std::int64_t handleId = 0;
    /// 1 for the first chunk.
    std::int32_t chunkId = 0;
    bool hasChunk = false;
    std::string bytes;
    std::optional<std::string> md5Chunk;
    std::optional<std::string> md5Total;
    bool transferComplete = false;
    std::optional<std::int32_t> transferProgress;
    int target = 0;
    /// md5Chunk is there exactly when bytes are, and is their MD5.
    bool digestOk = false;
    ChunkReply answeredWith = ChunkReply::ACCEPT;
};

/// One FileUploadResponse of the agent.
struct ReceivedResponse {
    /// protocols.dispatching.MEP_TYPE: RESPONSE for the acceptance, ONEWAY for alive and error.
    int mepType = 0;
    std::optional<std::uint32_t> messageId;
    int target = 0;
    /// The 64-bit target id when sent, else the 32-bit one.
    std::optional<std::int64_t> targetId;
    std::optional<std::int64_t> handleId;
    std::optional<std::int32_t> errorCode;
    std::optional<std::int32_t> totalChunkCount;
};

/// The 16 bytes of the MD5 of the data (OpenSSL's, independent of the agent's).
inline std::string md5(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, data.data(), data.size(), digest, &length) == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

class FileUploadStandIn {
public:
    using Fallback = std::function<Reply(const RecordedRequest&)>;

    /// Routes the server's communication path here.
    explicit FileUploadStandIn(TestMonitoringServer& server) : m_data(std::make_shared<Data>())
    {
        std::shared_ptr<Data> data = m_data;
        server.route(COMMUNICATION_PATH,
                     [data](const RecordedRequest& request) { return data->answer(request); });
    }

    /// The next chunk requests get these answers in order; then every chunk is accepted.
    void script(std::vector<ChunkAction> actions)
    {
        std::lock_guard lock(m_data->mutex);
        m_data->actions.insert(m_data->actions.end(), actions.begin(), actions.end());
    }
    /// The server's own requests (upload requests, cancellations) for the agent: they go with
    /// the answer to the agent's next POST, from the server of that id, in the agent's tenant.
    void deliver(std::vector<ServerRequest> requests, std::int64_t senderId)
    {
        std::lock_guard lock(m_data->mutex);
        for (ServerRequest& request : requests) {
            m_data->pending.push_back({std::move(request), senderId});
        }
    }
    /// Answers requests that are no part of an upload.
    void setFallback(Fallback fallback)
    {
        std::lock_guard lock(m_data->mutex);
        m_data->fallback = std::move(fallback);
    }

    /// False: accepted chunks keep no bytes; only their count and running digest
    /// (acceptedBytes, acceptedDigest) remain, so that long uploads do not pile up here.
    void setKeepBytes(bool keep)
    {
        std::lock_guard lock(m_data->mutex);
        m_data->keepBytes = keep;
    }
    std::uint64_t acceptedBytes() const
    {
        std::lock_guard lock(m_data->mutex);
        return m_data->acceptedBytes;
    }
    /// The MD5 of the accepted bytes in order.
    std::string acceptedDigest() const
    {
        std::lock_guard lock(m_data->mutex);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_data->digest.get()) == 0 ||
            EVP_DigestFinal_ex(copy.get(), digest, &length) == 0) {
            return {};
        }
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

    /// Forgets what was received and the rest of the script.
    void clear()
    {
        std::lock_guard lock(m_data->mutex);
        m_data->actions.clear();
        m_data->chunks.clear();
        m_data->responses.clear();
        m_data->acceptedBytes = 0;
        m_data->resetDigest();
    }

    std::vector<ReceivedChunk> chunks() const
    {
        std::lock_guard lock(m_data->mutex);
        return m_data->chunks;
    }
    std::vector<ReceivedResponse> responses() const
    {
        std::lock_guard lock(m_data->mutex);
        return m_data->responses;
    }
    /// The responses that carry an error code, in order.
    std::vector<ReceivedResponse> errorResponses() const
    {
        std::vector<ReceivedResponse> found;
        for (const ReceivedResponse& response : responses()) {
            if (response.errorCode) {
                found.push_back(response);
            }
        }
        return found;
    }
    /// The bytes of the accepted chunks, in order.
    std::string reassembled() const
    {
        std::lock_guard lock(m_data->mutex);
        std::string archive;
        for (const ReceivedChunk& chunk : m_data->chunks) {
            if (chunk.answeredWith == ChunkReply::ACCEPT) {
                archive += chunk.bytes;
            }
        }
        return archive;
    }
    /// Waits until the condition holds over the recorded chunks and responses.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedChunk>&,
                                            const std::vector<ReceivedResponse>&)>& condition,
                   std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_data->mutex);
        return m_data->changed.wait_for(
            lock, timeout, [&] { return condition(m_data->chunks, m_data->responses); });
    }

private:
    struct Data {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<ChunkAction> actions;
        std::vector<std::pair<ServerRequest, std::int64_t>> pending;
        std::vector<ReceivedChunk> chunks;
        std::vector<ReceivedResponse> responses;
        Fallback fallback;
        bool keepBytes = true;
        std::uint64_t acceptedBytes = 0;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(),
                                                                       &EVP_MD_CTX_free};

        Data() { resetDigest(); }

        void resetDigest()
        {
            EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr);
        }

        Reply answer(const RecordedRequest& request)
        {
            // Taken before anything is recorded: a test that waits for a record and then
            // delivers means the next POST, not this one.
            std::vector<std::pair<ServerRequest, std::int64_t>> requests;
            {
                std::lock_guard lock(mutex);
                if (request.method == "POST" && request.envelopes &&
                    !request.envelopes->empty()) {
                    requests.swap(pending);
                }
            }
            Reply reply = answerUpload(request);
            if (requests.empty()) {
                return reply;
            }
            std::vector<Envelope> envelopes =
                unpackEnvelopes(reply.body).value_or(std::vector<Envelope>{});
            if (envelopes.empty()) {
                envelopes.emplace_back();
            }
            envelopes.front().tenantUUID = request.envelopes->front().tenantUUID;
            for (const auto& [serverRequest, senderId] : requests) {
                EnvelopeMessage message;
                message.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
                message.senderId = static_cast<std::int32_t>(senderId);
                message.senderId64 = senderId;
                message.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
                message.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
                message.messageId = serverRequest.messageId;
                message.contentType = serverRequest.contentType;
                message.content = serverRequest.content;
                envelopes.front().messages.push_back(std::move(message));
            }
            reply.status = 200;
            reply.body = packEnvelopes(envelopes);
            return reply;
        }

        Reply answerUpload(const RecordedRequest& request)
        {
            if (!request.envelopes) {
                return Reply::answers(request);
            }
            std::optional<Reply> reply;
            for (const Envelope& envelope : *request.envelopes) {
                for (const EnvelopeMessage& message : envelope.messages) {
                    if (message.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD) {
                        recordResponse(message);
                    } else if (message.contentType ==
                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD_FIRST_CHUNK ||
                               message.contentType ==
                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD_CONTINUED_CHUNK) {
                        reply = answerChunk(request, message);
                    }
                }
            }
            if (reply) {
                return *reply;
            }
            Fallback other;
            {
                std::lock_guard lock(mutex);
                other = fallback;
            }
            return other ? other(request) : Reply::answers(request);
        }

        void recordResponse(const EnvelopeMessage& message)
        {
            Protocols__Messages__FileUploadResponse* response =
                protocols__messages__file_upload_response__unpack(
                    nullptr, message.content.size(),
                    reinterpret_cast<const std::uint8_t*>(message.content.data()));
            ReceivedResponse received;
            received.mepType = message.mepType;
            received.messageId = message.messageId;
            received.target = message.target;
            if (message.targetId64) {
                received.targetId = *message.targetId64;
            } else if (message.targetId) {
                received.targetId = *message.targetId;
            }
            if (response != nullptr) {
                if (response->has_handleid) {
                    received.handleId = response->handleid;
                }
                if (response->has_errorcode) {
                    received.errorCode = response->errorcode;
                }
                if (response->has_totalchunkcount) {
                    received.totalChunkCount = response->totalchunkcount;
                }
                protocols__messages__file_upload_response__free_unpacked(response, nullptr);
            }
            {
                std::lock_guard lock(mutex);
                responses.push_back(received);
            }
            changed.notify_all();
        }

        static std::string bytesOf(const ProtobufCBinaryData& data)
        {
            return std::string(reinterpret_cast<const char*>(data.data), data.len);
        }

        template <class T>
        static void readCommon(const T& request, ReceivedChunk& chunk)
        {
            chunk.hasChunk = request.has_chunk != 0;
            if (request.has_chunk) {
                chunk.bytes = bytesOf(request.chunk);
            }
            if (request.has_md5chunk) {
                chunk.md5Chunk = bytesOf(request.md5chunk);
            }
            if (request.has_md5total) {
                chunk.md5Total = bytesOf(request.md5total);
            }
            chunk.transferComplete = request.has_transfercomplete && request.transfercomplete;
            chunk.digestOk =
                chunk.hasChunk == chunk.md5Chunk.has_value() &&
                (!chunk.md5Chunk || *chunk.md5Chunk == md5(chunk.bytes));
        }

        Reply answerChunk(const RecordedRequest& request, const EnvelopeMessage& message)
        {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.content.data());
            ReceivedChunk chunk;
            chunk.contentType = message.contentType;
            chunk.target = message.target;
            const bool first =
                message.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD_FIRST_CHUNK;
            if (first) {
                auto* parsed = protocols__messages__file_upload_first_chunk_request__unpack(
                    nullptr, message.content.size(), bytes);
                if (parsed == nullptr) {
                    return Reply::withStatus(400);
                }
                chunk.handleId = parsed->handleid;
                chunk.chunkId = 1;
                readCommon(*parsed, chunk);
                protocols__messages__file_upload_first_chunk_request__free_unpacked(parsed,
                                                                                   nullptr);
            } else {
                auto* parsed = protocols__messages__file_upload_chunk_request__unpack(
                    nullptr, message.content.size(), bytes);
                if (parsed == nullptr) {
                    return Reply::withStatus(400);
                }
                chunk.handleId = parsed->handleid;
                chunk.chunkId = parsed->chunkid;
                if (parsed->has_transferprogress) {
                    chunk.transferProgress = parsed->transferprogress;
                }
                readCommon(*parsed, chunk);
                protocols__messages__file_upload_chunk_request__free_unpacked(parsed, nullptr);
            }
            ChunkAction action;
            {
                std::lock_guard lock(mutex);
                if (!actions.empty()) {
                    action = actions.front();
                    actions.pop_front();
                }
                chunk.answeredWith = action.reply;
                if (action.reply == ChunkReply::ACCEPT) {
                    acceptedBytes += chunk.bytes.size();
                    EVP_DigestUpdate(digest.get(), chunk.bytes.data(), chunk.bytes.size());
                }
                if (!keepBytes) {
                    std::string().swap(chunk.bytes);
                }
                chunks.push_back(chunk);
            }
            changed.notify_all();
            switch (action.reply) {
            case ChunkReply::NO_ANSWER:
                return Reply::answersWith(request, [](int) { return std::nullopt; });
            case ChunkReply::HTTP_FAILURE:
                return Reply::withStatus(503);
            default:
                break;
            }
            std::int32_t errorCode = 0;
            std::int64_t handleId = chunk.handleId;
            std::int32_t chunkId = chunk.chunkId;
            if (action.reply == ChunkReply::RESEND) {
                errorCode = 10;
            } else if (action.reply == ChunkReply::ERROR_CODE) {
                errorCode = action.errorCode;
            } else if (action.reply == ChunkReply::FOREIGN_HANDLE) {
                ++handleId;
            } else if (action.reply == ChunkReply::FOREIGN_CHUNK) {
                ++chunkId;
            }
            std::string content = first ? firstChunkAnswer(errorCode, handleId)
                                        : chunkAnswer(errorCode, handleId, chunkId);
            return Reply::answersWith(request, [&content](int) { return content; });
        }

        static std::string firstChunkAnswer(std::int32_t errorCode, std::int64_t handleId)
        {
            Protocols__Messages__FileUploadFirstChunkResponse answer =
                PROTOCOLS__MESSAGES__FILE_UPLOAD_FIRST_CHUNK_RESPONSE__INIT;
            answer.has_errorcode = 1;
            answer.errorcode = static_cast<Protocols__Messages__FILEHANDLINGERRORCODE>(errorCode);
            answer.has_handleid = 1;
            answer.handleid = handleId;
            std::string packed(
                protocols__messages__file_upload_first_chunk_response__get_packed_size(&answer),
                '\0');
            protocols__messages__file_upload_first_chunk_response__pack(
                &answer, reinterpret_cast<std::uint8_t*>(packed.data()));
            return packed;
        }

        static std::string chunkAnswer(std::int32_t errorCode, std::int64_t handleId,
                                       std::int32_t chunkId)
        {
            Protocols__Messages__FileUploadChunkResponse answer =
                PROTOCOLS__MESSAGES__FILE_UPLOAD_CHUNK_RESPONSE__INIT;
            answer.has_errorcode = 1;
            answer.errorcode = static_cast<Protocols__Messages__FILEHANDLINGERRORCODE>(errorCode);
            answer.has_handleid = 1;
            answer.handleid = handleId;
            answer.has_chunkid = 1;
            answer.chunkid = chunkId;
            std::string packed(
                protocols__messages__file_upload_chunk_response__get_packed_size(&answer), '\0');
            protocols__messages__file_upload_chunk_response__pack(
                &answer, reinterpret_cast<std::uint8_t*>(packed.data()));
            return packed;
        }
    };

    std::shared_ptr<Data> m_data;
};

} // namespace testserver::fileupload
