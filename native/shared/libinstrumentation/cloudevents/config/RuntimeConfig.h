#pragma once

// The capture rules and limits of one business-event sensor ("bizevents.http.incoming" or
// "bizevents.http.outgoing") as the runtime configuration gives them.

#include <util/Result.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rapidjsonutil {
class Extractor;
}

namespace cloudevents {
class LogComponentVerbose;
}

namespace cloudevents::config {

/// Where a matcher or an event value takes its data from; the request and response headers,
/// parameters and bodies need a path.
struct DataSourceRef {
    std::string dataSource;
    std::optional<std::string> path;

    bool operator==(const DataSourceRef&) const = default;
};

/// An event attribute or data value: a data source, a string, an integer, a floating-point
/// number, a boolean, or nothing.
using Value = std::variant<std::monostate, DataSourceRef, std::string, std::int64_t, double, bool>;

enum class MatcherType : std::uint8_t { CONTAINS = 0, STARTS_WITH = 1, ENDS_WITH = 2, EQUALS = 3 };

struct Matcher {
    static constexpr std::uint32_t NEGATE = 1U << 0;
    static constexpr std::uint32_t CASE_SENSITIVE = 1U << 1;

    DataSourceRef source;
    /// Holds a string.
    Value value;
    std::uint32_t flags = 0;
    MatcherType type = MatcherType::CONTAINS;

    bool operator==(const Matcher&) const = default;
};

struct Rule {
    std::string id;
    std::vector<Matcher> matchers;
    std::map<std::string, Value> attributes;
    std::map<std::string, Value> data;
    std::optional<std::string> key;
    std::optional<std::string> scope;
    std::optional<std::string> schemaId;
    std::optional<std::int64_t> revision;

    bool operator==(const Rule&) const = default;
};

enum class ParserType : std::uint32_t { XML = 1, JSON = 2, Raw = 3, Text = 4, UrlEncoded = 5 };

/// Which body parser handles a content type.
struct ContentTypeRule {
    enum class Type : std::uint8_t {
        CONTAINS = 0,
        STARTS_WITH = 1,
        ENDS_WITH = 2,
        EQUALS = 3,
        /// The catch-all "*" of the text form.
        ANY = 4,
    };

    std::string id;
    std::string value;
    Type type{};
    ParserType handler{};

    bool operator==(const ContentTypeRule&) const = default;
};

inline constexpr std::int64_t DEFAULT_CONTENT_LENGTH = 65536;
inline constexpr std::int64_t DEFAULT_MAX_BYTES_PER_PERIOD = 1048576;
inline constexpr std::int64_t DEFAULT_PERIOD_LENGTH_MILLIS = 1000;

/// The content-type rules when the runtime string "cloudeventsContentTypeToParserTypeRules"
/// names none.
inline constexpr std::string_view DEFAULT_CONTENT_TYPE_RULES =
    "*/json:json, */xml:xml, application/x-www-form-urlencoded:urlencoded, text/plain:text, "
    "*/octet-stream:raw";

struct RuntimeConfig {
    std::string sensorKey;
    std::vector<Rule> rules;
    std::vector<ContentTypeRule> contentTypeRules;
    bool enabled = false;
    bool capture = false;
    std::int64_t contentLength = 0;
    std::int64_t maxEventsPerPeriod = 0;
    std::int64_t maxBytesPerPeriod = 0;
    std::int64_t periodLengthMillis = 0;
    /// The sensor entry as JSON text.
    std::optional<std::string> processedJson;
};

/// Parses one sensor entry. Faulty rules and limits are dropped (reported through the log);
/// a broken shape rejects the whole entry: the configuration then holds only the sensor key
/// (when it was read) and the entry's text, and the result carries the error.
std::pair<std::shared_ptr<RuntimeConfig>, util::Result>
parseRuntimeConfig(const LogComponentVerbose& log, const rapidjsonutil::Extractor& entry,
                   std::string_view defaultContentTypeRules);

/// Parses the text form "contentType:parser, ..." ("*/json:json", "text/*:text", "*:raw").
tl::expected<std::vector<ContentTypeRule>, std::string>
parseContentTypeRules(std::string_view text);

} // namespace cloudevents::config
