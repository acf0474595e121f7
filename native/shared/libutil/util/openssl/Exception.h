#pragma once

#include <stdexcept>
#include <string>

namespace util::openssl {

/// A failed signature or timestamp check. The text names the throw site and the failed step
/// and carries what OpenSSL queued on this thread about it; building the text empties the
/// thread's OpenSSL error queue.
class Exception : public std::runtime_error {
public:
    /// file is the throw site's __FILE__ (only its base name is kept).
    Exception(const char* file, int line, const std::string& message);
    ~Exception() override;

    const char* what() const noexcept override;
};

} // namespace util::openssl
