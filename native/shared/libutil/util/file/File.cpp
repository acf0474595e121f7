#include <util/file/File.h>

#include <basics/random/Random.h>
#include <osapi/detail/RegularFile.h>
#include <util/AprException.h>
#include <util/ErrorText.h>
#include <util/Preconditions.h>
#include <util/file/Descriptor.h>
#include <util/file/FileMode.h>
#include <util/file/OpenNoFollow.h>

#include <apr_portable.h>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace util::file {

namespace {

constexpr std::size_t kSmallestReadBuffer = 1024;
constexpr std::size_t kLargestReadBuffer = 65536;
// A first buffer up to two thirds of the largest is replaced once the file proves longer.
constexpr std::size_t kReplaceSmallBufferUpTo = 43689;
constexpr apr_off_t kLoadChunk = 1024 * 1024;

// Only a regular file is read, whatever the link policy: a FIFO or device planted at the path
// would block the open or the reads, or never end (EINVAL, EISDIR). The open never waits.
int openForReading(const char* path, LinkPolicy linkPolicy)
{
    errno = 0;
    const int fd = linkPolicy == LinkPolicy::NO_FOLLOW ? openNoFollow(path)
                                                       : osapi::detail::openRegularFile(path);
    if (fd < 0 && errno == 0) {
        errno = EPERM;
    }
    return fd;
}

// The text of a failed open: what refuses special files reports EINVAL or EISDIR.
std::string openErrorText(int error)
{
    return error == EINVAL || error == EISDIR ? std::string("not a regular file")
                                              : util::errorNumberText(error);
}

class AprFileCloser {
public:
    explicit AprFileCloser(apr_file_t* file) noexcept : m_file(file) {}
    ~AprFileCloser() { apr_file_close(m_file); }
    AprFileCloser(const AprFileCloser&) = delete;
    AprFileCloser& operator=(const AprFileCloser&) = delete;

private:
    apr_file_t* m_file;
};

std::string openErrorMessage(const char* path, const std::string& reason)
{
    return fmt::format("Error opening file '{}': {}", path, reason);
}

[[noreturn]] void throwOpenError(const char* path, const std::string& reason)
{
    throw std::runtime_error(openErrorMessage(path, reason));
}

// Reads the whole file from the descriptor (which it closes), handing the size (when known and
// above 0) to sizeHint and every chunk read to sink.
template <class SizeHint, class Sink>
void readOpenedFile(int fd, const char* path, std::size_t maxSize, SizeHint&& sizeHint,
                    Sink&& sink)
{
    Descriptor closer(fd);

    const auto tooLarge = [&] {
        return std::runtime_error(
            fmt::format("Error reading file '{}': larger than {} bytes", path, maxSize));
    };
    struct stat info {};
    const off_t size = ::fstat(fd, &info) == 0 ? info.st_size : -1;
    if (size > 0 && static_cast<std::uint64_t>(size) > maxSize) {
        throw tooLarge();
    }
    if (size > 0) {
        sizeHint(static_cast<std::size_t>(size));
    }
    std::size_t total = 0;
    std::size_t bufferSize = kLargestReadBuffer;
    if (size >= 0) {
        bufferSize =
            std::clamp(static_cast<std::size_t>(size), kSmallestReadBuffer, kLargestReadBuffer);
    }
    auto buffer = std::make_unique<char[]>(bufferSize);
    for (unsigned calls = 0;; ++calls) {
        const ssize_t n = ::read(fd, buffer.get(), bufferSize);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            throw std::runtime_error(
                fmt::format("Error reading file '{}': {}", path, util::errorNumberText(error)));
        }
        if (n == 0) {
            break;
        }
        // Files whose size says nothing (/proc) stop at the cap too.
        total += static_cast<std::size_t>(n);
        if (total > maxSize) {
            throw tooLarge();
        }
        sink(buffer.get(), static_cast<std::size_t>(n));
        // The size was wrong (a file still growing, or one of /proc): read on in large chunks.
        if (calls == 1 && bufferSize <= kReplaceSmallBufferUpTo) {
            if (char* larger = new (std::nothrow) char[kLargestReadBuffer]) {
                buffer.reset(larger);
                bufferSize = kLargestReadBuffer;
            }
        }
    }
}

apr_file_t* openForLoad(const std::string& path, apr_pool_t* pool, LinkPolicy linkPolicy)
{
    int fd = openForReading(path.c_str(), linkPolicy);
    if (fd < 0) {
        const int error = errno;
        const std::string text = AprException::filePathText(path);
        errno = error;
        AprException::throwFromOsError(text.c_str());
    }
    apr_file_t* file = nullptr;
    const apr_status_t status =
        apr_os_file_put(&file, &fd, APR_FOPEN_READ | APR_FOPEN_BINARY, pool);
    if (status != APR_SUCCESS) {
        ::close(fd);
        AprException::checkFileOperation(status, path);
    }
    return file;
}

template <class Container>
Container load_internal(const std::string& path, apr_pool_t* pool, apr_off_t offset,
                        apr_size_t length, LinkPolicy linkPolicy)
{
    apr_file_t* file = openForLoad(path, pool, linkPolicy);
    AprFileCloser closer(file);
    Container result;
    if (length == 0) {
        return result;
    }

    apr_off_t actual = offset;
    AprException::checkFileOperation(apr_file_seek(file, APR_SET, &actual), path);
    UTIL_ASSERT_MSG(actual == offset, "seek failed to move to specified offset");

    apr_finfo_t finfo{};
    AprException::checkFileOperation(apr_file_info_get(&finfo, APR_FINFO_SIZE, file), path);
    if (finfo.size < offset) {
        detail::throwIndexOutOfBounds("offset", static_cast<std::uint64_t>(offset), "finfo.size",
                                      static_cast<std::uint64_t>(finfo.size), nullptr);
    }
    const apr_off_t chunk = finfo.size >= 1 && finfo.size <= kLoadChunk ? finfo.size : kLoadChunk;

    std::size_t total = 0;
    while (total < length) {
        const std::size_t wanted = std::min(static_cast<std::size_t>(chunk), length - total);
        result.resize(total + wanted);
        apr_size_t got = 0;
        const apr_status_t status = apr_file_read_full(file, result.data() + total, wanted, &got);
        if (status != APR_SUCCESS && !APR_STATUS_IS_EOF(status)) {
            AprException::checkFileOperation(status, path);
        }
        total += got;
        if (got == 0 || APR_STATUS_IS_EOF(status)) {
            break;
        }
    }
    result.resize(total);
    return result;
}

// Gives the open file the permissions exactly (the umask narrowed them at creation).
void setModeOf(apr_file_t* file, const std::string& path, apr_fileperms_t permissions)
{
    apr_os_file_t fd = -1;
    AprException::checkFileOperation(apr_os_file_get(&fd, file), path);
    if (::fchmod(fd, toMode(permissions)) != 0) {
        AprException::checkFileOperation(APR_FROM_OS_ERROR(errno), path);
    }
}

apr_size_t save_internal(const std::string& path, const void* data, std::size_t length,
                         apr_pool_t* pool, apr_fileperms_t permissions, callback hook)
{
    const std::string pattern = path + "XXXXXX";
    std::string temporary = pattern;
    apr_file_t* file = nullptr;
    AprException::checkFileOperation(
        apr_file_mktemp(&file, temporary.data(),
                        APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY | APR_FOPEN_EXCL,
                        pool),
        pattern);

    bool open = true;
    apr_size_t written = 0;
    try {
        if (length != 0) {
            AprException::checkFileOperation(apr_file_write_full(file, data, length, &written),
                                             temporary);
        }
        // The mode is set through the descriptor: by path, a link swapped in for the
        // temporary file or, after the rename, for the target would pass it on to its victim.
        setModeOf(file, temporary, permissions);
        // On disk before the rename: otherwise a crash soon after could leave the target
        // renamed but empty.
        AprException::checkFileOperation(apr_file_sync(file), temporary);
        open = false;
        AprException::checkFileOperation(apr_file_close(file), temporary);
        UTIL_REQUIRE_STATE(written == length);
        if (hook != nullptr) {
            hook(temporary.c_str());
        }
        AprException::checkFileOperation(apr_file_rename(temporary.c_str(), path.c_str(), pool),
                                         temporary, path);
    } catch (...) {
        if (open) {
            apr_file_close(file);
        }
        apr_file_remove(temporary.c_str(), pool);
        throw;
    }
    if (hook != nullptr) {
        hook(path.c_str());
    }
    return written;
}

} // namespace

namespace {

std::string readOpenedFileIntoString(int fd, const char* path, std::size_t maxSize)
{
    std::string result;
    readOpenedFile(
        fd, path, maxSize,
        [&result](std::size_t size) {
            try {
                result.reserve(size);
            } catch (const std::exception&) {
                // Only a hint: the string grows as it is read.
            }
        },
        [&result](const char* bytes, std::size_t count) { result.append(bytes, count); });
    result.shrink_to_fit();
    return result;
}

} // namespace

std::string readFile(const char* path, LinkPolicy linkPolicy, std::size_t maxSize)
{
    UTIL_REQUIRE_ARGUMENT(path != nullptr);
    const int fd = openForReading(path, linkPolicy);
    if (fd < 0) {
        throwOpenError(path, openErrorText(errno));
    }
    return readOpenedFileIntoString(fd, path, maxSize);
}

std::optional<std::string> readFileIfPresent(const char* path, LinkPolicy linkPolicy,
                                             std::size_t maxSize)
{
    UTIL_REQUIRE_ARGUMENT(path != nullptr);
    const int fd = openForReading(path, linkPolicy);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwOpenError(path, openErrorText(errno));
    }
    return readOpenedFileIntoString(fd, path, maxSize);
}

std::string missingFileMessage(const char* path)
{
    return openErrorMessage(path, openErrorText(ENOENT));
}

std::string readOwnedFile(const char* path, std::size_t maxSize)
{
    UTIL_REQUIRE_ARGUMENT(path != nullptr);
    errno = 0;
    const int fd = openFileNoFollow(path);
    if (fd < 0) {
        throwOpenError(path, openErrorText(errno != 0 ? errno : EPERM));
    }
    Descriptor opened(fd);
    // Checked on what was opened, so nothing can be swapped in between.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throwOpenError(path, util::errorNumberText(errno));
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        throwOpenError(path, "owned by user " + std::to_string(info.st_uid));
    }
    // What others may change is not what the agent wrote.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throwOpenError(path, "writable by group or others");
    }
    return readOpenedFileIntoString(opened.release(), path, maxSize);
}

std::string load(const std::string& path, apr_pool_t* pool, apr_off_t offset, apr_size_t length,
                 LinkPolicy linkPolicy)
{
    return load_internal<std::string>(path, pool, offset, length, linkPolicy);
}

std::vector<unsigned char> loadBytes(const std::string& path, apr_pool_t* pool, apr_off_t offset,
                                     apr_size_t length, LinkPolicy linkPolicy)
{
    return load_internal<std::vector<unsigned char>>(path, pool, offset, length, linkPolicy);
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isReadable(const std::string& path, apr_pool_t* /*pool*/)
{
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool isDirectoryWritable(const std::string& directory)
{
    namespace fs = std::filesystem;
    try {
        std::error_code ec;
        if (!fs::is_directory(fs::status(directory, ec))) {
            return false;
        }
        // A fresh random name, created exclusively and never through a link: a name known in
        // advance would let anyone who can write the directory plant a link that the probe
        // then creates or truncates the target of.
        const std::string prefix =
            (fs::path(directory) / ("zq-sorbanix-writability-check-" + std::to_string(::getpid())))
                .string();
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string probe =
                fmt::format("{}-{:016x}", prefix, basics::random::nextUint64());
            const int fd =
                ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(probe.c_str());
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

std::string effectiveUserIdText()
{
    return std::to_string(::geteuid());
}

int ensurePrivateDirectory(const std::string& path)
{
    if (path.empty()) {
        return ENOENT;
    }
    std::string target;
    try {
        // "link/" or "link/." would make lstat describe the link's target.
        target = normalPathForChecks(path);
    } catch (...) {
        return ENOMEM;
    }
    if (::mkdir(target.c_str(), 0700) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0) {
        return errno;
    }
    const bool usable = S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return usable ? 0 : EEXIST;
}

apr_size_t save(const std::string& path, const unsigned char* data, std::size_t length,
                apr_pool_t* pool, apr_fileperms_t permissions, callback hook)
{
    return save_internal(path, data, length, pool, permissions, hook);
}

apr_size_t save(const std::string& path, const char* data, std::size_t length, apr_pool_t* pool,
                apr_fileperms_t permissions, callback hook)
{
    return save_internal(path, data, length, pool, permissions, hook);
}

void copy(const std::string& from, const std::string& to, apr_fileperms_t permissions,
          apr_pool_t* /*pool*/, const CopyCallback& afterCopy)
{
    const auto check = [&](apr_status_t status) {
        AprException::checkFileOperation(status, from, to);
    };
    // A FIFO or device as the source would block or never end: regular files only.
    const int sourceFd = osapi::detail::openRegularFile(from.c_str());
    if (sourceFd < 0) {
        check(APR_FROM_OS_ERROR(errno));
    }
    Descriptor sourceCloser(sourceFd);
    mode_t mode = 0;
    if (permissions == APR_FPROT_FILE_SOURCE_PERMS) {
        struct stat sourceInfo {};
        if (::fstat(sourceFd, &sourceInfo) != 0) {
            check(APR_FROM_OS_ERROR(errno));
        }
        mode = sourceInfo.st_mode & 07777;
    } else {
        mode = toMode(permissions);
    }

    // The target is truncated only once it proved to be a file of its own: not a link, FIFO
    // or second name of a file elsewhere planted at its name.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        check(APR_FROM_OS_ERROR(errno));
    }
    Descriptor targetCloser(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        check(APR_FROM_OS_ERROR(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        check(APR_FROM_OS_ERROR(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    if (info.st_nlink != 1) {
        check(APR_FROM_OS_ERROR(EMLINK));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        check(APR_FROM_OS_ERROR(errno));
    }

    std::vector<char> buffer(kLargestReadBuffer);
    for (;;) {
        const ssize_t got = osapi::detail::readFully(sourceFd, buffer.data(), buffer.size());
        if (got < 0) {
            check(APR_FROM_OS_ERROR(errno));
        }
        if (got == 0) {
            break;
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            const ssize_t n =
                ::write(fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                check(APR_FROM_OS_ERROR(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (!targetCloser.close()) {
        check(APR_FROM_OS_ERROR(errno));
    }
    if (afterCopy) {
        afterCopy(to, from, to);
    }
}

void setPermissions(const std::string& path, apr_fileperms_t permissions)
{
    (void)setModeNoFollow(path, toMode(permissions));
}

FileInfo stat(const std::string& path, apr_pool_t* pool, bool followLinks, apr_int32_t wanted)
{
    FileInfo result{path, {}};
    const apr_int32_t fields = followLinks ? wanted : (wanted | APR_FINFO_LINK);
    const apr_status_t status = apr_stat(&result.info, path.c_str(), fields, pool);
    if (status != APR_INCOMPLETE) {
        AprException::checkFileOperation(status, path);
    }
    return result;
}

bool openDirectory(const std::string& path, apr_pool_t* pool, apr_dir_t** directory)
{
    *directory = nullptr;
    // A trailing "/" or "." would make lstat follow a link in the last component.
    const std::string target = normalPathForChecks(path);
    struct stat before {};
    if (::lstat(target.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) {
        return false;
    }
    apr_dir_t* opened = nullptr;
    if (apr_dir_open(&opened, target.c_str(), pool) != APR_SUCCESS) {
        return false;
    }
    // apr_dir_open follows links: make sure the directory opened is the one just looked at,
    // not a link swapped in since.
    apr_os_dir_t* handle = nullptr;
    struct stat after {};
    if (apr_os_dir_get(&handle, opened) != APR_SUCCESS || handle == nullptr ||
        ::fstat(::dirfd(handle), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        apr_dir_close(opened);
        return false;
    }
    *directory = opened;
    return true;
}

} // namespace util::file
