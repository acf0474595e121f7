#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace agent::multiprocess {

/// The largest command frame (command id and payload) that either transport carries; the
/// companion never allocates more for one frame, whatever a peer announces.
inline constexpr std::uint32_t MAX_COMMAND_FRAME_SIZE = 16777216;
/// What the companion holds at most in frames still arriving, over all connections or queue
/// writers together: room for two frames of the largest size. Buffers grow with the bytes that
/// arrive, never from an announced size; a peer whose bytes would pass this loses its partial
/// frame.
inline constexpr std::size_t MAX_BUFFERED_FRAME_BYTES = 2 * std::size_t{MAX_COMMAND_FRAME_SIZE};
/// Most elements of one list in a command payload (method signature types, instrumented-method
/// texts, send-context attributes): far above real ones, and small enough that their objects
/// stay a few megabytes whatever the frame holds.
inline constexpr std::uint32_t MAX_COMMAND_LIST_ELEMENTS = 65536;

/// The abstract-namespace address of the workers' socket: zero-filled, a zero byte first, then
/// the name (at most 106 bytes, the last byte of the path stays zero). It is always passed with
/// the full length of the structure, so both ends agree on the trailing zeros.
inline sockaddr_un abstractSocketAddress(const std::string& name) noexcept
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t room = sizeof(address.sun_path) - 2;
    name.copy(address.sun_path + 1, name.size() < room ? name.size() : room);
    return address;
}

} // namespace agent::multiprocess
