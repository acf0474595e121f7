#include <basics/serializer/detail/SerializeImpl.h>

#include <basics/serializer/Serializer.h>

#include <basics/hash/Wyhash.h>
#include <util/InFlightGate.h>
#include <util/detail/PrettyFunction.h>

#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/stream.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace basics::serializer {

struct TypeNameProbe;

// The header's type hash is taken over the qualified name: whatever compiler builds the tree
// must yield it.
static_assert(typeName<TypeNameProbe>() == "basics::serializer::TypeNameProbe");

} // namespace basics::serializer

namespace basics::serializer::detail {

namespace {

constexpr std::streamsize STREAM_BUFFER_SIZE = 4096;
constexpr std::size_t ESCAPED_PAYLOAD_LIMIT = 200;

std::uint32_t getUint32(const char* at) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void putUint32(char* at, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// The stream's sink: appends each filled buffer to the text. (The library's back_insert_device
// inserts at the end instead, which g++ 12 at -O3 takes for a copy that may overlap itself.)
class AppendSink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    explicit AppendSink(std::string& out) noexcept : m_out(&out) {}

    std::streamsize write(const char* bytes, std::streamsize count)
    {
        m_out->append(bytes, static_cast<std::size_t>(count));
        return count;
    }

private:
    std::string* m_out;
};

// Archives in progress, and whether the process is past its exit handlers' start. Constant-
// initialised and never destroyed: the exit handlers use it.
constinit util::InFlightGate g_archives;

constexpr std::string_view EXITING = "the process is exiting";

} // namespace

void closeForProcessExit(std::int64_t waitMs) noexcept
{
    (void)g_archives.closeAndWait(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(waitMs));
}

bool isClosedForProcessExit() noexcept
{
    return g_archives.isClosed();
}

void resetAfterFork() noexcept
{
    g_archives.forgetUsersAfterFork();
}

std::uint32_t headerHash(std::string_view bytes) noexcept
{
    return static_cast<std::uint32_t>(basics::hash::wyhash(bytes.data(), bytes.size(), 0));
}

tl::expected<std::string, util::Result> serializeImpl(WriteFn write, const void* object,
                                                      std::string_view typeName)
{
    namespace io = boost::iostreams;
    const util::InFlightGate::Pass scope(g_archives);
    if (!scope.entered()) {
        return tl::make_unexpected(util::Result(
            fmt::format("{}: Not serializing type '{}': {}",
                        util::detail::shortFunctionName(__PRETTY_FUNCTION__), typeName, EXITING)));
    }
    std::string out(HEADER_SIZE, '\0');
    try {
        io::stream<AppendSink> stream(AppendSink(out), STREAM_BUFFER_SIZE);
        {
            boost::archive::binary_oarchive archive(stream, ARCHIVE_FLAGS);
            write(archive, object);
        }
        stream.flush();
    } catch (const std::exception& e) {
        return tl::make_unexpected(util::Result(
            fmt::format("{}: Failed to serialize type '{}' to stream: {}",
                        util::detail::shortFunctionName(__PRETTY_FUNCTION__), typeName, e.what())));
    }
    putUint32(out.data(), MAGIC);
    putUint32(out.data() + 4, headerHash(typeName));
    putUint32(out.data() + 8, headerHash(std::string_view(out).substr(HEADER_SIZE)));
    return out;
}

util::Result deserializeImpl(std::string_view input, ReadFn read, void* object,
                             std::string_view typeName)
{
    // Only a failure names the function: a read on every frame need not parse it.
    const auto self = [pretty = __PRETTY_FUNCTION__] {
        return util::detail::shortFunctionName(pretty);
    };
    if (input.size() < HEADER_SIZE) {
        return util::Result(
            fmt::format("{}: Input too small ({} bytes, need at least {}) to contain header for "
                        "type '{}'",
                        self(), input.size(), HEADER_SIZE, typeName));
    }
    const std::uint32_t magic = getUint32(input.data());
    if (magic != MAGIC) {
        return util::Result(fmt::format("{}: Magic seed mismatch for type '{}' (expected "
                                        "{:#010x}, got {:#010x}) — data was not produced by this "
                                        "serializer",
                                        self(), typeName, MAGIC, magic));
    }
    const std::uint32_t storedTypeHash = getUint32(input.data() + 4);
    const std::uint32_t typeHash = headerHash(typeName);
    if (storedTypeHash != typeHash) {
        return util::Result(fmt::format("{}: Type hash mismatch for type '{}' (expected {:#010x}, "
                                        "got {:#010x}) — data was serialized as a different type",
                                        self(), typeName, typeHash, storedTypeHash));
    }
    const std::string_view payload = input.substr(HEADER_SIZE);
    const std::uint32_t storedPayloadHash = getUint32(input.data() + 8);
    const std::uint32_t payloadHash = headerHash(payload);
    if (storedPayloadHash != payloadHash) {
        return util::Result(fmt::format("{}: Payload hash mismatch for type '{}' (expected "
                                        "{:#010x}, got {:#010x}) — data is corrupt or truncated",
                                        self(), typeName, payloadHash, storedPayloadHash));
    }
    const util::InFlightGate::Pass scope(g_archives);
    if (!scope.entered()) {
        return util::Result(
            fmt::format("{}: Not deserializing type '{}': {}", self(), typeName, EXITING));
    }
    try {
        ItemStreamBuffer bytes(payload);
        CheckedBinaryIArchive archive(bytes, ARCHIVE_FLAGS);
        read(archive, object);
    } catch (const std::exception& e) {
        return util::Result(fmt::format(
            "{}: Failed to deserialize string[{}] '{}' to type '{}': {}", self(), payload.size(),
            escapeBytes(payload, ESCAPED_PAYLOAD_LIMIT), typeName, e.what()));
    }
    return {};
}

std::string escapeBytes(std::string_view bytes, std::size_t maxLength)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        char piece[5] = {};
        std::size_t pieceLength = 0;
        switch (byte) {
        case '"':
        case '\\':
            piece[0] = '\\';
            piece[1] = c;
            pieceLength = 2;
            break;
        case '\b':
            piece[0] = '\\';
            piece[1] = 'b';
            pieceLength = 2;
            break;
        case '\t':
            piece[0] = '\\';
            piece[1] = 't';
            pieceLength = 2;
            break;
        case '\n':
            piece[0] = '\\';
            piece[1] = 'n';
            pieceLength = 2;
            break;
        case '\f':
            piece[0] = '\\';
            piece[1] = 'f';
            pieceLength = 2;
            break;
        case '\r':
            piece[0] = '\\';
            piece[1] = 'r';
            pieceLength = 2;
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                piece[0] = c;
                pieceLength = 1;
            } else {
                piece[0] = '\\';
                piece[1] = static_cast<char>('0' + ((byte >> 6) & 7));
                piece[2] = static_cast<char>('0' + ((byte >> 3) & 7));
                piece[3] = static_cast<char>('0' + (byte & 7));
                pieceLength = 4;
            }
            break;
        }
        if (text.size() + pieceLength > maxLength) {
            text += "...";
            break;
        }
        text.append(piece, pieceLength);
    }
    return text;
}

} // namespace basics::serializer::detail
