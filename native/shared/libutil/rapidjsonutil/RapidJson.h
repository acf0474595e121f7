#pragma once

// The one way into RapidJSON for the whole agent. Documents use a 64-bit size type, so texts
// and arrays beyond 4 GiB entries cannot wrap, and no 48-bit pointer packing. The build
// defines RAPIDJSON_NO_SIZETYPEDEFINE and RAPIDJSON_48BITPOINTER_OPTIMIZATION=0 for every
// user of this library: a file that includes RapidJSON directly then fails to compile instead
// of silently laying out its values differently. An exhausted heap throws std::bad_alloc
// instead of handing RapidJSON a null pointer; the parser turns it into a failed parse.

#include <cstddef>

#ifndef RAPIDJSON_NO_SIZETYPEDEFINE
#error "RapidJSON must be configured by the build (RAPIDJSON_NO_SIZETYPEDEFINE)"
#endif

namespace rapidjson {
typedef ::std::size_t SizeType;
} // namespace rapidjson

#include <rapidjson/allocators.h>
#include <rapidjson/internal/stack.h>

// The C-heap allocations of the pool allocator and of the stacks (rapidjsonutil/Allocation.cpp)
// throw std::bad_alloc where RapidJSON would go on with a null pointer. Declared before any
// use, so every file sees the same definitions.
namespace rapidjson {
template <>
bool MemoryPoolAllocator<CrtAllocator>::AddChunk(size_t capacity);
namespace internal {
template <>
void Stack<CrtAllocator>::Resize(size_t newCapacity);
} // namespace internal
} // namespace rapidjson

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
