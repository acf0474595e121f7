#pragma once

// The chunk exchange of an upload: reads the archive into one chunk buffer and sends each full
// chunk (and the last one) with its digests, repeating a chunk the server did not take.

#include <zq/md5.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace util {
class Log;
class ZipStreamBuf;
} // namespace util

namespace agent::communication {

class Dispatcher;
class MessageAllocator;

namespace dispatcher {
class ISyncConnection;
} // namespace dispatcher

class FileUploadStream {
public:
    /// Waits the duration unless the upload is cancelled meanwhile; false when cancelled.
    using Pause = std::function<bool(std::chrono::nanoseconds)>;

    /// The sends are repeated this often at most (11 sends in all).
    static constexpr int MAX_REPETITIONS = 10;

    FileUploadStream(util::Log* log, Dispatcher& dispatcher, Pause pause,
                     std::chrono::nanoseconds retryPause);
    ~FileUploadStream();
    FileUploadStream(const FileUploadStream&) = delete;
    FileUploadStream& operator=(const FileUploadStream&) = delete;

    /// Starts an attempt from the beginning: nothing acknowledged, a fresh total digest, a new
    /// zero-filled buffer of chunkSize bytes (none for a size of 0 or less).
    void init(std::int64_t handleId, std::uint32_t targetType, std::int64_t targetId,
              std::int32_t chunkSize, dispatcher::ISyncConnection* connection);
    /// Sends what the archive has produced: full chunks while it is open, everything (the last
    /// chunk marked complete) once `archiveOpen` is false. False when the attempt failed.
    bool upload(std::istream& archive, util::ZipStreamBuf& source, bool archiveOpen);
    void cancel() noexcept { m_cancelled.store(true); }

    /// Archive bytes read since the stream was made, over all attempts: after a failed attempt
    /// that consumed any, the archive cannot be sent again.
    std::int64_t consumedBytes() const noexcept { return m_consumed; }
    std::int64_t transferredBytes() const noexcept { return m_transferred; }

private:
    bool readChunk(std::istream& archive);
    bool uploadChunks(std::istream& archive, util::ZipStreamBuf& source, bool archiveOpen);
    void computeDigests(bool last);
    /// The chunk's bytes and digest, and on the last chunk the completion and total digest.
    template <class Request>
    void fillPayload(Request& request, MessageAllocator& allocator, bool last) const;
    void sendFirstChunk(bool transferComplete);
    void sendChunk(std::int32_t transferProgress, bool transferComplete);
    /// Runs one send-and-check with the repetition rules; `send` returns the server's
    /// FILEHANDLING_ERROR_CODE (it throws on a refused chunk).
    void repeatSend(bool logRepetitions, const std::function<void(std::int32_t&)>& send);
    void acknowledged() noexcept;
    std::string position() const;

    util::Log* m_log;
    Dispatcher& m_dispatcher;
    Pause m_pause;
    std::chrono::nanoseconds m_retryPause;
    std::uint32_t m_targetType = 0;
    std::int64_t m_targetId = 0;
    std::int64_t m_handleId = 0;
    std::int32_t m_chunkSize = 0;
    dispatcher::ISyncConnection* m_connection = nullptr;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::int32_t m_filled = 0;
    std::int32_t m_chunkId = 0;
    std::int64_t m_transferred = 0;
    std::int64_t m_consumed = 0;
    MD5_CTX m_md5Total{};
    std::uint8_t m_chunkDigest[ZQ_MD5_DIGEST_LENGTH]{};
    std::uint8_t m_totalDigest[ZQ_MD5_DIGEST_LENGTH]{};
    bool m_zeroWarned = false;
    std::atomic<bool> m_cancelled{false};
};

} // namespace agent::communication
