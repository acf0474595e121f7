#include <agent/configuration/ConfigurationCacheFile.h>

#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>
#include <util/file/File.h>

#include <apr_file_info.h>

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

} // namespace agent::configuration::cachefile
