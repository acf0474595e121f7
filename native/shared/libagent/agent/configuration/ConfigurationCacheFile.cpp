#include <agent/configuration/ConfigurationCacheFile.h>

#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>
#include <util/file/File.h>

#include <apr_file_info.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace agent::configuration::cachefile {

void write(const std::string& path, const ProtobufCMessage& message)
{
    const std::size_t length = protobuf_c_message_get_packed_size(&message);
    std::vector<unsigned char> bytes(length);
    if (length > 0) {
        protobuf_c_message_pack(&message, bytes.data());
    }
    util::AprPool pool;
    util::file::save(path, bytes.data(), length, pool,
                     APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
}

UnpackedMessage read(const std::string& path, const ProtobufCMessageDescriptor& descriptor,
                     const char* parseFailure)
{
    const std::string bytes = util::file::readFile(path.c_str(), util::LinkPolicy::FOLLOW);
    UnpackedMessage message(protobuf_c_message_unpack(
        &descriptor, nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
    if (!message) {
        UTIL_THROW(util::AssertionErrorException(parseFailure));
    }
    return message;
}

std::vector<std::string> listOwnedFiles(const std::string& directory)
{
    const auto failure = [&directory](const char* what) {
        return std::system_error(errno, std::generic_category(),
                                 std::string(what) + " '" + directory + "'");
    };
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw failure("cannot open directory");
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const std::system_error error = failure("cannot list directory");
        ::close(fd);
        throw error;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                throw failure("cannot read directory");
            }
            return names;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0)) {
            continue;
        }
        names.emplace_back(entry->d_name);
    }
}

} // namespace agent::configuration::cachefile
