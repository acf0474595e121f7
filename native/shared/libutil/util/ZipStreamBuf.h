#pragma once

#include <util/AprPool.h>
#include <util/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace util {

class IRuntime;
class Log;

/// An input stream buffer that produces a ZIP archive on the fly from a queue of sources
/// (files, parts of files, in-memory streams): whoever reads the stream receives the archive's
/// bytes in order. Nothing goes to disk. The next piece is compressed only when the reader has
/// drained enough of one fixed buffer, so the archive never sits in memory whole.
///
/// Producers may call addSource, closeSource, getTotalBytes and isSourceClosed from any
/// thread; one thread reads the stream. The archive ends after the last source queued before
/// closeSource. Each entry is deflated, with its CRC and sizes in a data descriptor after the
/// data (nothing already handed out is ever rewritten).
///
/// A failure of the compression itself is a std::ios_base::failure out of underflow; a file
/// that cannot be read is logged and skipped, or its entry cut short.
class ZipStreamBuf : public std::streambuf {
public:
    struct Source {
        /// Empty for a stream source.
        std::string path;
        /// The entry's name in the archive.
        std::string name;
        /// Microseconds since the epoch; 0: the moment the entry is opened.
        std::int64_t modificationTime = 0;
        /// The next byte of the file to read.
        std::int64_t offset = 0;
        /// Bytes still to read; -1: up to the end of the file. Unused for a stream.
        std::int64_t remaining = 0;
        /// The front of `path` taken as named when the file is opened (openFileBeneath).
        std::size_t trustedLength = 0;
        std::unique_ptr<std::istream> stream;
    };

    /// With a runtime, logs to its log and reads the runtime property "debugZipStreamNative"
    /// once; without one, logs nothing.
    explicit ZipStreamBuf(IRuntime* runtime);
    ~ZipStreamBuf() override;

    ZipStreamBuf(const ZipStreamBuf&) = delete;
    ZipStreamBuf& operator=(const ZipStreamBuf&) = delete;

    /// Queues `size` bytes (-1: up to the end) of the file from `start` as the entry `name`.
    /// False, logged, when the stream is closed, the name is unsafe to extract (absolute, a
    /// ".." component, a NUL), the file is no regular file (a symbolic link at the path counts
    /// as none) or shorter than `start`, or cannot be examined. The file is read without
    /// following a link in its last component, and only while it is a regular file with a
    /// single link: one swapped in after queueing is left out or its entry cut short. Throws
    /// util::IllegalArgumentException for a negative start or a size below -1. With a
    /// `trustedLength` (a listed file's util::file::FileListEntry::trustedLength), no folder
    /// below the first that many characters of the path is followed through a link either.
    bool addSource(const std::string& path, const std::string& name, std::int64_t start,
                   std::int64_t size, std::size_t trustedLength = 0);
    /// Queues the stream's content as the entry `name`, with the modification time in
    /// microseconds (0: now); `path` only describes it in log lines. The stream is read only
    /// when its entry is written, so one that opens its file on its first read holds no
    /// descriptor while it waits. A read error ends the entry with what was read. False,
    /// logged, when the stream is closed or the name unsafe. Throws
    /// util::IllegalArgumentException for a null stream.
    bool addSource(const std::string& path, const std::string& name,
                   std::unique_ptr<std::istream> stream, std::int64_t modificationTime);
    /// No further sources: the archive ends after the last queued one.
    void closeSource();
    /// The bytes the file sources queued so far will contribute (streams add nothing).
    std::int64_t getTotalBytes(bool& closed);
    bool isSourceClosed();
    /// The file sources' bytes read into the archive so far (its progress against
    /// getTotalBytes); for the thread that reads the stream.
    std::int64_t getBytesRead() const noexcept { return m_read; }

protected:
    int_type underflow() override;

private:
    struct MinizipIo;

    enum State : std::int32_t {
        STATE_OPEN_ENTRY = 0,
        STATE_WRITE_ENTRY = 1,
        STATE_CLOSE_ENTRY = 2,
        STATE_ENTRY_CLOSED = 3,
        STATE_CENTRAL_DIRECTORY = 4,
        STATE_CLOSE_ARCHIVE = 5,
        STATE_IDLE = 6,
    };

    bool isDebug() const noexcept;
    /// Refuses (with a warning) sources offered after closeSource or with unsafe entry names.
    bool acceptsSource(const std::string& path, const std::string& name);
    /// Queues the source and counts its bytes, unless the stream was closed meanwhile.
    bool enqueue(std::unique_ptr<Source> source, std::int64_t bytes);
    std::size_t freeSpace() const noexcept;
    std::size_t append(const void* data, std::size_t length);
    void drainOverflow() noexcept;
    /// Makes the front of the queue current; returns the closed flag.
    bool takeNextSource();

    void pump();
    bool openEntry();
    bool writeEntry();
    std::size_t readChunk(Source& source, char* chunk);
    std::size_t readStreamChunk(Source& source, char* chunk);
    bool closeEntry();
    void appendDataDescriptor();
    /// Writes the central directory and the end records, in as many rounds as the buffer
    /// needs: 0 when all is out, 1 when more follows on a later read, else minizip's error
    /// (ZIP_PARAMERROR without an archive).
    int zipFlushCentralDirectory();

    Log* m_log;
    AprPool m_pool;
    Mutex m_mutex;
    std::deque<std::unique_ptr<Source>> m_sources;
    std::int64_t m_totalBytes = 0;
    bool m_closed = false;
    std::unique_ptr<Source> m_current;
    std::int32_t m_state = STATE_IDLE;
    void* m_zip = nullptr;
    std::unique_ptr<char[]> m_buffer;
    std::int64_t m_produced = 0;
    std::int64_t m_read = 0;
    bool m_debug;

    // Archive bytes that did not fit into the buffer (the central directory can exceed it);
    // they go out before anything else.
    std::string m_overflow;
    std::size_t m_overflowDelivered = 0;
    // minizip seeks back after an entry's data to rewrite its local header: the position it
    // writes to while the rewrite runs, and whether it does.
    bool m_rewriting = false;
    std::uint64_t m_rewritePosition = 0;
    // The entry under way, for its data descriptor.
    std::uint64_t m_entryDataStart = 0;
    std::uint64_t m_entryLength = 0;
    unsigned long m_entryCrc = 0;
    // minizip's archive was closed (the central directory and end records are out).
    bool m_archiveClosed = false;
};

} // namespace util
