#include <agent/configuration/RuntimeConfigJsonTransformer.h>

#include <rapidjsonutil/Parse.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace agent::configuration::detail {

namespace {

constexpr const char* TRANSFORM = "agent::configuration::detail::RuntimeConfigJsonTransformer::transform";
constexpr const char* TRANSFORM_KNOWLEDGE_SENSORS =
    "agent::configuration::detail::RuntimeConfigJsonTransformer::"
    "transformKnowledgeSensorConfigurations";
constexpr const char* TRY_GET_ARRAY =
    "agent::configuration::detail::RuntimeConfigJsonTransformer::tryGetArray";
constexpr const char* TRY_GET_OBJECT =
    "agent::configuration::detail::RuntimeConfigJsonTransformer::tryGetObject";
constexpr const char* GET_OR_CREATE_BOOL =
    "agent::configuration::detail::RuntimeConfigJsonTransformer::getOrCreateBool";
constexpr const char* KNOWLEDGE_SENSORS = "knowledgeSensorConfigurations";

/// The sensors whose capture and enabled flags the option decides.
constexpr std::array<const char*, 6> OVERRIDDEN_SENSOR_KEYS = {
    "com.brantexor.apm.knowledgesensor.dotnet.span",
    "com.brantexor.apm.knowledgesensor.java.opentelemetry",
    "com.brantexor.apm.knowledgesensor.php.opentelemetry",
    "Go.OpenTelemetry",
    "Node.OpenTelemetry",
    "Python.opentelemetry",
};

/// The writer's output, straight into the result text (reserved by the caller).
class StringOutput {
public:
    using Ch = char;
    explicit StringOutput(std::string& text) noexcept : m_text(text) {}
    void Put(char c) { m_text.push_back(c); }
    void Flush() noexcept {}

private:
    std::string& m_text;
};

bool isBlank(std::string_view text) noexcept
{
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

int typeNumber(const rapidjson::Value& value) noexcept
{
    return static_cast<int>(value.GetType());
}

rapidjson::Value::MemberIterator findMember(rapidjson::Value& object, std::string_view name)
{
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    return object.FindMember(key);
}

template <class... Args>
void logTransform(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

} // namespace

RuntimeConfigJsonTransformer::RuntimeConfigJsonTransformer(util::Log* log, bool debugLogging,
                                                           std::optional<bool> overrideValue)
    : m_log(log), m_debugLogging(debugLogging)
{
    if (overrideValue.has_value()) {
        for (const char* key : OVERRIDDEN_SENSOR_KEYS) {
            m_overrides.emplace(key, SensorOverride{*overrideValue, *overrideValue});
        }
    }
}

std::string RuntimeConfigJsonTransformer::transform(std::string_view json)
{
    if (m_debugLogging) {
        logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: {} sensor overrides configured", TRANSFORM,
              m_overrides.size());
        for (const auto& [key, value] : m_overrides) {
            logTransform(m_log, util::Log::LEVEL_DEBUG, "  '{}': enabled = {}", key, value.enabled);
            logTransform(m_log, util::Log::LEVEL_DEBUG, "  '{}': capture = {}", key, value.capture);
        }
    }
    if (isBlank(json)) {
        json = "{}";
    }
    rapidjson::MemoryPoolAllocator<> allocator(PARSE_CHUNK_SIZE);
    rapidjson::Document document(&allocator);
    rapidjsonutil::parseOrThrow(document, json);

    // The members point into this call's document only while it runs.
    struct Reset {
        RuntimeConfigJsonTransformer& self;
        ~Reset()
        {
            self.m_root = nullptr;
            self.m_allocator = nullptr;
        }
    } reset{*this};
    m_root = &document;
    m_allocator = &allocator;

    const std::size_t applied = transformKnowledgeSensorConfigurations();
    if (m_debugLogging) {
        logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: applied {}/{} overrides", TRANSFORM, applied,
              m_overrides.size());
    }

    std::string result;
    result.reserve(json.size() + OUTPUT_RESERVE);
    StringOutput output(result);
    rapidjson::Writer<StringOutput> writer(output);
    if (!document.Accept(writer)) {
        // Only values no parser makes (NaN, infinity) are refused.
        throw std::runtime_error(fmt::format("{}: the document cannot be written", TRANSFORM));
    }
    return result;
}

std::size_t RuntimeConfigJsonTransformer::transformKnowledgeSensorConfigurations() const
{
    if (m_root == nullptr || !m_root->IsObject()) {
        logTransform(m_log, util::Log::LEVEL_WARNING, "{}: Document is not an object -> skipping overrides",
              TRANSFORM_KNOWLEDGE_SENSORS);
        return 0;
    }
    rapidjson::Value* sensors = tryGetObject(*m_root, KNOWLEDGE_SENSORS);
    if (sensors == nullptr) {
        logTransform(m_log, util::Log::LEVEL_INFO, "{}: Missing field '{}' -> skipping overrides",
              TRANSFORM_KNOWLEDGE_SENSORS, KNOWLEDGE_SENSORS);
        return 0;
    }
    rapidjson::Value* entries = tryGetArray(*sensors, "entries");
    if (entries == nullptr) {
        logTransform(m_log, util::Log::LEVEL_INFO,
              "{}: Missing field 'entries' in {} -> skipping overrides",
              TRANSFORM_KNOWLEDGE_SENSORS, KNOWLEDGE_SENSORS);
        return 0;
    }
    return transformKnowledgeSensorConfigurations(*entries);
}

std::size_t
RuntimeConfigJsonTransformer::transformKnowledgeSensorConfigurations(rapidjson::Value& entries) const
{
    std::size_t count = 0;
    for (rapidjson::Value& entry : entries.GetArray()) {
        if (!entry.IsObject()) {
            logTransform(m_log, util::Log::LEVEL_WARNING, "{}: Skipping {} entry of type {}",
                  TRANSFORM_KNOWLEDGE_SENSORS, KNOWLEDGE_SENSORS, typeNumber(entry));
            continue;
        }
        const auto sensorKey = findMember(entry, "sensorKey");
        if (sensorKey == entry.MemberEnd()) {
            logTransform(m_log, util::Log::LEVEL_WARNING, "{}: Skipping {} entry without sensorKey",
                  TRANSFORM_KNOWLEDGE_SENSORS, KNOWLEDGE_SENSORS);
            continue;
        }
        if (!sensorKey->value.IsString()) {
            logTransform(m_log, util::Log::LEVEL_WARNING,
                  "{}: Skipping {} entry with sensorKey of type {}", TRANSFORM_KNOWLEDGE_SENSORS,
                  KNOWLEDGE_SENSORS, typeNumber(sensorKey->value));
            continue;
        }
        const std::string_view key(sensorKey->value.GetString(),
                                   sensorKey->value.GetStringLength());
        const auto found = m_overrides.find(key);
        if (found == m_overrides.end()) {
            continue;
        }
        if (m_debugLogging) {
            logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: Applying override for {} entry '{}'...",
                  TRANSFORM_KNOWLEDGE_SENSORS, KNOWLEDGE_SENSORS, key);
        }
        // The member iterator may move when members are appended: look the key up no more.
        const SensorOverride value = found->second;
        getOrCreateBool(entry, "capture").SetBool(value.capture);
        getOrCreateBool(entry, "enabled").SetBool(value.enabled);
        ++count;
    }
    return count;
}

rapidjson::Value* RuntimeConfigJsonTransformer::tryGetMember(rapidjson::Value& value,
                                                             std::string_view name,
                                                             rapidjson::Type wanted,
                                                             const char* function) const
{
    if (!value.IsObject()) {
        logTransform(m_log, util::Log::LEVEL_WARNING, "{}: Value has unexpected type {}", function,
              typeNumber(value));
        return nullptr;
    }
    const auto member = findMember(value, name);
    if (member == value.MemberEnd()) {
        if (m_debugLogging) {
            logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: Field '{}' not found", function, name);
        }
        return nullptr;
    }
    if (member->value.GetType() != wanted) {
        logTransform(m_log, util::Log::LEVEL_WARNING, "{}: Field '{}' has unexpected type {}", function,
              name, typeNumber(member->value));
        return nullptr;
    }
    return &member->value;
}

rapidjson::Value* RuntimeConfigJsonTransformer::tryGetArray(rapidjson::Value& value,
                                                            std::string_view name) const
{
    return tryGetMember(value, name, rapidjson::kArrayType, TRY_GET_ARRAY);
}

rapidjson::Value* RuntimeConfigJsonTransformer::tryGetObject(rapidjson::Value& value,
                                                             std::string_view name) const
{
    return tryGetMember(value, name, rapidjson::kObjectType, TRY_GET_OBJECT);
}

rapidjson::Value& RuntimeConfigJsonTransformer::getOrCreateBool(rapidjson::Value& object,
                                                                std::string_view name) const
{
    if (!object.IsObject()) {
        throw std::runtime_error(fmt::format("{}: Value has unexpected type {}",
                                             GET_OR_CREATE_BOOL, typeNumber(object)));
    }
    if (m_allocator == nullptr) {
        throw std::logic_error(fmt::format("{}: no document is being transformed",
                                           GET_OR_CREATE_BOOL));
    }
    auto member = findMember(object, name);
    if (member != object.MemberEnd()) {
        if (member->value.IsBool()) {
            return member->value;
        }
        if (member->value.IsNull()) {
            if (m_debugLogging) {
                logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: Field '{}' is null -> replacing",
                      GET_OR_CREATE_BOOL, name);
            }
        } else {
            logTransform(m_log, util::Log::LEVEL_WARNING,
                  "{}: Field '{}' has unexpected type {} -> replacing", GET_OR_CREATE_BOOL, name,
                  typeNumber(member->value));
        }
        // Erasing keeps the order of the members that stay.
        object.EraseMember(member);
    } else if (m_debugLogging) {
        logTransform(m_log, util::Log::LEVEL_DEBUG, "{}: Field '{}' not found -> creating",
              GET_OR_CREATE_BOOL, name);
    }
    rapidjson::Value key(name.data(), name.size(), *m_allocator);
    object.AddMember(key, rapidjson::Value(false), *m_allocator);
    member = findMember(object, name);
    if (member == object.MemberEnd()) {
        throw std::runtime_error(
            fmt::format("{}: Field '{}' not found", GET_OR_CREATE_BOOL, name));
    }
    if (!member->value.IsBool()) {
        throw std::runtime_error(fmt::format("{}: Field '{}' has type {}", GET_OR_CREATE_BOOL,
                                             name, typeNumber(member->value)));
    }
    return member->value;
}

} // namespace agent::configuration::detail
