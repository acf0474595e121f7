#pragma once

// Scratch trees for the tests of paths and files: a fresh directory that goes away with all
// its content, and guards for the process-wide umask and working directory.

#include "ForkedChildren.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pathtest {

namespace fs = std::filesystem;

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "zq_pathtest_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // Canonical, so that no link in the temporary directory's own path gets in the way.
        m_path = fs::canonical(pattern);
    }
    ~ScratchDirectory()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return m_path; }
    std::string operator/(const std::string& relative) const
    {
        return (m_path / relative).string();
    }

private:
    fs::path m_path;
};

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t m_previous;
};

class WorkingDirectoryGuard {
public:
    explicit WorkingDirectoryGuard(const fs::path& directory) : m_previous(fs::current_path())
    {
        fs::current_path(directory);
    }
    ~WorkingDirectoryGuard()
    {
        std::error_code ec;
        fs::current_path(m_previous, ec);
    }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    fs::path m_previous;
};

/// The permission bits (with set-id and sticky) of the entry itself, or -1 when it is missing.
inline int modeOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_mode & 07777);
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

/// The whole content of a file (empty when it cannot be read).
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void makeDirectoryWithMode(const std::string& path, mode_t mode)
{
    fs::create_directory(path);
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod failed for " + path);
    }
}

/// The user that plants files for the tests of foreign files (nobody).
constexpr uid_t kOtherUser = 65534;

/// Creates the file with the content (mode 0666) as another user would: in a forked child that
/// drops to kOtherUser. The directories on the way must let that user in. Needs root; false
/// when the file could not be planted.
inline bool plantAsOtherUser(const std::string& path, const std::string& content)
{
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            ::_exit(3);
        }
        const bool written =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::fchmod(fd, 0666);
        ::close(fd);
        ::_exit(written ? 0 : 4);
    }
    int status = 0;
    if (!testsupport::reaped(child, status)) {
        return false;
    }
    struct stat info {};
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::lstat(path.c_str(), &info) == 0 &&
           info.st_uid == kOtherUser;
}

} // namespace pathtest
