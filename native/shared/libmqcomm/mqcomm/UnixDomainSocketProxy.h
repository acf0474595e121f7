#pragma once

#include <mqcomm/IUnixDomainSocketProxy.h>

namespace mqcomm {

/// The system calls, or the delegate's when one is set.
class UnixDomainSocketProxy : public IUnixDomainSocketProxy {
public:
    explicit UnixDomainSocketProxy(IUnixDomainSocketProxy* delegate = nullptr) noexcept
        : _delegate(delegate)
    {
    }

    // Null when the calls go straight to the system. A queue that creates another one passes this
    // on, so both reach the same target without a chain of proxies.
    IUnixDomainSocketProxy* getDelegate() const noexcept { return _delegate; }

    int aio_suspend(const struct aiocb* const list[], int nent,
                    const struct timespec* timeout) override;
    int aio_write(struct aiocb* aiocbp) override;
    void aio_init(const struct aioinit* init) override;
    int aio_error(const struct aiocb* aiocbp) override;
    ssize_t aio_return(struct aiocb* aiocbp) override;
    int aio_cancel(int fd, struct aiocb* aiocbp) override;
    int close(int fd) override;
    int unlink(const char* path) override;
    int socket(int domain, int type, int protocol) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;
    int bind(int fd, const struct sockaddr* address, socklen_t length) override;
    int listen(int fd, int backlog) override;
    int chmod(const char* path, mode_t mode) override;
    int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
               struct timeval* timeout) override;
    int accept(int fd, struct sockaddr* address, socklen_t* length) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    int connect(int fd, const struct sockaddr* address, socklen_t length) override;
    int poll(struct pollfd* fds, nfds_t nfds, int timeout) override;
    int getsockopt(int fd, int level, int name, void* value, socklen_t* length) override;

private:
    // Not owned: it is never deleted here, so the delegate must outlive this proxy and whatever
    // received it through getDelegate.
    IUnixDomainSocketProxy* _delegate;
};

} // namespace mqcomm
