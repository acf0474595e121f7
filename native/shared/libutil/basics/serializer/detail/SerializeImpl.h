#pragma once

// The non-template cores of the binary serializer. A serialised object is a 12-byte header
// (the magic "ZQSB", a hash of the type's name, a hash of the payload; little-endian 32-bit
// words) followed by the payload that a boost.serialization binary archive writes with the
// flags no_header, no_codecvt and no_tracking. The header lets a receiver reject data from
// elsewhere, data of another type and corrupt data before the archive parses anything.

#include <util/Result.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace boost::archive {
class binary_oarchive;
} // namespace boost::archive

namespace basics::serializer {
class CheckedBinaryIArchive;
} // namespace basics::serializer

namespace basics::serializer::detail {

/// Writes the object behind the pointer into the archive; may throw std::exception.
using WriteFn = void (*)(boost::archive::binary_oarchive& archive, const void* object);
/// Reads the archive into the object behind the pointer; may throw std::exception.
using ReadFn = void (*)(CheckedBinaryIArchive& archive, void* object);

inline constexpr std::size_t HEADER_SIZE = 12;
/// "ZQSB" read as a little-endian 32-bit word.
inline constexpr std::uint32_t MAGIC = 0x4253515A;
/// boost::archive::no_header | no_codecvt | no_tracking.
inline constexpr unsigned int ARCHIVE_FLAGS = 11;

/// The low 32 bits of wyhash with seed 0: the type-name and payload hashes of the header.
std::uint32_t headerHash(std::string_view bytes) noexcept;

/// The header and the archive's payload, or the error naming the type and the failure.
tl::expected<std::string, util::Result> serializeImpl(WriteFn write, const void* object,
                                                      std::string_view typeName);

/// Checks the header (size, magic, type hash, payload hash, in this order) and only then reads
/// the payload into the object. Every failure is returned, none thrown.
util::Result deserializeImpl(std::string_view input, ReadFn read, void* object,
                             std::string_view typeName);

/// Ends every serialisation for the rest of the process: waits (at most `wait`) for those in
/// progress, then refuses new ones. For the process's exit handlers: boost's type registries
/// are static objects destroyed at exit, while agent threads may still be sending content.
void closeForProcessExit(std::int64_t waitMs = 1000) noexcept;

/// Whether closeForProcessExit ran in this process.
bool isClosedForProcessExit() noexcept;

/// In a forked child: no thread of the parent is inside an archive any more.
void resetAfterFork() noexcept;

/// The payload as a log-safe text of at most `maxLength` characters (then "..."): printable
/// ASCII as it is with '"' and '\\' escaped, C escapes for \b \t \n \f \r, octal otherwise.
std::string escapeBytes(std::string_view bytes, std::size_t maxLength);

} // namespace basics::serializer::detail
