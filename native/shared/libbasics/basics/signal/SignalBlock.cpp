#include <basics/signal/SignalBlock.h>

#include <zq/sigblock.h>

namespace basics::signal {

bool blockSignal(int signo) noexcept
{
    return zq_signal_block(signo);
}

bool unblockSignal(int signo, bool drain) noexcept
{
    return zq_signal_unblock(signo, drain);
}

bool blockSigpipe() noexcept
{
    return zq_signal_blockSigpipe();
}

bool unblockSigpipe(bool drain) noexcept
{
    return zq_signal_unblockSigpipe(drain);
}

} // namespace basics::signal
