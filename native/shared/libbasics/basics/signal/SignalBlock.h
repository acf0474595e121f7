#pragma once

// Blocking one signal in the calling thread, and unblocking it after consuming any instance that
// arrived meanwhile; keeps SIGPIPE away from socket and pipe writes:
//
//     const bool blocked = basics::signal::blockSigpipe();
//     ... write (also when it throws) ...
//     if (blocked) basics::signal::unblockSigpipe(true);
//
// A thread that already had the signal blocked keeps it blocked. Only the calling thread's mask
// and pending set change; nothing here throws or reports pthread_sigmask failures.

namespace basics::signal {

/// False, changing nothing, when the signal is already blocked; otherwise blocks it: true.
bool blockSignal(int signo) noexcept;

/// False, changing nothing, when the signal is not blocked. Otherwise, when draining, consumes
/// every pending instance first, then unblocks it; true when at least one was consumed.
bool unblockSignal(int signo, bool drain) noexcept;

bool blockSigpipe() noexcept;
bool unblockSigpipe(bool drain) noexcept;

} // namespace basics::signal
