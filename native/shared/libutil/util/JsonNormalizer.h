#pragma once

// Reduces a JSON document to its shape: an object keeps its top-level keys and every value
// becomes a placeholder; an array becomes the placeholder as a whole. A small, lenient scanner
// cuts the text into tokens without building a tree; the writer emits through an appender, so
// the caller decides where the bytes go and what happens when its destination is full.

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>

namespace util {

class JsonNormalizer {
public:
    /// One scanned token.
    struct Token {
        /// A string: the first byte after its opening quote; anything else: its first byte.
        const char* start = nullptr;
        /// -1 while an object or array is still open; a string: the bytes between its quotes.
        std::int64_t length = 0;
        /// Children: values of a container, plus one for a key's colon and one for its value.
        std::int32_t size = 0;
        std::uint8_t type = TYPE_PRIMITIVE;
    };

    static constexpr std::uint8_t TYPE_OBJECT = 0;
    static constexpr std::uint8_t TYPE_ARRAY = 1;
    static constexpr std::uint8_t TYPE_STRING = 2;
    static constexpr std::uint8_t TYPE_PRIMITIVE = 3;

    /// The usual literals fit inside the vector's owner without touching the heap.
    using TokenVector = boost::container::small_vector<Token, 32>;

    /// Results of scan() and normalize().
    static constexpr unsigned COMPLETE = 0;
    /// The text ended inside a string, object or array; from normalize(): nothing to reduce.
    static constexpr unsigned INCOMPLETE = 1;
    static constexpr unsigned INVALID = 2;
    static constexpr unsigned NO_TEXT = 3;
    static constexpr unsigned TOO_DEEP = 4;

    /// Objects and arrays nested deeper than this are refused.
    static constexpr int MAX_DEPTH = 50;

    class IStringAppender {
    public:
        virtual ~IStringAppender() = default;
        virtual void append(const char* text, std::size_t length) = 0;
        virtual void append(char c) = 0;
    };

    /// Scans [begin, end) into `tokens` (cleared first). Never reads at or past `end`, nor past
    /// a NUL byte.
    static unsigned scan(const char* begin, const char* end, TokenVector& tokens);

    /// Writes the reduced form of the outermost value of `text` through `appender`, using
    /// `placeholder` for every value. `end` receives the first byte after that value, or `text`
    /// when nothing could be reduced.
    static unsigned normalize(TokenVector& tokens, const char* text, std::size_t length,
                              const char*& end, IStringAppender& appender, const char* placeholder);
};

} // namespace util
