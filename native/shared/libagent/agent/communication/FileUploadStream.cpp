#include <agent/communication/FileUploadStream.h>

#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherException.h>
#include <agent/communication/FileUploadMessages.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <communication/TransportException.h>
#include <util/Log.h>
#include <util/ZipStreamBuf.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace agent::communication {

namespace fileuploadstream {

/// A copy of the bytes in allocator memory, so that freeing the message frees it too.
ProtobufCBinaryData copyBytes(MessageAllocator& allocator, const std::uint8_t* data,
                              std::size_t length)
{
    void* block = allocator.alloc(length == 0 ? 1 : length);
    if (block == nullptr) {
        throw OutOfMessageBuffersException(length);
    }
    std::memcpy(block, data, length);
    return ProtobufCBinaryData{length, static_cast<std::uint8_t*>(block)};
}

} // namespace fileuploadstream

using fileuploadstream::copyBytes;
using util::Log;

FileUploadStream::FileUploadStream(util::Log* log, Dispatcher& dispatcher, Pause pause,
                                   std::chrono::nanoseconds retryPause)
    : m_log(log), m_dispatcher(dispatcher), m_pause(std::move(pause)), m_retryPause(retryPause)
{
}

FileUploadStream::~FileUploadStream() = default;

void FileUploadStream::init(std::int64_t handleId, std::uint32_t targetType,
                            std::int64_t targetId, std::int32_t chunkSize,
                            dispatcher::ISyncConnection* connection)
{
    m_transferred = 0;
    m_filled = 0;
    m_chunkId = 0;
    m_zeroWarned = false;
    m_cancelled.store(false);
    MD5Init(&m_md5Total);
    m_handleId = handleId;
    m_targetType = targetType;
    m_targetId = targetId;
    m_chunkSize = chunkSize;
    m_connection = connection;
    m_buffer.reset();
    if (chunkSize > 0) {
        m_buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(chunkSize));
    }
}

std::string FileUploadStream::position() const
{
    return fmt::format("handleId: {}, transferred: {}, chunkId: {}", m_handleId, m_transferred,
                       m_chunkId);
}

bool FileUploadStream::readChunk(std::istream& archive)
{
    auto* start = reinterpret_cast<char*>(m_buffer.get()) + m_filled;
    archive.read(start, m_chunkSize - m_filled);
    if (archive.bad()) {
        throw std::runtime_error("error during reading from stream");
    }
    const auto count = static_cast<std::int32_t>(archive.gcount());
    m_filled += count;
    m_consumed += count;
    MD5Update(&m_md5Total, start, count);
    return m_filled == m_chunkSize;
}

bool FileUploadStream::upload(std::istream& archive, util::ZipStreamBuf& source, bool archiveOpen)
{
    if (!m_buffer) {
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING,
                              "FileUploadStream: Illegal ChunkSize configured");
        }
        return false;
    }
    if (!archiveOpen && !source.isSourceClosed()) {
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING,
                              "FileUploadStream: Reject closed upload on open zip stream");
        }
        return false;
    }
    bool result = false;
    try {
        result = uploadChunks(archive, source, archiveOpen);
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "FileUploadStream: Upload of zipped stream failed. {} - {}",
                              position(), e.what());
        }
        result = false;
    }
    if (!archiveOpen) {
        m_buffer.reset();
    }
    return result;
}

bool FileUploadStream::uploadChunks(std::istream& archive, util::ZipStreamBuf& source,
                                    bool archiveOpen)
{
    // Reading goes on after an earlier end of the data produced so far.
    archive.clear();
    bool atEnd = false;
    if (m_transferred == 0) {
        const bool full = readChunk(archive);
        if (archiveOpen && !full) {
            return true; // the partial buffer waits for more data
        }
        sendFirstChunk(!archiveOpen && archive.eof());
        if (!full) {
            return true;
        }
        atEnd = archive.eof();
    }
    for (;;) {
        if (atEnd) {
            return true;
        }
        if (m_cancelled.load() || archive.rdstate() != std::ios_base::goodbit) {
            return false;
        }
        const bool full = readChunk(archive);
        if (archiveOpen && !full) {
            return true;
        }
        bool closed = false;
        const std::int64_t total = source.getTotalBytes(closed);
        std::int32_t transferProgress = -1;
        if (closed && total == 0) {
            // An archive of in-memory entries only counts no source bytes: its progress is
            // unknown, which is no reason to give up the upload.
            if (!m_zeroWarned && Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING,
                                  "FileUploadStream: Upload of zipped stream failed. handleId: {} "
                                  "unexpectedly zeroed",
                                  m_handleId);
            }
            m_zeroWarned = true;
        } else if (closed) {
            transferProgress = static_cast<std::int32_t>(
                std::clamp<std::int64_t>(source.getBytesRead() * 100 / total, 0, 100));
        }
        sendChunk(transferProgress, !archiveOpen && archive.eof());
        if (!full) {
            return true;
        }
        atEnd = archive.eof();
    }
}

void FileUploadStream::computeDigests(bool last)
{
    if (m_filled > 0) {
        MD5_CTX chunk;
        MD5Init(&chunk);
        MD5Update(&chunk, m_buffer.get(), m_filled);
        MD5Final(&chunk, m_chunkDigest);
    }
    if (last) {
        // Final on a copy: the running digest stays usable.
        MD5_CTX total = m_md5Total;
        MD5Final(&total, m_totalDigest);
    }
}

void FileUploadStream::repeatSend(bool logRepetitions,
                                  const std::function<void(std::int32_t&)>& send)
{
    for (int repetitions = 0;; ++repetitions) {
        std::int32_t errorCode = fileupload::NO_ERROR;
        try {
            send(errorCode);
            return;
        } catch (const ::communication::TransportException& e) {
            if (logRepetitions && Log::isLoggable(m_log, Log::LEVEL_INFO)) {
                Log::logFormatted(m_log, Log::LEVEL_INFO,
                                  "FileUploadStream: TransportException while sending chunk. {}, "
                                  "retries: {} - {}",
                                  position(), repetitions, e.what());
            }
            // A cancelled upload does not wait for the next try.
            if (repetitions >= MAX_REPETITIONS || !m_pause(m_retryPause)) {
                throw;
            }
        } catch (const ResponseErrorException&) {
            throw;
        } catch (const std::exception& e) {
            if (logRepetitions && Log::isLoggable(m_log, Log::LEVEL_INFO)) {
                Log::logFormatted(m_log, Log::LEVEL_INFO,
                                  "FileUploadStream: Exception while sending chunk. {}, retries: "
                                  "{} - {}",
                                  position(), repetitions, e.what());
            }
            if (repetitions >= MAX_REPETITIONS ||
                (errorCode != fileupload::NO_ERROR && errorCode != fileupload::RESEND_CHUNK)) {
                throw;
            }
        }
    }
}

namespace fileuploadstream {

/// Fills the fields both chunk requests share and sends the request; the response's error code
/// lands in `errorCode` and refusals throw. No response counts as a failed send.
template <class Request, class Response, class Fill, class Check>
void sendAndCheck(Dispatcher& dispatcher, std::uint32_t targetType, std::int64_t targetId,
                  dispatcher::ISyncConnection* connection, std::int64_t handleId,
                  std::int32_t& errorCode, Fill fill, Check check)
{
    MessageAllocator& allocator = dispatcher.getMessageAllocator();
    UnpackedMessagePointer<typename Request::Type> request(Request::create(allocator));
    fill(*request, allocator);
    SendContext context;
    context.target = Target{static_cast<std::int32_t>(targetType), targetId};
    std::optional<MessageContext<Response>> response =
        dispatcher.template sendSync<Request, Response>(request.release(), context, connection);
    if (!response || response->get() == nullptr) {
        throw std::runtime_error("received no response for chunk");
    }
    const auto& answer = **response;
    errorCode = answer.has_errorcode ? static_cast<std::int32_t>(answer.errorcode)
                                     : fileupload::NO_ERROR;
    if (errorCode != fileupload::NO_ERROR) {
        throw std::runtime_error(fmt::format("received errorcode: {} ({})",
                                             fileupload::errorCodeName(errorCode), errorCode));
    }
    if (answer.handleid != handleId) {
        throw std::runtime_error(fmt::format("HandleId mismatch received: {}, expected: {}",
                                             answer.handleid, handleId));
    }
    check(answer);
}

} // namespace fileuploadstream

template <class Request>
void FileUploadStream::fillPayload(Request& request, MessageAllocator& allocator, bool last) const
{
    if (m_filled > 0) {
        request.has_chunk = 1;
        request.chunk = copyBytes(allocator, m_buffer.get(), static_cast<std::size_t>(m_filled));
        request.has_md5chunk = 1;
        request.md5chunk = copyBytes(allocator, m_chunkDigest, sizeof m_chunkDigest);
    }
    if (last) {
        request.has_transfercomplete = 1;
        request.transfercomplete = 1;
        request.has_md5total = 1;
        request.md5total = copyBytes(allocator, m_totalDigest, sizeof m_totalDigest);
    }
}

void FileUploadStream::sendFirstChunk(bool transferComplete)
{
    m_chunkId = 1;
    computeDigests(transferComplete);
    repeatSend(false, [&](std::int32_t& errorCode) {
        fileuploadstream::sendAndCheck<FileUploadFirstChunkRequestMessage,
                                       FileUploadFirstChunkResponseMessage>(
            m_dispatcher, m_targetType, m_targetId, m_connection, m_handleId, errorCode,
            [&](Protocols__Messages__FileUploadFirstChunkRequest& request,
                MessageAllocator& allocator) {
                request.has_handleid = 1;
                request.handleid = m_handleId;
                fillPayload(request, allocator, transferComplete);
            },
            [](const Protocols__Messages__FileUploadFirstChunkResponse&) {});
    });
    acknowledged();
}

void FileUploadStream::sendChunk(std::int32_t transferProgress, bool transferComplete)
{
    computeDigests(transferComplete);
    repeatSend(true, [&](std::int32_t& errorCode) {
        fileuploadstream::sendAndCheck<FileUploadChunkRequestMessage,
                                       FileUploadChunkResponseMessage>(
            m_dispatcher, m_targetType, m_targetId, m_connection, m_handleId, errorCode,
            [&](Protocols__Messages__FileUploadChunkRequest& request,
                MessageAllocator& allocator) {
                request.handleid = m_handleId;
                request.chunkid = m_chunkId;
                if (transferProgress != -1) {
                    request.has_transferprogress = 1;
                    request.transferprogress = transferProgress;
                }
                fillPayload(request, allocator, transferComplete);
            },
            [this](const Protocols__Messages__FileUploadChunkResponse& answer) {
                if (answer.chunkid != m_chunkId) {
                    throw std::runtime_error(fmt::format(
                        "ChunkId mismatch received: {}, expected: {}", answer.chunkid, m_chunkId));
                }
            });
    });
    acknowledged();
}

void FileUploadStream::acknowledged() noexcept
{
    m_transferred += m_filled;
    ++m_chunkId;
    m_filled = 0;
}

} // namespace agent::communication
