#pragma once

// Text files of a support archive pass through a line filter that stars out secret values
// (util::starSecretValues): every line keeps its length and its line break, and a last line
// without a line break stays without one.

#include <boost/iostreams/filter/line.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace agent::module::detail {

class SupportArchiveLineProcessingFilter : public boost::iostreams::basic_line_filter<char> {
public:
    /// Changes a line (without its line break) in place.
    using LineCallback = void (*)(std::string& line);

    /// Without a callback, lines pass unchanged.
    explicit SupportArchiveLineProcessingFilter(LineCallback callback) noexcept
        : m_callback(callback)
    {
    }

private:
    std::string do_filter(const std::string& line) override;

    LineCallback m_callback;
};

/// The masking of one line of a support archive's text file.
void maskSupportArchiveLine(std::string& line);

/// The first `limit` bytes (-1: all) of the file as a stream through the masking filter. The
/// file is opened at the first read (so that queued streams hold no descriptor), without
/// following a link in its last component (nor in a folder below the first `trustedLength`
/// characters: see util::file::openFileBeneath), and only as a regular file with a single link;
/// otherwise, and on a read error, the stream fails (its bad bit) at that read.
std::unique_ptr<std::istream> openMaskedFile(const std::string& path, std::int64_t limit,
                                             std::size_t trustedLength = 0);

/// Whether the file looks like text: its first 8 KiB hold no NUL byte (an empty file is text).
/// False for what cannot be opened as openMaskedFile would.
bool looksLikeText(const std::string& path, std::size_t trustedLength = 0);

} // namespace agent::module::detail
