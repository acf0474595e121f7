#pragma once

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/RapidJson.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <string_view>

namespace rapidjsonutil {

/// The nesting limit that the agent's JSON readers pass.
inline constexpr std::size_t DEFAULT_DEPTH_LIMIT = 1024;

using ParseResult = tl::expected<void, Error>;

/// Turns the outcome of a depth-limited parse into success or an error; never throws (apart
/// from running out of memory while formatting the error). A reached limit wins over the
/// parse-error code, which the handler's refusal sets as well.
ParseResult checkParseResult(bool depthLimitReached, std::size_t depthLimit,
                             rapidjson::ParseErrorCode code, std::size_t offset);

/// Parses the whole text into the document: strict JSON, a leading UTF-8 byte order mark
/// skipped, nothing but white space after the value, and no more than depthLimit nested
/// arrays and objects, so that hostile input cannot exhaust the stack of the recursive
/// reader. Running out of memory fails the parse as well. On failure the document keeps its
/// previous value.
ParseResult parse(rapidjson::Document& document, std::string_view text,
                  std::size_t depthLimit = DEFAULT_DEPTH_LIMIT);

/// The same parse for callers that let the failure propagate: throws the Error that parse
/// would return.
void parseOrThrow(rapidjson::Document& document, std::string_view text,
                  std::size_t depthLimit = DEFAULT_DEPTH_LIMIT);

} // namespace rapidjsonutil
