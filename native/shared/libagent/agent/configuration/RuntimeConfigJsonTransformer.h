#pragma once

// Rewrites the runtime configuration's JSON before the agent holds it: one agent option decides
// whether the OpenTelemetry and span knowledge sensors are captured and enabled, whatever the
// server's text says for them. The text comes back re-serialised in compact form, also when
// nothing was overridden.

#include <rapidjsonutil/RapidJson.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace agent::configuration::detail {

/// One transformation: constructed, transform called once, destroyed. Not shared between
/// threads.
class RuntimeConfigJsonTransformer {
public:
    struct SensorOverride {
        bool capture;
        bool enabled;
    };

    /// Bytes the parse allocator takes at a time; the output is reserved once at the input's
    /// length plus OUTPUT_RESERVE.
    static constexpr std::size_t PARSE_CHUNK_SIZE = 65536;
    static constexpr std::size_t OUTPUT_RESERVE = 1024;

    /// With an override, the six OpenTelemetry and span sensor keys get capture and enabled
    /// equal to it; without one nothing is overridden. The log must outlive the transformer.
    RuntimeConfigJsonTransformer(util::Log* log, bool debugLogging,
                                 std::optional<bool> overrideValue);
    RuntimeConfigJsonTransformer(const RuntimeConfigJsonTransformer&) = delete;
    RuntimeConfigJsonTransformer& operator=(const RuntimeConfigJsonTransformer&) = delete;

    /// The document with the overrides applied, compact. An empty or blank text counts as
    /// "{}". Throws rapidjsonutil::Error when the text is not JSON (or nests deeper than
    /// 1024), std::bad_alloc when memory runs out.
    std::string transform(std::string_view json);

    /// The overrides applied to the document being transformed; how many entries changed.
    std::size_t transformKnowledgeSensorConfigurations() const;
    /// The overrides applied to one "entries" array; how many entries changed.
    std::size_t transformKnowledgeSensorConfigurations(rapidjson::Value& entries) const;

    /// The member if it is an array (an object), else null with a line saying why.
    rapidjson::Value* tryGetArray(rapidjson::Value& value, std::string_view name) const;
    rapidjson::Value* tryGetObject(rapidjson::Value& value, std::string_view name) const;

    /// The object's boolean member of that name: kept when it is one, else (re)created false
    /// at the end of the object. std::runtime_error when the value is not an object.
    rapidjson::Value& getOrCreateBool(rapidjson::Value& object, std::string_view name) const;

    std::size_t overrideCount() const noexcept { return m_overrides.size(); }

private:
    rapidjson::Value* tryGetMember(rapidjson::Value& value, std::string_view name,
                                   rapidjson::Type wanted, const char* function) const;

    util::Log* m_log;
    bool m_debugLogging;
    rapidjson::Value* m_root = nullptr;
    rapidjson::MemoryPoolAllocator<>* m_allocator = nullptr;
    /// Looked up by the document's string view, without a copy.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept
        {
            return std::hash<std::string_view>()(key);
        }
    };
    boost::unordered_flat_map<std::string, SensorOverride, KeyHash, std::equal_to<>> m_overrides;
};

} // namespace agent::configuration::detail
