// The key-value file reader on arbitrary bytes: the input is written to a scratch file and read
// back as a configuration file; every entry hangs below the root, at most two per line (the
// entry and its lower-case copy).

#include "FuzzSupport.h"

#include <agent/config/KeyValueNode.h>
#include <util/Log.h>
#include <util/String.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

// A private scratch file, made once per process.
const std::string& scratchFile()
{
    static const std::string path = fuzzsupport::makeScratchDirectory("keyvalue") + "/agent.conf";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::writeFile(scratchFile(),
                           std::string_view(reinterpret_cast<const char*>(data), size));
    agent::config::KeyValueNode root;
    fuzzsupport::ReadingLog log;
    try {
        agent::config::parseKeyValueFile(root, util::String(scratchFile().c_str()), &log, true);
    } catch (const std::exception&) {
        return 0; // only a file that cannot be read is refused
    }
    const std::size_t lines = static_cast<std::size_t>(std::count(data, data + size, '\n') +
                                                       std::count(data, data + size, '\r')) +
                              1;
    std::size_t entries = 0;
    for (auto children = root.children(); children.hasNext();) {
        const agent::config::KeyValueNode* node = children.next();
        if (node->getParent() != &root || node->getKey().c_str() == nullptr ||
            node->getValue().c_str() == nullptr) {
            __builtin_trap();
        }
        ++entries;
    }
    if (entries > 2 * lines) {
        __builtin_trap();
    }
    return 0;
}
