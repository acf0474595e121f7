#pragma once

// The cache files of the server's typed configuration kinds: one packed message per file, as the
// server sent it, no header.

#include <protobuf-c/protobuf-c.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::configuration::cachefile {

/// Frees a message unpacked with the default allocator.
struct UnpackedDeleter {
    void operator()(ProtobufCMessage* message) const noexcept
    {
        if (message != nullptr) {
            protobuf_c_message_free_unpacked(message, nullptr);
        }
    }
};
using UnpackedMessage = std::unique_ptr<ProtobufCMessage, UnpackedDeleter>;

/// Replaces the file whole (a temporary file beside it, renamed over it) with the message's
/// packed bytes and mode 0644. Throws util::AprException naming the file, or
/// util::IllegalStateException on a short write; the old file then stays as it was.
void write(const std::string& path, const ProtobufCMessage& message);

/// The file's message of the given type, unpacked with the default allocator; only a regular
/// file is read (the directory's owner check lies with the caller). Throws std::runtime_error when
/// the file cannot be read and util::AssertionErrorException with parseFailure when its bytes are
/// no such message.
UnpackedMessage read(const std::string& path, const ProtobufCMessageDescriptor& descriptor,
                     const char* parseFailure);

/// The names of the regular files in the directory, in directory order, that belong to the
/// effective user or root: caches of a directory shared with others are taken from no one else,
/// and never through a link. The directory itself must not be a link. Throws std::system_error
/// naming the directory when it cannot be opened or read.
std::vector<std::string> listOwnedFiles(const std::string& directory);

} // namespace agent::configuration::cachefile
