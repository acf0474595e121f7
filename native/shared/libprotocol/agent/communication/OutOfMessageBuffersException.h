#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace agent::communication {

/// A message allocator refused a block: its byte limit would be exceeded. A std::bad_alloc, so
/// the generic out-of-memory handlers of the callers catch it too.
class OutOfMessageBuffersException : public std::bad_alloc {
public:
    /// "out of message buffers"
    OutOfMessageBuffersException();
    /// "out of message buffers for <bytes> bytes"
    explicit OutOfMessageBuffersException(std::size_t bytes);
    /// A text of the caller's, for refusals that are not the allocator's (a full queue).
    explicit OutOfMessageBuffersException(std::string message) : m_message(std::move(message)) {}

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

} // namespace agent::communication
