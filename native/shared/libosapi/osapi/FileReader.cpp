#include <osapi/FileReader.h>

#include <osapi/StringList.h>
#include <osapi/detail/RegularFile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace osapi {

namespace {

constexpr std::size_t BLOCK_SIZE = 4096;

} // namespace

util::Result FileReader::open(const std::string& path)
{
    close();
    if (path.empty()) {
        return util::Result("Invalid file path (empty)");
    }
    m_path = path;
    m_fd = detail::openRegularFile(path.c_str());
    if (m_fd < 0) {
        util::Result failed(fmt::format("Failed to open file '{}'", path));
        close();
        return failed;
    }
    return {};
}

void FileReader::close() noexcept
{
    m_path.clear();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

util::Result FileReader::read(std::vector<char>& out, std::size_t size, std::size_t offset)
{
    out.clear();
    if (m_fd < 0) {
        return util::Result(fmt::format("FileReader for file '{}' not opened!", m_path));
    }
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return util::Result(fmt::format("Failed to seek offset {} in file '{}'", offset, m_path));
    }
    try {
        std::size_t total = 0;
        bool failed = false;
        if (size != 0) {
            out.resize(size);
            const ssize_t got = detail::readFully(m_fd, out.data(), size);
            failed = got < 0;
            total = failed ? 0 : static_cast<std::size_t>(got);
        } else {
            // /proc files report size 0: grow block by block, shrink once at the end.
            for (;;) {
                out.resize(total + BLOCK_SIZE);
                const ssize_t got = detail::readFully(m_fd, out.data() + total, BLOCK_SIZE);
                if (got < 0) {
                    failed = true;
                    break;
                }
                total += static_cast<std::size_t>(got);
                if (static_cast<std::size_t>(got) < BLOCK_SIZE) {
                    break;
                }
            }
        }
        if (failed) {
            // A read error is no end of file: the bytes so far may be a cut-off record.
            const int error = errno;
            out.clear();
            return util::Result(error, std::system_category(),
                                fmt::format("Failed to read {} bytes at offset {} from file '{}'",
                                            size, offset, m_path));
        }
        out.resize(total);
        out.shrink_to_fit();
    } catch (const std::exception&) {
        out.clear();
        return util::Result(fmt::format("Failed to read {} bytes at offset {} from file '{}'", size,
                                        offset, m_path));
    }
    return {};
}

util::Result FileReader::readString(std::string& out, char replacement, std::size_t size,
                                    std::size_t offset)
{
    out.clear();
    std::vector<char> bytes;
    util::Result result = read(bytes, size, offset);
    if (result.isError()) {
        return result;
    }
    std::replace(bytes.begin(), bytes.end(), '\0', replacement);
    out.assign(bytes.begin(), bytes.end());
    trim(out);
    if (out.empty()) {
        return util::Result(fmt::format("Failed to read: no valid data found in '{}'", m_path));
    }
    return {};
}

} // namespace osapi
