#include <util/ZipStreamBuf.h>

#include <util/AprException.h>
#include <util/FileInfo.h>
#include <util/IRuntime.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/file/Descriptor.h>
#include <util/file/File.h>
#include <util/file/OpenNoFollow.h>

#include <apr_file_io.h>
#include <zip.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ios>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

namespace {

constexpr std::size_t kBufferSize = 512 * 1024 + 8;
constexpr std::size_t kPutBack = 8;
constexpr std::size_t kChunkSize = 16 * 1024;
// The most each step can make minizip write, so that it runs only when that fits.
constexpr std::size_t kFreeToOpenEntry = 2048;
constexpr std::size_t kFreeToWriteChunk = 64 * 1024;
constexpr std::size_t kFreeToCloseEntry = 128 * 1024 + 16;
constexpr std::size_t kFreeToCloseArchive = 4096;

constexpr std::string_view kDebugProperty = "debugZipStreamNative";

constexpr int kMemoryLevel = 8;
// Sizes and CRC follow the data in a data descriptor.
constexpr unsigned long kFlagDataDescriptor = 8;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

// A name that an extractor could turn into a path outside its target directory, or that
// minizip cannot store whole, never goes into an archive.
bool isSafeEntryName(const std::string& name)
{
    if (name.empty() || name.size() > 0xffff || name.find('\0') != std::string::npos) {
        return false;
    }
    if (name.front() == '/' || name.front() == '\\') {
        return false;
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (std::string_view(name).substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

void putLittleEndian(char* target, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) {
        target[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

} // namespace

// The file functions of minizip's archive: the stream buffer is the file. Writes append to the
// buffer; reads deliver nothing.
//
// minizip, once an entry's data is written, seeks back to put the CRC and sizes into the entry's
// local header and then seeks forward to the end again. The reader may have those bytes already;
// with bit 3 of the flags the values travel in the data descriptor after the data instead (see
// appendDataDescriptor), so the seek back succeeds and what is written there is dropped.
struct ZipStreamBuf::MinizipIo {
    static voidpf open(voidpf opaque, const void*, int) { return opaque; }

    static uLong read(voidpf, voidpf, void*, uLong) { return 0; }

    static uLong write(voidpf, voidpf stream, const void* data, uLong length)
    {
        return static_cast<uLong>(static_cast<ZipStreamBuf*>(stream)->append(data, length));
    }

    static ZPOS64_T tell(voidpf, voidpf stream)
    {
        const auto* self = static_cast<const ZipStreamBuf*>(stream);
        return self->m_rewriting ? self->m_rewritePosition
                                 : static_cast<ZPOS64_T>(self->m_produced);
    }

    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
    {
        auto* self = static_cast<ZipStreamBuf*>(stream);
        const auto end = static_cast<ZPOS64_T>(self->m_produced);
        ZPOS64_T target = 0;
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            target = offset;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            target = tell(nullptr, stream) + offset;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            target = end + offset;
            break;
        default:
            return -1;
        }
        if (target > end) {
            return -1;
        }
        self->m_rewriting = target < end;
        self->m_rewritePosition = target;
        return 0;
    }

    static int close(voidpf, voidpf) { return 0; }

    static int error(voidpf, voidpf) { return 0; }
};

ZipStreamBuf::ZipStreamBuf(IRuntime* runtime)
    : m_log(runtime != nullptr ? runtime->getLog() : nullptr), m_mutex(m_pool.get()),
      m_buffer(new char[kBufferSize]()),
      m_debug(runtime != nullptr &&
              runtime->getRuntimeConfig().registerBoolean(kDebugProperty, false).get())
{
}

ZipStreamBuf::~ZipStreamBuf()
{
    // What minizip still writes while closing has no reader any more.
    m_buffer.reset();
    setg(nullptr, nullptr, nullptr);
    if (m_zip != nullptr) {
        zipClose(std::exchange(m_zip, nullptr), nullptr);
    }
    m_current.reset();
    m_sources.clear();
}

bool ZipStreamBuf::isDebug() const noexcept
{
    return m_debug && Log::isLoggable(m_log, Log::LEVEL_DEBUG);
}

bool ZipStreamBuf::acceptsSource(const std::string& path, const std::string& name)
{
    if (isSourceClosed()) {
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING,
                              "ZipStreamBuf: addSource on closed stream ignored '{}'", path);
        }
        return false;
    }
    if (!isSafeEntryName(name)) {
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING,
                              "ZipStreamBuf: refusing unsafe entry name '{}' for '{}'", name, path);
        }
        return false;
    }
    return true;
}

bool ZipStreamBuf::enqueue(std::unique_ptr<Source> source, std::int64_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        // A source queued after closeSource would never be read.
        if (!m_closed) {
            m_sources.push_back(std::move(source));
            m_totalBytes += bytes;
            return true;
        }
    }
    if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
        Log::logFormatted(m_log, Log::LEVEL_WARNING,
                          "ZipStreamBuf: addSource on closed stream ignored '{}'", source->path);
    }
    return false;
}

bool ZipStreamBuf::addSource(const std::string& path, const std::string& name, std::int64_t start,
                             std::int64_t size, std::size_t trustedLength)
{
    UTIL_REQUIRE_ARGUMENT(start >= 0);
    UTIL_REQUIRE_ARGUMENT(size >= -1);
    if (!acceptsSource(path, name)) {
        return false;
    }
    try {
        AprPool pool(m_pool.get());
        // Described itself, not followed: a link at the path is no regular file and is left
        // out, so that nothing outside the folder asked for reaches the archive.
        const FileInfo info =
            file::stat(path, pool, false, APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME);
        if ((info.info.valid & APR_FINFO_TYPE) == 0 || info.info.filetype != APR_REG) {
            if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING,
                                  "ZipStreamBuf: ignoring non regular file '{}'", path);
            }
            return false;
        }
        const std::int64_t fileSize = (info.info.valid & APR_FINFO_SIZE) != 0 ? info.info.size : 0;
        if (fileSize < start) {
            if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING,
                                  "ZipStreamBuf: file '{}' to small size={}, start={}", path,
                                  fileSize, start);
            }
            return false;
        }
        if (isDebug()) {
            Log::logFormatted(m_log, Log::LEVEL_DEBUG,
                              "ZipStreamBuf: Added source file '{}', start: {}, size: {}", path,
                              start, size);
        }
        auto source = std::make_unique<Source>();
        source->path = path;
        source->name = name;
        source->modificationTime = info.modificationTime();
        source->offset = start;
        source->remaining = size;
        source->trustedLength = trustedLength;
        const std::int64_t available = fileSize - start;
        return enqueue(std::move(source), (size != -1 && size < available) ? size : available);
    } catch (const AprException& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "ZipStreamBuf: Failed to stat file '{}' reason: {}", path,
                              e.getMessage());
        }
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "ZipStreamBuf: Failed to stat file '{}' failed: {}", path, e.what());
        }
    }
    return false;
}

bool ZipStreamBuf::addSource(const std::string& path, const std::string& name,
                             std::unique_ptr<std::istream> stream, std::int64_t modificationTime)
{
    UTIL_REQUIRE_ARGUMENT(stream != nullptr);
    if (!acceptsSource(path, name)) {
        return false;
    }
    try {
        auto source = std::make_unique<Source>();
        source->path = path;
        source->name = name;
        source->modificationTime = modificationTime;
        // Failures are read from the stream's state, never thrown into the archive.
        stream->exceptions(std::ios_base::goodbit);
        source->stream = std::move(stream);
        return enqueue(std::move(source), 0);
    } catch (const AprException& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "ZipStreamBuf: Failed to stat file '{}' reason: {}", path,
                              e.getMessage());
        }
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "ZipStreamBuf: Failed to stat file '{}' failed: {}", path, e.what());
        }
    }
    return false;
}

void ZipStreamBuf::closeSource()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    if (isDebug()) {
        Log::logFormatted(m_log, Log::LEVEL_DEBUG,
                          "ZipStreamBuf: source closed NumElements: {} totalBytes: {}",
                          m_sources.size(), m_totalBytes);
    }
}

std::int64_t ZipStreamBuf::getTotalBytes(bool& closed)
{
    std::lock_guard lock(m_mutex);
    closed = m_closed;
    return m_totalBytes;
}

bool ZipStreamBuf::isSourceClosed()
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool ZipStreamBuf::takeNextSource()
{
    // Declared before the lock: the finished source is destroyed after the lock is released.
    std::unique_ptr<Source> previous = std::move(m_current);
    std::lock_guard lock(m_mutex);
    if (!m_sources.empty()) {
        m_current = std::move(m_sources.front());
        m_sources.pop_front();
    }
    return m_closed;
}

std::size_t ZipStreamBuf::freeSpace() const noexcept
{
    return kBufferSize - static_cast<std::size_t>(egptr() - m_buffer.get());
}

std::size_t ZipStreamBuf::append(const void* data, std::size_t length)
{
    if (m_buffer == nullptr) {
        return length;
    }
    if (m_rewriting) {
        m_rewritePosition += length;
        return length;
    }
    const std::size_t free = freeSpace();
    if (isDebug()) {
        Log::logPrintf(m_log, Log::LEVEL_DEBUG, "ZipStreamBuf: onWrite %lu bytes, free: %lu",
                       static_cast<unsigned long>(length), static_cast<unsigned long>(free));
    }
    std::size_t direct = length;
    if (m_overflowDelivered < m_overflow.size()) {
        direct = 0; // bytes are waiting: these go behind them
    } else if (length > free) {
        if (m_state != STATE_CENTRAL_DIRECTORY && Log::isLoggable(m_log, Log::LEVEL_SEVERE)) {
            Log::logPrintf(m_log, Log::LEVEL_SEVERE,
                           "ZipStreamBuf: To less space in buffer! size=%lu, free=%lu",
                           static_cast<unsigned long>(length), static_cast<unsigned long>(free));
        }
        direct = free;
    }
    const char* bytes = static_cast<const char*>(data);
    std::memcpy(egptr(), bytes, direct);
    m_overflow.append(bytes + direct, length - direct);
    setg(m_buffer.get(), gptr(), egptr() + direct);
    m_produced += static_cast<std::int64_t>(length);
    return length;
}

void ZipStreamBuf::drainOverflow() noexcept
{
    const std::size_t count = std::min(freeSpace(), m_overflow.size() - m_overflowDelivered);
    if (count > 0) {
        std::memcpy(egptr(), m_overflow.data() + m_overflowDelivered, count);
        setg(m_buffer.get(), gptr(), egptr() + count);
        m_overflowDelivered += count;
    }
    if (m_overflowDelivered == m_overflow.size()) {
        m_overflow.clear();
        m_overflowDelivered = 0;
    }
}

ZipStreamBuf::int_type ZipStreamBuf::underflow()
{
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    char* const buffer = m_buffer.get();
    if (eback() == buffer) {
        // The archive is under way: start over at the buffer's start, keeping the last bytes
        // for putting back.
        if (egptr() - buffer >= static_cast<std::ptrdiff_t>(kPutBack)) {
            std::memmove(buffer, egptr() - kPutBack, kPutBack);
        }
        setg(buffer, buffer + kPutBack, buffer + kPutBack);
        drainOverflow();
        pump();
    } else {
        takeNextSource();
        if (m_current == nullptr) {
            if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
                Log::logFormatted(m_log, Log::LEVEL_INFO, "ZipStreamBuf: FileList is empty!");
            }
            return traits_type::eof();
        }
        m_state = STATE_OPEN_ENTRY;
        setg(buffer, buffer, buffer);
        if (isDebug()) {
            Log::logFormatted(m_log, Log::LEVEL_DEBUG, "ZipStreamBuf: opening zip");
        }
        zlib_filefunc64_def functions{};
        functions.zopen64_file = &MinizipIo::open;
        functions.zread_file = &MinizipIo::read;
        functions.zwrite_file = &MinizipIo::write;
        functions.ztell64_file = &MinizipIo::tell;
        functions.zseek64_file = &MinizipIo::seek;
        functions.zclose_file = &MinizipIo::close;
        functions.zerror_file = &MinizipIo::error;
        functions.opaque = this;
        m_zip = zipOpen2_64("streamfile", APPEND_STATUS_CREATE, nullptr, &functions);
        if (m_zip == nullptr) {
            static constexpr const char* kText = "ZipStreamBuf: Failed to create zip file!";
            if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING, "{}", kText);
            }
            m_state = STATE_IDLE;
            throw std::ios_base::failure(kText);
        }
        pump();
    }
    return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

void ZipStreamBuf::pump()
{
    if (m_state == STATE_IDLE) {
        return;
    }
    for (;;) {
        bool progressed = false;
        if (m_state == STATE_OPEN_ENTRY && freeSpace() >= kFreeToOpenEntry) {
            progressed = openEntry() || progressed;
        }
        if (m_state == STATE_WRITE_ENTRY) {
            progressed = writeEntry() || progressed;
        }
        if (m_state == STATE_CLOSE_ENTRY && freeSpace() >= kFreeToCloseEntry) {
            progressed = closeEntry() || progressed;
        }
        if (m_state == STATE_ENTRY_CLOSED) {
            const bool closed = takeNextSource();
            if (m_current != nullptr) {
                m_state = STATE_OPEN_ENTRY;
                continue;
            }
            if (closed) {
                m_state = STATE_CENTRAL_DIRECTORY;
            }
            // Otherwise the reader sees the end until a source arrives; a later read goes on.
        }
        if (!progressed || m_state == STATE_CENTRAL_DIRECTORY) {
            break;
        }
    }

    if (m_state == STATE_CENTRAL_DIRECTORY && freeSpace() >= kFreeToCloseEntry) {
        if (isDebug()) {
            Log::logFormatted(m_log, Log::LEVEL_DEBUG,
                              "ZipStreamBuf: flushing central directory file headers");
        }
        const int result = zipFlushCentralDirectory();
        if (result == 0) {
            m_state = STATE_CLOSE_ARCHIVE;
        } else if (result != 1) {
            const std::string text =
                "ZipStreamBuf: Error during flushing central directory file headers: " +
                std::to_string(result);
            if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING, "{}", text);
            }
            throw std::ios_base::failure(text);
        }
    }

    if (m_state == STATE_CLOSE_ARCHIVE && freeSpace() >= kFreeToCloseArchive) {
        if (isDebug()) {
            Log::logFormatted(m_log, Log::LEVEL_DEBUG, "ZipStreamBuf: closing zip");
        }
        // The end records went out with the central directory.
        m_state = STATE_IDLE;
    }
}

bool ZipStreamBuf::openEntry()
{
    Source& source = *m_current;
    try {
        if (isDebug()) {
            Log::logFormatted(m_log, Log::LEVEL_DEBUG, "ZipStreamBuf: Opening file {}",
                              source.path);
        }
        if (source.stream == nullptr) {
            if (file::Descriptor(file::openFileBeneath(source.path, source.trustedLength)).get() < 0) {
                throw std::runtime_error("open fails");
            }
        }
        const std::time_t seconds =
            source.modificationTime != 0
                ? static_cast<std::time_t>(source.modificationTime / 1000000)
                : std::time(nullptr);
        std::tm local{};
        localtime_r(&seconds, &local);
        zip_fileinfo info{};
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year);
        info.dosDate = 0;
        info.internal_fa = 0;
        info.external_fa = 0;
        const int result = zipOpenNewFileInZip4_64(
            m_zip, source.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
            Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
            kFlagDataDescriptor, 1);
        if (result != ZIP_OK) {
            throw std::ios_base::failure("OpenNewFileInZip failed: " + std::to_string(result));
        }
        m_entryDataStart = static_cast<std::uint64_t>(m_produced);
        m_entryLength = 0;
        m_entryCrc = crc32(0L, nullptr, 0);
        m_state = STATE_WRITE_ENTRY;
        return true;
    } catch (const std::ios_base::failure& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING,
                              "ZipStreamBuf: Failure during opening zip element '{}': {}",
                              source.path, e.what());
        }
        m_state = STATE_ENTRY_CLOSED;
        throw;
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO,
                              "ZipStreamBuf: element '{}' not accessible: {}", source.path,
                              e.what());
        }
        m_state = STATE_ENTRY_CLOSED;
        return true;
    }
}

bool ZipStreamBuf::writeEntry()
{
    Source& source = *m_current;
    std::vector<char> chunk(kChunkSize);
    bool progressed = false;
    while (freeSpace() >= kFreeToWriteChunk && m_state == STATE_WRITE_ENTRY) {
        std::size_t length = 0;
        try {
            length = readChunk(source, chunk.data());
        } catch (const AprException& e) {
            if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
                Log::logPrintf(m_log, Log::LEVEL_INFO,
                               "ZipStreamBuf: Failed reading file %s at %ld: %s",
                               source.path.c_str(), static_cast<long>(source.offset),
                               AprException::aprErrorText(e.getStatus()).c_str());
            }
            // The entry ends with what it has.
            m_state = STATE_CLOSE_ENTRY;
            break;
        }
        progressed = true;
        if (length == 0) {
            m_state = STATE_CLOSE_ENTRY;
            break;
        }
        const auto count = static_cast<std::int64_t>(length);
        source.offset += count;
        m_read += count;
        if (source.remaining > 0) {
            source.remaining -= count;
        }
        m_entryCrc = crc32(m_entryCrc, reinterpret_cast<const Bytef*>(chunk.data()),
                           static_cast<uInt>(length));
        m_entryLength += length;
        const int result = zipWriteInFileInZip(m_zip, chunk.data(), static_cast<unsigned>(length));
        if (result != ZIP_OK) {
            m_state = STATE_CLOSE_ENTRY;
            const std::string text = "ZipStreamBuf: Failed to write to zip stream (" +
                                     std::to_string(result) + "), file: " + source.path;
            if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
                Log::logFormatted(m_log, Log::LEVEL_WARNING, "{}", text);
            }
            throw std::ios_base::failure(text);
        }
    }
    return progressed;
}

std::size_t ZipStreamBuf::readChunk(Source& source, char* chunk)
{
    if (source.stream != nullptr) {
        return readStreamChunk(source, chunk);
    }
    const std::size_t request =
        (source.remaining == -1 || source.remaining >= static_cast<std::int64_t>(kChunkSize))
            ? kChunkSize
            : static_cast<std::size_t>(source.remaining);
    if (request == 0) {
        return 0;
    }
    // Opened anew for every chunk: no handle stays open between reads. The file may have been
    // swapped since it was queued: never through a link (nor a folder swapped for one below
    // the trusted front), and only a regular file with a single name (a hard link could name a
    // file elsewhere).
    const file::Descriptor fd(file::openFileBeneath(source.path, source.trustedLength));
    if (fd.get() < 0) {
        AprException::checkFileOperation(APR_FROM_OS_ERROR(errno), source.path);
    }
    ssize_t length = 0;
    do {
        length = ::pread(fd.get(), chunk, request, static_cast<off_t>(source.offset));
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        AprException::checkFileOperation(APR_FROM_OS_ERROR(errno), source.path);
    }
    return static_cast<std::size_t>(length);
}

std::size_t ZipStreamBuf::readStreamChunk(Source& source, char* chunk)
{
    std::istream& in = *source.stream;
    std::streambuf* const buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) {
        return 0;
    }
    // Only what the stream's buffer already holds is taken at once, and refilling is a step
    // of its own: a refill that throws then loses nothing already read (istream::read would
    // drop its count), and the entry ends with every byte before the failure.
    std::size_t got = 0;
    try {
        while (got < kChunkSize) {
            const std::streamsize available = buffer->in_avail();
            if (available > 0) {
                const std::streamsize wanted = std::min<std::streamsize>(
                    available, static_cast<std::streamsize>(kChunkSize - got));
                const std::streamsize taken = buffer->sgetn(chunk + got, wanted);
                if (taken <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(taken);
                continue;
            }
            if (available < 0 || traits_type::eq_int_type(buffer->sgetc(), traits_type::eof())) {
                in.clear(in.rdstate() | std::ios_base::eofbit);
                break;
            }
        }
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_log, Log::LEVEL_INFO)) {
            Log::logFormatted(m_log, Log::LEVEL_INFO, "ZipStreamBuf: Failed reading stream {}: {}",
                              source.path, e.what());
        }
        in.clear(in.rdstate() | std::ios_base::badbit);
    }
    return got;
}

bool ZipStreamBuf::closeEntry()
{
    const std::string& path = m_current->path;
    if (isDebug()) {
        Log::logPrintf(m_log, Log::LEVEL_DEBUG, "ZipStreamBuf: closing file %s in zip",
                       path.c_str());
    }
    m_state = STATE_ENTRY_CLOSED;
    const int result = zipCloseFileInZip(m_zip);
    if (result != ZIP_OK) {
        const std::string text = "ZipStreamBuf: Failed to close file in zip stream " +
                                 std::to_string(result) + ", file: " + path;
        if (Log::isLoggable(m_log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_log, Log::LEVEL_WARNING, "{}", text);
        }
        throw std::ios_base::failure(text);
    }
    appendDataDescriptor();
    return true;
}

void ZipStreamBuf::appendDataDescriptor()
{
    // The local header carries a zip64 extra field, so both sizes take 8 bytes.
    const std::uint64_t compressed = static_cast<std::uint64_t>(m_produced) - m_entryDataStart;
    char descriptor[24];
    putLittleEndian(descriptor, kDataDescriptorSignature, 4);
    putLittleEndian(descriptor + 4, m_entryCrc, 4);
    putLittleEndian(descriptor + 8, compressed, 8);
    putLittleEndian(descriptor + 16, m_entryLength, 8);
    append(descriptor, sizeof descriptor);
}

int ZipStreamBuf::zipFlushCentralDirectory()
{
    // minizip keeps the central directory to itself and writes it, with the end records, only
    // when the archive is closed: whatever of it does not fit into the buffer waits in the
    // overflow and goes out in rounds, one per read that leaves room.
    if (m_zip != nullptr) {
        const int result = zipClose(std::exchange(m_zip, nullptr), nullptr);
        if (result != ZIP_OK) {
            return result;
        }
        m_archiveClosed = true;
    } else if (!m_archiveClosed) {
        return ZIP_PARAMERROR;
    }
    drainOverflow();
    return m_overflow.empty() ? 0 : 1;
}

} // namespace util
