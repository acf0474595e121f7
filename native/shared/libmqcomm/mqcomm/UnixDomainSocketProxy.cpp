/*
 * Routes each socket, file and asynchronous I/O call either to a delegate or to the system
 * function of the same name. The choice is made anew on every call from _delegate alone, and
 * arguments and results pass through unchanged. Nothing is logged, retried or translated here, so
 * callers see the plain system conventions, including errno, and must handle interrupted calls and
 * partial results themselves.
 */
#include <mqcomm/UnixDomainSocketProxy.h>

#include <sys/stat.h>
#include <unistd.h>

namespace mqcomm {

int UnixDomainSocketProxy::aio_suspend(const struct aiocb* const list[], int nent,
                                       const struct timespec* timeout)
{
    // The leading :: is essential here and in the methods below: without it the name would resolve
    // to the member itself, which would call itself without end.
    return _delegate ? _delegate->aio_suspend(list, nent, timeout)
                     : ::aio_suspend(list, nent, timeout);
}

int UnixDomainSocketProxy::aio_write(struct aiocb* aiocbp)
{
    return _delegate ? _delegate->aio_write(aiocbp) : ::aio_write(aiocbp);
}

void UnixDomainSocketProxy::aio_init(const struct aioinit* init)
{
    // Without a delegate this changes settings of the C library that hold for the whole process,
    // not just for the queue that owns this proxy.
    if (_delegate) {
        _delegate->aio_init(init);
    } else {
        ::aio_init(init);
    }
}

int UnixDomainSocketProxy::aio_error(const struct aiocb* aiocbp)
{
    return _delegate ? _delegate->aio_error(aiocbp) : ::aio_error(aiocbp);
}

ssize_t UnixDomainSocketProxy::aio_return(struct aiocb* aiocbp)
{
    // Collects the final result of a finished write and may be called only once for it, so callers
    // must first learn from aio_error that the write has ended.
    return _delegate ? _delegate->aio_return(aiocbp) : ::aio_return(aiocbp);
}

int UnixDomainSocketProxy::aio_cancel(int fd, struct aiocb* aiocbp)
{
    return _delegate ? _delegate->aio_cancel(fd, aiocbp) : ::aio_cancel(fd, aiocbp);
}

int UnixDomainSocketProxy::close(int fd)
{
    return _delegate ? _delegate->close(fd) : ::close(fd);
}

int UnixDomainSocketProxy::unlink(const char* path)
{
    return _delegate ? _delegate->unlink(path) : ::unlink(path);
}

int UnixDomainSocketProxy::socket(int domain, int type, int protocol)
{
    return _delegate ? _delegate->socket(domain, type, protocol) : ::socket(domain, type, protocol);
}

int UnixDomainSocketProxy::setsockopt(int fd, int level, int name, const void* value,
                                      socklen_t length)
{
    return _delegate ? _delegate->setsockopt(fd, level, name, value, length)
                     : ::setsockopt(fd, level, name, value, length);
}

int UnixDomainSocketProxy::bind(int fd, const struct sockaddr* address, socklen_t length)
{
    return _delegate ? _delegate->bind(fd, address, length) : ::bind(fd, address, length);
}

int UnixDomainSocketProxy::listen(int fd, int backlog)
{
    return _delegate ? _delegate->listen(fd, backlog) : ::listen(fd, backlog);
}

int UnixDomainSocketProxy::chmod(const char* path, mode_t mode)
{
    return _delegate ? _delegate->chmod(path, mode) : ::chmod(path, mode);
}

int UnixDomainSocketProxy::select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                                  struct timeval* timeout)
{
    // On Linux the system call changes the sets and may also change the timeout, so a caller that
    // loops has to fill them in again.
    return _delegate ? _delegate->select(nfds, readfds, writefds, exceptfds, timeout)
                     : ::select(nfds, readfds, writefds, exceptfds, timeout);
}

int UnixDomainSocketProxy::accept(int fd, struct sockaddr* address, socklen_t* length)
{
    return _delegate ? _delegate->accept(fd, address, length) : ::accept(fd, address, length);
}

ssize_t UnixDomainSocketProxy::read(int fd, void* buffer, size_t count)
{
    return _delegate ? _delegate->read(fd, buffer, count) : ::read(fd, buffer, count);
}

int UnixDomainSocketProxy::connect(int fd, const struct sockaddr* address, socklen_t length)
{
    // Callers read errno right after a failure, so nothing that could change it may be added after
    // the call.
    return _delegate ? _delegate->connect(fd, address, length) : ::connect(fd, address, length);
}

int UnixDomainSocketProxy::poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    return _delegate ? _delegate->poll(fds, nfds, timeout) : ::poll(fds, nfds, timeout);
}

int UnixDomainSocketProxy::getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    return _delegate ? _delegate->getsockopt(fd, level, name, value, length)
                     : ::getsockopt(fd, level, name, value, length);
}

} // namespace mqcomm
