#pragma once

#include <aio.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace mqcomm {

/// Every socket and asynchronous-I/O system call of the channel, so that tests (or another
/// platform layer) can stand in for them. Each operation takes the system function's arguments
/// and returns its result (setting errno the same way).
class IUnixDomainSocketProxy {
public:
    virtual ~IUnixDomainSocketProxy() = default;

    virtual int aio_suspend(const struct aiocb* const list[], int nent,
                            const struct timespec* timeout) = 0;
    virtual int aio_write(struct aiocb* aiocbp) = 0;
    virtual void aio_init(const struct aioinit* init) = 0;
    virtual int aio_error(const struct aiocb* aiocbp) = 0;
    virtual ssize_t aio_return(struct aiocb* aiocbp) = 0;
    virtual int aio_cancel(int fd, struct aiocb* aiocbp) = 0;
    virtual int close(int fd) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length) = 0;
    virtual int bind(int fd, const struct sockaddr* address, socklen_t length) = 0;
    virtual int listen(int fd, int backlog) = 0;
    virtual int chmod(const char* path, mode_t mode) = 0;
    virtual int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                       struct timeval* timeout) = 0;
    virtual int accept(int fd, struct sockaddr* address, socklen_t* length) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual int connect(int fd, const struct sockaddr* address, socklen_t length) = 0;
    virtual int poll(struct pollfd* fds, nfds_t nfds, int timeout) = 0;
    /// Added last: the peer-credential check after connecting reads SO_PEERCRED through it.
    virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* length) = 0;
};

} // namespace mqcomm
