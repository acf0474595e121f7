#pragma once

// A socket proxy for failure injection: asynchronous writes that stay "in progress" until the
// test lets them finish, failing socket() calls, a chosen peer user and accepted descriptor
// number; everything else goes to the system.

#include <mqcomm/UnixDomainSocketProxy.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

namespace mqtest {

class FakeSocketProxy : public mqcomm::UnixDomainSocketProxy {
public:
    int aio_suspend(const struct aiocb* const list[], int nent,
                    const struct timespec* timeout) override
    {
        if (!fakeAio) {
            return UnixDomainSocketProxy::aio_suspend(list, nent, timeout);
        }
        ++calls;
        if (++suspends == finishAfterSuspends) {
            running.clear();
        }
        errno = EAGAIN;
        return -1;
    }
    int aio_write(struct aiocb* block) override
    {
        if (!fakeAio) {
            return UnixDomainSocketProxy::aio_write(block);
        }
        ++calls;
        running.insert(block);
        return 0;
    }
    int aio_error(const struct aiocb* block) override
    {
        if (!fakeAio) {
            return UnixDomainSocketProxy::aio_error(block);
        }
        ++calls;
        return running.count(block) ? EINPROGRESS : 0;
    }
    ssize_t aio_return(struct aiocb* block) override
    {
        if (!fakeAio) {
            return UnixDomainSocketProxy::aio_return(block);
        }
        ++calls;
        return static_cast<ssize_t>(block->aio_nbytes);
    }
    int aio_cancel(int fd, struct aiocb* block) override
    {
        if (!fakeAio) {
            return UnixDomainSocketProxy::aio_cancel(fd, block);
        }
        ++calls;
        return AIO_NOTCANCELED;
    }
    int socket(int domain, int type, int protocol) override
    {
        if (socketError != 0) {
            errno = socketError;
            return -1;
        }
        return UnixDomainSocketProxy::socket(domain, type, protocol);
    }
    int connect(int fd, const struct sockaddr* address, socklen_t length) override
    {
        connectedPath = reinterpret_cast<const struct sockaddr_un*>(address)->sun_path;
        return UnixDomainSocketProxy::connect(fd, address, length);
    }
    int accept(int fd, struct sockaddr* address, socklen_t* length) override
    {
        const int accepted = UnixDomainSocketProxy::accept(fd, address, length);
        if (accepted == -1 || acceptedFdNumber < 0) {
            return accepted;
        }
        // Moves the connection to the chosen number, e.g. beyond what select could watch.
        const int moved = ::dup2(accepted, acceptedFdNumber);
        ::close(accepted);
        return moved;
    }
    int getsockopt(int fd, int level, int name, void* value, socklen_t* length) override
    {
        const int result = UnixDomainSocketProxy::getsockopt(fd, level, name, value, length);
        if (result == 0 && peerUid >= 0 && level == SOL_SOCKET && name == SO_PEERCRED) {
            static_cast<struct ucred*>(value)->uid = static_cast<uid_t>(peerUid);
        }
        return result;
    }

    bool fakeAio = false;
    int socketError = 0;
    int peerUid = -1;
    int acceptedFdNumber = -1;
    int finishAfterSuspends = -1;
    int suspends = 0;
    int calls = 0;
    std::set<const struct aiocb*> running;
    std::string connectedPath;
};

} // namespace mqtest
