#include <agent/RuntimeConfigurationJson.h>

#include <agent/DebugFlags.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/RuntimeConfig.h>

#include <string>

namespace agent {

namespace {

void logInfoRuntimeConfigurationJson(util::Log* log, const std::string& text)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(log, util::Log::LEVEL_INFO, "%s", text.c_str());
    }
}

constexpr const char* HIDDEN = "<hidden>";

// Hides the value of every member whose name speaks of a secret, at any depth. Names are
// compared as the parser decoded them: a key written with escapes ("tenant\u0054oken") or
// repeated hides its value as well, which a mask over the raw text would miss. The depth is
// bounded by the parse.
void hideSecretValues(rapidjson::Value& value)
{
    if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            if (util::isSecretSettingName(
                    {member.name.GetString(), member.name.GetStringLength()})) {
                member.value.SetString(rapidjson::StringRef(HIDDEN));
            } else {
                hideSecretValues(member.value);
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) {
            hideSecretValues(item);
        }
    }
}

// The document for the dump: written anew from the parsed tree with the secret values hidden,
// then masked like any text (a secret may also sit inside a value, e.g. in a URL).
std::string maskedDocument(rapidjson::Document& document)
{
    hideSecretValues(document);
    try {
        return util::maskSecretSettings(rapidjsonutil::Extractor(document).toJsonString());
    } catch (const rapidjsonutil::Error&) {
        return "?"; // only values a parser never makes (NaN) cannot be written
    }
}

} // namespace

void applyRuntimeConfigurationJson(std::string_view text, util::RuntimeConfig& runtimeConfig,
                                   DebugFlags* debugFlags, util::Log* log, bool logChanges,
                                   int priority, bool alsoDefault)
{
    if (text.empty()) {
        return;
    }
    // Server documents are large and short-lived: few, big pool chunks.
    rapidjson::MemoryPoolAllocator<> allocator(65536);
    rapidjson::Document document(&allocator);
    if (!rapidjsonutil::parse(document, text)) {
        logInfoRuntimeConfigurationJson(log, "Configuration::readFromJSON parse error");
        return;
    }
    const util::RuntimeConfig::PropertyValues values =
        util::RuntimeConfig::loadOptionMaps(document, log);
    const util::RuntimeConfig::Changes changes =
        runtimeConfig.apply(values, util::RuntimeConfig::ApplyMode::REPLACE, priority, alsoDefault);

    if (logChanges) {
        for (const auto& change : changes.booleans) {
            logInfoRuntimeConfigurationJson(log,
                                            util::RuntimeConfig::describeBooleanChange(change));
        }
        for (const auto& change : changes.integers) {
            logInfoRuntimeConfigurationJson(log,
                                            util::RuntimeConfig::describeIntegerChange(change));
        }
        for (const auto& change : changes.strings) {
            logInfoRuntimeConfigurationJson(log, util::RuntimeConfig::describeStringChange(change));
        }
        if (runtimeConfig.registerBoolean("debugDumpRuntimeConfigJsonNative", false).get()) {
            logInfoRuntimeConfigurationJson(log, maskedDocument(document));
        }
    }
    if (debugFlags != nullptr) {
        for (const auto& change : changes.booleans) {
            if (debugFlags->isDebugFlagName(change.name)) {
                const bool value =
                    change.kind != util::RuntimePropertyChangeKind::UNSET && change.value;
                debugFlags->set(change.name, value, nullptr, priority, alsoDefault);
            }
        }
    }
}

} // namespace agent
