#pragma once

// Reads the correlation header that the Python sensors pass on: pairs of the form key="value"
// separated by commas, where the value of the key sn contains "srv_<server id>_" among other
// parts. Stateless and lock-free; malformed pairs are passed over.

#include <util/StringFunctions.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

class XzqcParser {
public:
    /// The server id of the last sn pair that carries a valid one, or nothing.
    static std::optional<std::int32_t> parseServerIdFromXzqc(std::string_view header);

    /// Calls `callback(key, value)` for each well-formed pair, in the order of the text.
    /// Commas inside double quotes do not separate pairs.
    template <class Callback>
    static void forEachPair(std::string_view text, Callback&& callback)
    {
        if (text.empty()) {
            return;
        }
        bool quoted = false;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') {
                quoted = !quoted;
            } else if (text[i] == ',' && !quoted) {
                parsePair(text.substr(start, i - start), callback);
                start = i + 1;
            }
        }
        parsePair(text.substr(start), callback);
    }

    /// Calls `callback(key, value)` once when the pair is key="value": the key and the quoted
    /// value trimmed of white space, the value without its quotes and with no quote inside.
    template <class Callback>
    static void parsePair(std::string_view pair, Callback&& callback)
    {
        static constexpr std::string_view kWhitespace = " \t\n\r\f\v";
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return;
        }
        const std::string_view key = trim(pair.substr(0, equals), kWhitespace);
        const std::string_view value = trim(pair.substr(equals + 1), kWhitespace);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
            return;
        }
        const std::string_view inner = value.substr(1, value.size() - 2);
        if (inner.find('"') != std::string_view::npos) {
            return;
        }
        callback(key, inner);
    }
};

} // namespace util
