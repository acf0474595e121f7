// The runtime configuration reader on arbitrary bytes: the document is applied to a store with
// a few properties (a secret among them) and its debug flags, with change logging and the
// masked dump on. (Whether a secret stays hidden is for the unit tests: a document may name
// the same text as the value of a plain property.)

#include "FuzzSupport.h"

#include <agent/DebugFlags.h>
#include <agent/RuntimeConfigurationJson.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace {

class Flags : public agent::DebugFlags {
public:
    explicit Flags(std::shared_ptr<util::RuntimeConfig> config)
        : DebugFlags(nullptr, std::move(config))
    {
    }
    const char* getFlagSuffix() const override { return "Native"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = std::make_shared<util::RuntimeConfig>();
    config->registerBoolean("debugDumpRuntimeConfigJsonNative", true);
    config->registerBoolean("debugFooNative", false);
    config->registerInteger("n", 1);
    config->registerString("plain", "");
    config->registerString("tenantToken", "");
    Flags flags(config);
    fuzzsupport::ReadingLog log;
    // Set first, so that a change of a secret is logged too.
    config->setString("tenantToken", "t0ken", util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                      false);
    try {
        agent::applyRuntimeConfigurationJson(text, *config, &flags, &log, true,
                                             util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                                             false);
    } catch (const std::bad_alloc&) {
        // Only running out of memory may escape the reader.
    }
    return 0;
}
