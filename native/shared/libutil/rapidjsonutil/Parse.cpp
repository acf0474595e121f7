#include <rapidjsonutil/Parse.h>

#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <basics/format/ErrorCodeFormatter.h>

#include <fmt/format.h>

#include <new>
#include <system_error>
#include <utility>

namespace rapidjsonutil {

namespace {

/// Passes the reader's events to the document and refuses to open a level beyond the limit.
class DepthLimitedHandler {
public:
    DepthLimitedHandler(rapidjson::Document& document, std::size_t limit) noexcept
        : m_document(document), m_limit(limit)
    {
    }

    bool limitReached() const noexcept { return m_limitReached; }

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(std::int64_t i) { return m_document.Int64(i); }
    bool Uint64(std::uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.Key(text, length, copy);
    }
    bool StartObject() { return enter() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType count)
    {
        --m_depth;
        return m_document.EndObject(count);
    }
    bool StartArray() { return enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count)
    {
        --m_depth;
        return m_document.EndArray(count);
    }

private:
    bool enter() noexcept
    {
        if (m_depth >= m_limit) {
            m_limitReached = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    rapidjson::Document& m_document;
    std::size_t m_limit;
    std::size_t m_depth = 0;
    bool m_limitReached = false;
};

} // namespace

ParseResult checkParseResult(bool depthLimitReached, std::size_t depthLimit,
                             rapidjson::ParseErrorCode code, std::size_t offset)
{
    if (depthLimitReached) {
        return tl::make_unexpected(Error(
            fmt::format("rapidjsonutil: JSON max depth limit {} reached while parsing at offset {}",
                        depthLimit, offset),
            makeErrorCode(rapidjson::kParseErrorUnspecificSyntaxError)));
    }
    if (code == rapidjson::kParseErrorNone) {
        return {};
    }
    const std::error_code errorCode = makeErrorCode(code);
    return tl::make_unexpected(
        Error(fmt::format("rapidjsonutil: JSON parse error at offset {}: {}", offset, errorCode),
              errorCode));
}

ParseResult parse(rapidjson::Document& document, std::string_view text, std::size_t depthLimit)
{
    rapidjson::MemoryStream memory(text.data(), text.size());
    // Skips a UTF-8 byte order mark.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    rapidjson::Reader reader;
    DepthLimitedHandler handler(document, depthLimit);
    bool bytesAfterNul = false;
    auto generator = [&](rapidjson::Document&) {
        if (reader.Parse<rapidjson::kParseDefaultFlags>(input, handler).IsError()) {
            return false;
        }
        // The reader takes a NUL byte for the end of the text; what follows it is text after
        // the value all the same.
        bytesAfterNul = memory.Tell() != text.size();
        return !bytesAfterNul;
    };
    try {
        document.Populate(generator);
    } catch (const std::bad_alloc&) {
        // Whatever was built so far is dropped with the document's stack; the document keeps
        // its previous value.
        return tl::make_unexpected(Error(
            fmt::format("rapidjsonutil: out of memory while parsing JSON of {} bytes", text.size()),
            std::make_error_code(std::errc::not_enough_memory)));
    }
    if (bytesAfterNul) {
        return checkParseResult(false, depthLimit, rapidjson::kParseErrorDocumentRootNotSingular,
                                memory.Tell());
    }
    return checkParseResult(handler.limitReached(), depthLimit, reader.GetParseErrorCode(),
                            reader.GetErrorOffset());
}

void parseOrThrow(rapidjson::Document& document, std::string_view text, std::size_t depthLimit)
{
    ParseResult result = parse(document, text, depthLimit);
    if (!result) {
        throw std::move(result.error());
    }
}

} // namespace rapidjsonutil
