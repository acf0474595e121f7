#define _GNU_SOURCE
#include <zq/sigblock.h>

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <time.h>

static bool isBlocked(int signo)
{
    sigset_t current;
    sigemptyset(&current);
    (void)pthread_sigmask(SIG_BLOCK, NULL, &current);
    return sigismember(&current, signo) == 1;
}

bool zq_signal_block(int signo)
{
    if (isBlocked(signo)) {
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    (void)pthread_sigmask(SIG_BLOCK, &set, NULL);
    return true;
}

static bool drainPending(int signo)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    const struct timespec noWait = {0, 0};

    bool consumed = false;
    for (;;) {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) != 0 || sigismember(&pending, signo) != 1) {
            return consumed;
        }
        if (sigtimedwait(&only, NULL, &noWait) == signo) {
            consumed = true;
        }
    }
}

bool zq_signal_unblock(int signo, bool drain)
{
    if (!isBlocked(signo)) {
        return false;
    }
    const bool consumed = drain && drainPending(signo);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    return consumed;
}

bool zq_signal_blockSigpipe(void)
{
    return zq_signal_block(SIGPIPE);
}

bool zq_signal_unblockSigpipe(bool drain)
{
    return zq_signal_unblock(SIGPIPE, drain);
}
