#pragma once

// A readable text form of sub-path messages for the end-to-end harness: one line per field,
// in wire order, named by its path ("nodes[1](6).duration(7)"), its wire type and its decoded
// value. The layout below is written by hand from the message layout, independently of the
// encoder definitions, so that a change of a field number, wire type, order or encoding in the
// writer shows up as a differing line.

#include "../../libprotostream/test/WireReader.h"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace messagetext {

enum class Kind {
    INT32,   // varint read as a signed 64-bit number (negative int32 values take 10 bytes)
    UINT64,  // varint, unsigned
    SINT32,  // zigzag varint
    BOOL,    // varint 0 or 1
    ENUM,    // varint with value names
    FIXED32, // hex
    FIXED64, // hex
    BYTES,   // hex
    TEXT,    // quoted text
    MESSAGE, // nested message, its fields on lines of their own
    RANDOM,  // bytes the core draws at random: only their length is shown
};

struct Message;

struct Field {
    const char* name = "";
    Kind kind = Kind::INT32;
    const Message* nested = nullptr;
    std::map<std::uint64_t, const char*> names; // ENUM values
    bool repeated = false;
};

struct Message {
    const char* name = "";
    std::map<std::uint32_t, Field> fields;
};

namespace detail {

inline Field scalar(const char* name, Kind kind, bool repeated = false)
{
    Field f;
    f.name = name;
    f.kind = kind;
    f.repeated = repeated;
    return f;
}

inline Field nested(const char* name, const Message& message, bool repeated = false)
{
    Field f;
    f.name = name;
    f.kind = Kind::MESSAGE;
    f.nested = &message;
    f.repeated = repeated;
    return f;
}

inline Field enumeration(const char* name, std::map<std::uint64_t, const char*> names)
{
    Field f;
    f.name = name;
    f.kind = Kind::ENUM;
    f.names = std::move(names);
    return f;
}

} // namespace detail

/// The layout of the sub-path message and the nested messages it carries.
struct SubPathLayout {
    Message hashableString{"HashableString", {}};
    Message string{"String", {}};
    Message traceParent{"TraceParent", {}};
    Message captureReason{"TraceCaptureReasonMessage", {}};
    Message spanAttribute{"SpanAttributeMessage", {}};
    Message resourceAttributes{"SubPathResourceAttributes", {}};
    Message metaData{"SubPathMetaDataMessage", {}};
    Message nodeIndex{"NodeIndex", {}};
    Message sql{"SqlAttachmentMessage", {}};
    Message willHave{"WillHave", {}};
    Message keyValueList{"KeyValueListMessage", {}};
    Message ipNumber{"IpNumber", {}};
    Message ipContainer{"IpContainer", {}};
    Message webRequest{"WebRequestAttachmentMessage", {}};
    Message node{"NodeMessage", {}};
    Message localPath{"LocalPath", {}};
    Message subPath{"SubPathMessage", {}};

    SubPathLayout()
    {
        using detail::enumeration;
        using detail::nested;
        using detail::scalar;
        hashableString.fields = {{1, scalar("hash", Kind::FIXED64)},
                                 {2, scalar("ccsid", Kind::INT32)},
                                 {3, scalar("value", Kind::TEXT)},
                                 {4, scalar("truncated", Kind::INT32)},
                                 {5, scalar("unavailable", Kind::INT32)}};
        string.fields = {{1, scalar("ccsid", Kind::INT32)}, {2, scalar("value", Kind::TEXT)}};
        traceParent.fields = {{2, scalar("traceId", Kind::BYTES)},
                              {3, scalar("spanId", Kind::BYTES)}};
        captureReason.fields = {{1, scalar("format", Kind::INT32)},
                                {2, scalar("value", Kind::UINT64)}};
        spanAttribute.fields = {{1, nested("attributeKey", hashableString)},
                                {5, nested("stringContent", hashableString)},
                                {6, scalar("boolContent", Kind::BOOL)}};
        resourceAttributes.fields = {{1, nested("attributes", spanAttribute, true)}};
        metaData.fields = {
            {1, scalar("startTime", Kind::UINT64)},
            {4, scalar("sensorId", Kind::INT32)},
            {5, scalar("parentAgentId", Kind::FIXED32)},
            {6, scalar("parentTagId", Kind::INT32)},
            {7, scalar("parentLinkId", Kind::INT32)},
            {8, scalar("parentCustomTag", Kind::BYTES)},
            {9, scalar("duration", Kind::UINT64)},
            {10, scalar("skippedNodeCount", Kind::INT32)},
            {11, scalar("entryAgentId", Kind::FIXED32)},
            {12, scalar("entryTagId", Kind::INT32)},
            {13, scalar("multiplicity", Kind::INT32)},
            {15, nested("threadName", hashableString)},
            {16, scalar("threadId", Kind::FIXED32)},
            {21, nested("foreignTagString", string)},
            {22, scalar("foreignTagBytes", Kind::BYTES)},
            {23, scalar("parentCustomTagType", Kind::INT32)},
            {24, nested("mobileTagString", string)},
            {25, nested("traceContextParent", traceParent)},
            {26, scalar("orphaned", Kind::BOOL)},
            {27, scalar("tenantParentSpanId", Kind::BYTES)},
            {28, scalar("allStringsInlined", Kind::BOOL)},
            {30, scalar("alternateTraceId", Kind::BYTES)},
            {31, nested("traceCaptureReason", captureReason)},
            {32, nested("tracestate", string)},
            {33, nested("resourceAttributes", resourceAttributes)},
            {34, scalar("resourceAttributesHash", Kind::FIXED64)},
        };
        nodeIndex.fields = {{1, scalar("pathId", Kind::INT32)},
                            {2, scalar("nodeIndex", Kind::INT32)}};
        sql.fields = {{1, nested("sql", hashableString)},
                      {3, scalar("rowsReturned", Kind::INT32)},
                      {4, scalar("serviceType", Kind::INT32)},
                      {5, scalar("resultsetFetchSize", Kind::INT32)},
                      {6, scalar("roundtrips", Kind::INT32)},
                      {9, scalar("serviceDetectionSemanticsVersion", Kind::INT32)},
                      {10, scalar("isFetchOnly", Kind::BOOL)}};
        willHave.fields = {
            {1, scalar("one1", Kind::INT32)},       {2, scalar("one2", Kind::INT32)},
            {3, scalar("one3", Kind::INT32)},       {4, scalar("applicationId", Kind::BOOL)},
            {5, scalar("serverName", Kind::BOOL)},  {6, scalar("contextRoot", Kind::BOOL)},
            {7, scalar("forwardedFor", Kind::BOOL)}};
        keyValueList.fields = {{1, nested("key", hashableString)},
                               {2, nested("values", hashableString, true)}};
        ipNumber.fields = {{1, enumeration("protocoltype", {{4, "IPV4"}, {6, "IPV6"}})},
                           {2, scalar("value", Kind::BYTES)}};
        ipContainer.fields = {{1, scalar("portNo", Kind::INT32)},
                              {2, nested("ipnumbers", ipNumber, true)}};
        webRequest.fields = {{1, nested("clientIp", hashableString)},
                             {2, nested("requestMethod", hashableString)},
                             {3, nested("uri", hashableString)},
                             {4, nested("queryString", hashableString)},
                             {5, nested("httpTag", hashableString)},
                             {6, scalar("requestHeaderSize", Kind::INT32)},
                             {7, scalar("requestBodySize", Kind::INT32)},
                             {8, nested("requestHeaders", keyValueList, true)},
                             {11, nested("hostName", hashableString)},
                             {15, scalar("responseStatus", Kind::INT32)},
                             {16, scalar("responseHeaderSize", Kind::INT32)},
                             {17, scalar("responseBodySize", Kind::INT32)},
                             {18, nested("responseHeaders", keyValueList, true)},
                             {21, nested("applicationId", hashableString)},
                             {26, nested("serverName", hashableString)},
                             {27, nested("contextRoot", hashableString)},
                             {28, nested("proxyAddresses", ipContainer, true)},
                             {29, nested("remoteAddress", ipContainer)},
                             {99, nested("willHave", willHave)}};
        node.fields = {
            {1,
             enumeration("type", {{1, "METHOD"}, {2, "LINK"}, {3, "LOGGING"}, {4, "EXCEPTION"}})},
            {2, scalar("index", Kind::INT32)},
            {3, scalar("depth", Kind::INT32)},
            {4, scalar("timestamp", Kind::UINT64)},
            {6, scalar("methodId", Kind::UINT64)},
            {7, scalar("duration", Kind::UINT64)},
            {8, scalar("exitByException", Kind::BOOL)},
            {11, scalar("linkId", Kind::INT32)},
            {13, enumeration("linkType", {{1, "SYNC"}, {2, "ASYNC"}})},
            {14, nested("webRequest", webRequest)},
            {19, nested("sql", sql)},
            {51, scalar("sensorId", Kind::INT32)},
            {79, scalar("allowedLocalPathChildren", Kind::SINT32)},
            {81, scalar("traceContextSpanId", Kind::RANDOM)},
            {88, nested("resourceAttributes", spanAttribute, true)},
            {89, nested("spanAttributes", spanAttribute, true)},
        };
        localPath.fields = {
            {1, scalar("localPathId", Kind::INT32)},
            {2, nested("parentNode", nodeIndex)},
            {3, nested("node", node, true)},
            {4, enumeration("linkType", {{1, "SYNC"}, {2, "ASYNC"}})},
            {5, scalar("finished", Kind::BOOL)},
            {6, scalar("sensorId", Kind::INT32)},
            {7, scalar("linkCreationTimestamp", Kind::UINT64)},
            {8, scalar("linkCreationSensorId", Kind::INT32)},
            {9, scalar("threadId", Kind::FIXED32)},
            {10, nested("threadName", hashableString)},
            {11, scalar("dropped", Kind::BOOL)},
        };
        subPath.fields = {
            {2, scalar("tagId", Kind::INT32)},
            {3, scalar("sequence", Kind::INT32)},
            {4, scalar("lastMessage", Kind::BOOL)},
            {5, nested("metaData", metaData)},
            {6, nested("nodes", node, true)},
            {9, enumeration("agentError", {{0, "NONE"},
                                           {1, "ACCESS_CONFLICT"},
                                           {2, "METHOD_EXIT_MISSING"},
                                           {5, "TIMEDOUT_NODES"}})},
            {10, scalar("pathInfo", Kind::INT32)},
            {11, nested("localPath", localPath, true)},
            {12, scalar("agentId64", Kind::FIXED64)},
            {13, scalar("prunedBySampling", Kind::BOOL)},
        };
    }
};

inline const char* wireName(std::uint32_t wireType)
{
    switch (wireType) {
    case 0:
        return "varint";
    case 1:
        return "fixed64";
    case 2:
        return "len";
    case 5:
        return "fixed32";
    default:
        return "?";
    }
}

inline std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7f) {
            out += fmt::format("\\x{:02x}", b);
        } else {
            out += c;
        }
    }
    return out + '"';
}

inline std::string valueText(const Field& def, const wire::Field& field)
{
    // The wire type a kind must have; another one shows as a mismatch.
    const std::uint32_t expected = [&] {
        switch (def.kind) {
        case Kind::FIXED32:
            return 5u;
        case Kind::FIXED64:
            return 1u;
        case Kind::BYTES:
        case Kind::TEXT:
        case Kind::MESSAGE:
        case Kind::RANDOM:
            return 2u;
        default:
            return 0u;
        }
    }();
    if (field.wireType != expected) {
        return fmt::format("<wire type {} where {} belongs>", wireName(field.wireType),
                           wireName(expected));
    }
    switch (def.kind) {
    case Kind::INT32:
        return std::to_string(static_cast<std::int64_t>(field.value));
    case Kind::UINT64:
        return std::to_string(field.value);
    case Kind::SINT32:
        return std::to_string(static_cast<std::int64_t>(field.value >> 1) ^
                              -static_cast<std::int64_t>(field.value & 1));
    case Kind::BOOL:
        return field.value == 0 ? "false" : field.value == 1 ? "true" : std::to_string(field.value);
    case Kind::ENUM: {
        const auto name = def.names.find(field.value);
        return name != def.names.end()
                   ? fmt::format("{} ({})", static_cast<std::int64_t>(field.value), name->second)
                   : std::to_string(static_cast<std::int64_t>(field.value));
    }
    case Kind::FIXED32:
        return fmt::format("0x{:08x}", field.value);
    case Kind::FIXED64:
        return fmt::format("0x{:016x}", field.value);
    case Kind::BYTES:
        return "[" + wire::hex(field.bytes) + "]";
    case Kind::TEXT:
        return messagetext::quoted(field.bytes);
    case Kind::RANDOM:
        return fmt::format("<{} random bytes>", field.bytes.size());
    case Kind::MESSAGE:
        break;
    }
    return {};
}

/// Appends the lines of one message's fields below the path prefix.
inline void describe(const Message& message, std::string_view data, const std::string& prefix,
                     std::vector<std::string>& lines)
{
    std::vector<wire::Field> fields;
    try {
        fields = wire::parse(data);
    } catch (const std::exception& e) {
        lines.push_back(prefix + "<undecodable " + message.name + ": " + e.what() + ">");
        return;
    }
    std::map<std::uint32_t, int> seen;
    for (const wire::Field& field : fields) {
        const auto def = message.fields.find(field.number);
        if (def == message.fields.end()) {
            lines.push_back(fmt::format("{}?({}): {} {}", prefix, field.number,
                                        wireName(field.wireType),
                                        field.wireType == 2 ? "[" + wire::hex(field.bytes) + "]"
                                                            : std::to_string(field.value)));
            continue;
        }
        const int occurrence = seen[field.number]++;
        std::string path = prefix + def->second.name;
        if (def->second.repeated) {
            path += fmt::format("[{}]", occurrence);
        }
        path += fmt::format("({})", field.number);
        if (def->second.kind == Kind::MESSAGE && field.wireType == 2) {
            lines.push_back(path + ": message");
            describe(*def->second.nested, field.bytes, path + ".", lines);
        } else {
            lines.push_back(path + ": " + wireName(field.wireType) + " " +
                            valueText(def->second, field));
        }
    }
}

inline const SubPathLayout& subPathLayout()
{
    static const SubPathLayout layout;
    return layout;
}

/// Sets the content of every random field inside data[begin, begin + size) to zero bytes.
inline void zeroRandom(const Message& message, std::string& data, std::size_t begin,
                       std::size_t size)
{
    for (const wire::Field& field : wire::parse(std::string_view(data).substr(begin, size))) {
        const auto def = message.fields.find(field.number);
        if (field.wireType != 2 || def == message.fields.end()) {
            continue;
        }
        const std::size_t at = begin + field.offset;
        if (def->second.kind == Kind::RANDOM) {
            data.replace(at, field.bytes.size(), field.bytes.size(), '\0');
        } else if (def->second.kind == Kind::MESSAGE) {
            zeroRandom(*def->second.nested, data, at, field.bytes.size());
        }
    }
}

/// The lines of one sub-path message.
inline std::vector<std::string> describeSubPathMessage(std::string_view bytes)
{
    std::vector<std::string> lines;
    describe(subPathLayout().subPath, bytes, "", lines);
    return lines;
}

/// One sub-path message as lines of 32 hex bytes each, the random fields' bytes zeroed: the
/// exact wire form wherever the core decides it.
inline std::vector<std::string> hexOfSubPathMessage(std::string bytes)
{
    zeroRandom(subPathLayout().subPath, bytes, 0, bytes.size());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
        lines.push_back(wire::hex(std::string_view(bytes).substr(at, 32)));
    }
    return lines;
}

/// Where two texts first differ, for a readable failure: the 1-based line, the field path,
/// expected and actual line; empty when they are equal.
inline std::string firstDifference(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual)
{
    const std::size_t common = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i <= common; ++i) {
        const bool expectedEnds = i == expected.size();
        const bool actualEnds = i == actual.size();
        if (expectedEnds && actualEnds) {
            return {};
        }
        if (!expectedEnds && !actualEnds && expected[i] == actual[i]) {
            continue;
        }
        const std::string& line = expectedEnds ? actual[i] : expected[i];
        const std::string path = line.substr(0, line.find(':'));
        return fmt::format(
            "first difference at line {} (field {}):\n  expected: {}\n  actual:   {}", i + 1, path,
            expectedEnds ? "<nothing more>" : expected[i],
            actualEnds ? "<nothing more>" : actual[i]);
    }
    return {};
}

} // namespace messagetext
