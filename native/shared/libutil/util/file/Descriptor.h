#pragma once

#include <unistd.h>

namespace util::file {

/// Sole owner of a file descriptor (or of none, -1): closes it when it goes.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return m_fd; }

    /// Gives the descriptor up without closing it.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    /// Closes the one held and takes `fd`.
    void reset(int fd) noexcept
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

    /// Closes the one held; where a function hands out a new descriptor.
    int* out() noexcept
    {
        reset(-1);
        return &m_fd;
    }

    /// Closes now; false (errno set) when the close reported an error, such as a failed
    /// delayed write.
    bool close() noexcept { return ::close(release()) == 0; }

private:
    int m_fd = -1;
};

} // namespace util::file
