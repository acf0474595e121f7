#include <agent/configuration/RuntimeConfigurationFile.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/configuration/ConfigurationCacheFile.h>
#include <util/file/File.h>

#include <protocols/dispatching/String.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>
#include <protocols/messages/configuration/RuntimeConfiguration.pb-c.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace agent::configuration {

namespace {

/// A save's version record with all it holds, given back to its allocator however the save
/// ends.
struct VersionGuard {
    communication::MessageAllocator& allocator;
    Protocols__Dispatching__Version* version = nullptr;

    ~VersionGuard()
    {
        if (version != nullptr) {
            communication::MessageAllocator::freeMessage(&version->base, allocator);
        }
    }
};

} // namespace

void saveRuntimeConfiguration(const char* path, const RuntimeConfigurationMessage& message,
                              std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                              const char* timestamp, std::int32_t timestampCcsid)
{
    using communication::MessageAllocator;
    MessageAllocator allocator(1'000'000);
    VersionGuard guard{allocator};
    guard.version = MessageAllocator::allocateMessage<Protocols__Dispatching__Version,
                                                      protocols__dispatching__version__init>(
        allocator);
    Protocols__Dispatching__Version& version = *guard.version;
    version.major_ = major;
    version.minor_ = minor;
    version.revision = revision;
    if (timestamp != nullptr) {
        auto* text =
            MessageAllocator::allocateMessage<Protocols__Dispatching__String,
                                              protocols__dispatching__string__init>(allocator);
        version.timestamp = text;
        const std::size_t length = std::strlen(timestamp);
        // The allocator hands out no block of 0 bytes: an empty text needs none.
        if (length > 0) {
            void* bytes = allocator.alloc(length);
            if (bytes == nullptr) {
                throw communication::OutOfMessageBuffersException(length);
            }
            std::memcpy(bytes, timestamp, length);
            text->value.data = static_cast<std::uint8_t*>(bytes);
        }
        text->value.len = length;
        text->has_value = 1;
        if (timestampCcsid != DEFAULT_TIMESTAMP_CCSID) {
            text->has_ccsid = 1;
            text->ccsid = timestampCcsid;
        }
    }
    // The received revision and text with this agent's version; the received message stays as
    // it was.
    RuntimeConfigurationMessage stamped = message;
    stamped.agentversion = &version;
    cachefile::write(path, stamped.base);
}

std::shared_ptr<RuntimeConfigurationMessage> loadRuntimeConfiguration(const char* path)
{
    const std::string bytes = util::file::readFile(path, util::LinkPolicy::FOLLOW);
    auto* message = protobuf_c_message_unpack(&protocols__messages__configuration__runtime_configuration__descriptor,
                                              nullptr, bytes.size(),
                                              reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (message == nullptr) {
        throw std::invalid_argument("Failed to parse RuntimeConfiguration file");
    }
    return {reinterpret_cast<RuntimeConfigurationMessage*>(message),
            [](RuntimeConfigurationMessage* unpacked) {
                protobuf_c_message_free_unpacked(&unpacked->base, nullptr);
            }};
}

} // namespace agent::configuration
