#pragma once

// Doubles for the tests of the server configuration store.

#include <agent/supportalert/ISupportAlertBuilderFactory.h>

#include <protobuf-c/protobuf-c.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace configfromserversupport {

/// Counts the support alerts asked for (by name) and builds none: the sender then only logs.
class CountingAlertFactory : public agent::supportalert::ISupportAlertBuilderFactory {
public:
    std::unique_ptr<agent::supportalert::SupportAlertBuilder>
    create(const std::string& name) override
    {
        names.push_back(name);
        return nullptr;
    }
    std::vector<std::string> names;
};

/// The message's packed bytes, as a cache file holds them.
inline std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

/// The names in the directory that begin with the prefix, sorted (none when it is missing).
inline std::vector<std::string> filesWithPrefix(const std::string& directory,
                                                const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace configfromserversupport
