#pragma once

#include <utility>

namespace agent::multiprocess {

/// The unread rest of a command payload: the read position and the end. Readers advance the
/// position past what they consume; the end never moves.
using ByteView = std::pair<const unsigned char*, const unsigned char* const>;

} // namespace agent::multiprocess
