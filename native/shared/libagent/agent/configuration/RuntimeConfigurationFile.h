#pragma once

// The runtime configuration's cache file: one packed RuntimeConfiguration message, no header,
// holding the revision and JSON text exactly as the server sent them, stamped with the version
// of the agent that wrote it (whatever version the server's message carried).

#include <cstdint>
#include <memory>

struct Protocols__Messages__Configuration__RuntimeConfiguration;

namespace agent::configuration {

using RuntimeConfigurationMessage = Protocols__Messages__Configuration__RuntimeConfiguration;

/// The character set of a version's timestamp text that is not written to the file.
inline constexpr std::int32_t DEFAULT_TIMESTAMP_CCSID = 1209;

/// Replaces the file whole (mode 0644; a reader sees the old or the new file, never a part) with
/// the message's revision and text and the given version as its agentVersion; the message
/// itself is not changed. A null timestamp leaves the version without one; the CCSID is written
/// only when it is not the default. Throws OutOfMessageBuffersException, or the file service's
/// exception, and the file then keeps its previous content.
void saveRuntimeConfiguration(const char* path, const RuntimeConfigurationMessage& message,
                              std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                              const char* timestamp,
                              std::int32_t timestampCcsid = DEFAULT_TIMESTAMP_CCSID);

/// The file's message. Throws the file service's std::runtime_error when it cannot be read and
/// std::invalid_argument "Failed to parse RuntimeConfiguration file" when its bytes are no such
/// message (an empty file lacks the required fields).
std::shared_ptr<RuntimeConfigurationMessage> loadRuntimeConfiguration(const char* path);

} // namespace agent::configuration
