#pragma once

// The one way into RapidJSON for the whole agent. Documents use a 64-bit size type, so texts
// and arrays beyond 4 GiB entries cannot wrap, and no 48-bit pointer packing. The build
// defines RAPIDJSON_NO_SIZETYPEDEFINE and RAPIDJSON_48BITPOINTER_OPTIMIZATION=0 for every
// user of this library: a file that includes RapidJSON directly then fails to compile instead
// of silently laying out its values differently.

#include <cstddef>

#ifndef RAPIDJSON_NO_SIZETYPEDEFINE
#error "RapidJSON must be configured by the build (RAPIDJSON_NO_SIZETYPEDEFINE)"
#endif

namespace rapidjson {
typedef ::std::size_t SizeType;
} // namespace rapidjson

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
