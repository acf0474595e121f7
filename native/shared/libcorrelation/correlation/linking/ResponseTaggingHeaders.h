#pragma once

#include <basics/string/EncodedString.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace correlation {

class TraceId;

/// Response headers that tell a caller which trace and span served its request: W3C
/// "traceresponse" and the agent's own "x-zq-tracestate". Names in ASCII or UTF-8 are kept in
/// lower case.
class ResponseTaggingHeaders {
public:
    /// The result of checkContent.
    enum class Content : std::uint8_t {
        OK = 0,
        EMPTY = 1,
        NO_ZQ_TRACESTATE_ID = 2,
        COMMA_SEPARATED_TRACESTATE_IDS = 3,
    };
    static const char* toString(Content content) noexcept;

    using Map = std::map<basics::string::EncodedString, std::vector<basics::string::EncodedString>>;

    ResponseTaggingHeaders() = default;
    /// "traceresponse" = the first value, "x-zq-tracestate" = the second.
    ResponseTaggingHeaders(basics::string::EncodedString traceResponse,
                           basics::string::EncodedString traceState);

    void add(basics::string::EncodedString name, basics::string::EncodedString value);
    /// Empty names or values, an "x-zq-tracestate" value without "@zq", or one with a second
    /// entry, which is cut off at its first ',' or ';'.
    Content checkContent();

    const Map& headers() const noexcept { return m_headers; }
    bool empty() const noexcept { return m_headers.empty(); }
    /// "RTH=[(name=['value' ...])...]".
    std::string toString() const;

private:
    Map m_headers;
};

} // namespace correlation
