#include <agent/module/detail/SupportArchiveLineProcessingFilter.h>

#include <util/Masking.h>
#include <util/file/Descriptor.h>
#include <util/file/OpenNoFollow.h>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <system_error>
#include <utility>

namespace agent::module::detail {

namespace {

constexpr std::streamsize kFilterBufferSize = 128;
constexpr std::size_t kSniffSize = 8192;

ssize_t readSome(int fd, char* data, std::size_t length)
{
    ssize_t got = 0;
    do {
        got = ::read(fd, data, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

// A file read from its start up to a byte limit, opened at the first read and closed at its
// end: hundreds of queued files then hold no descriptors.
class LazyNoFollowSource {
public:
    using char_type = char;
    struct category : boost::iostreams::source_tag, boost::iostreams::closable_tag {};

    LazyNoFollowSource(std::string path, std::int64_t limit, std::size_t trustedLength)
        : m_state(std::make_shared<State>(std::move(path), limit, trustedLength))
    {
    }

    std::streamsize read(char* data, std::streamsize length)
    {
        State& state = *m_state;
        if (!state.opened) {
            state.opened = true;
            state.fd.reset(util::file::openFileBeneath(state.path, state.trustedLength));
            if (state.fd.get() < 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot open '" + state.path + "'");
            }
        }
        if (state.fd.get() < 0 || state.remaining == 0) {
            state.fd.reset(-1);
            return -1;
        }
        std::size_t wanted = static_cast<std::size_t>(length);
        if (state.remaining > 0) {
            wanted = std::min(wanted, static_cast<std::size_t>(state.remaining));
        }
        const ssize_t got = readSome(state.fd.get(), data, wanted);
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot read '" + state.path + "'");
        }
        if (got == 0) {
            state.fd.reset(-1);
            return -1;
        }
        if (state.remaining > 0) {
            state.remaining -= got;
        }
        return got;
    }

    void close() { m_state->fd.reset(-1); }

private:
    struct State {
        State(std::string p, std::int64_t limit, std::size_t trusted)
            : path(std::move(p)), remaining(limit), trustedLength(trusted)
        {
        }
        std::string path;
        // -1: no limit.
        std::int64_t remaining;
        std::size_t trustedLength;
        bool opened = false;
        util::file::Descriptor fd;
    };
    // Boost copies devices into its chain: the copies share the one file.
    std::shared_ptr<State> m_state;
};

} // namespace

std::string SupportArchiveLineProcessingFilter::do_filter(const std::string& line)
{
    if (m_callback == nullptr) {
        return line;
    }
    std::string changed = line;
    m_callback(changed);
    return changed;
}

void maskSupportArchiveLine(std::string& line)
{
    util::starSecretValues(line);
}

std::unique_ptr<std::istream> openMaskedFile(const std::string& path, std::int64_t limit,
                                             std::size_t trustedLength)
{
    auto stream = std::make_unique<boost::iostreams::filtering_istream>();
    stream->push(SupportArchiveLineProcessingFilter(&maskSupportArchiveLine), kFilterBufferSize);
    stream->push(LazyNoFollowSource(path, limit < 0 ? -1 : limit, trustedLength));
    return stream;
}

bool looksLikeText(const std::string& path, std::size_t trustedLength)
{
    const util::file::Descriptor fd(util::file::openFileBeneath(path, trustedLength));
    if (fd.get() < 0) {
        return false;
    }
    char block[kSniffSize];
    std::size_t filled = 0;
    while (filled < sizeof block) {
        const ssize_t got = readSome(fd.get(), block + filled, sizeof block - filled);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return std::memchr(block, '\0', filled) == nullptr;
}

} // namespace agent::module::detail
