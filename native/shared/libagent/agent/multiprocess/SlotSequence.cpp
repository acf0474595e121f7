#include <agent/multiprocess/SlotSequence.h>

#include <time.h>

namespace agent::multiprocess {

bool SlotSequence::lockWriter() noexcept
{
    try {
        // Taken over from a dead holder or not, the slot we fill is written whole.
        return writer.lockFor(WRITER_WAIT_NANOS).has_value();
    } catch (...) {
        return false;
    }
}

} // namespace agent::multiprocess
