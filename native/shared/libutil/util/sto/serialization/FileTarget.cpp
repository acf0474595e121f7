#include <util/sto/serialization/FileTarget.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace util::sto::serialization {

namespace {

constexpr mode_t kFileMode = 0600;

// The descriptor of the trace file, truncated, or -1. Not truncated by the open itself: a hard
// link, or a file that another user created beforehand in a directory anyone may write (to
// read the trace or to make us fill a file of theirs), must be refused before anything is
// written.
int openTraceFile(const std::string& path)
{
    // A new file is created exclusively, so a name that appears meanwhile is never taken for
    // ours; only a file that was there already goes through the checks below as found.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kFileMode);
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat info = {};
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_uid != ::geteuid() || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

FileTarget::FileTarget(std::string path) : m_path(std::move(path)) {}

FileTarget::~FileTarget()
{
    close();
}

void FileTarget::open(int)
{
    close();
    const int fd = openTraceFile(m_path);
    if (fd < 0) {
        return;
    }
    // The buffer owns the descriptor from here on.
    m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(
        fd, std::ios::out | std::ios::binary, static_cast<std::size_t>(BUFSIZ));
    m_stream.rdbuf(m_buffer.get());
    m_stream.clear();
}

void FileTarget::close()
{
    if (!m_buffer) {
        return;
    }
    m_stream.flush();
    m_buffer->close();
    m_buffer.reset();
    m_stream.rdbuf(nullptr);
}

bool FileTarget::isOpen() const
{
    return m_buffer && m_buffer->is_open();
}

std::ostream& FileTarget::stream()
{
    return m_stream;
}

} // namespace util::sto::serialization
