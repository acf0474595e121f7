#pragma once

// A small reader of vorn v2 report text, written apart from the line writer so that tests and
// the fuzz target can check what a receiver would make of the lines: metric lines (key,
// dimensions, payload), resource lines ("+" and dimensions) and metadata lines ("#"). It
// decodes the escapes of keys and quoted values and refuses anything outside the grammar.

#include <vornv2/Dimensions.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornv2test {

struct ReadValue {
    enum class Kind { bare, quoted, list };
    Kind kind = Kind::bare;
    std::string text;               // bare token, or the decoded quoted text
    std::vector<std::string> items; // decoded list elements

    bool operator==(const ReadValue&) const = default;
};

struct ReadLine {
    char kind = 0;   // 'm' metric, '+' resource, '#' metadata
    std::string key; // metric key as written (escapes kept); metadata key
    std::vector<std::pair<std::string, ReadValue>> dimensions; // keys as written
    std::string payload; // what follows the blank after the dimensions
};

/// What the reader should give back for a stored value.
inline ReadValue toReadValue(const vornv2::Kvp& value)
{
    ReadValue read;
    const vornv2::Kvp::Variant& v = value.variant();
    if (const bool* b = std::get_if<bool>(&v)) {
        read.text = *b ? "true" : "false";
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
        read.text = std::to_string(*i);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
        read.kind = ReadValue::Kind::quoted;
        read.text = *s;
    } else if (const vornv2::Kvp::Strings* list = std::get_if<vornv2::Kvp::Strings>(&v)) {
        read.kind = ReadValue::Kind::list;
        read.items = *list;
    }
    return read;
}

/// The own pairs, then the customer pairs, as the reader should give them back (no limits).
inline std::vector<std::pair<std::string, ReadValue>>
expectedDimensions(const vornv2::OwnDimensions& own, const vornv2::CustomerDimensions& customer)
{
    std::vector<std::pair<std::string, ReadValue>> expected;
    for (const auto& [key, value] : own) {
        expected.emplace_back(key, toReadValue(value));
    }
    for (const auto& [key, value] : customer) {
        expected.emplace_back(key, toReadValue(value));
    }
    return expected;
}

class LineReader {
public:
    /// The lines of the text, or nothing with error() set when it breaks the grammar. Every
    /// line ends with a line feed.
    std::optional<std::vector<ReadLine>> read(std::string_view text)
    {
        std::vector<ReadLine> lines;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                return fail("line without line feed");
            }
            std::optional<ReadLine> line = readLine(text.substr(0, end));
            if (!line) {
                return std::nullopt;
            }
            lines.push_back(std::move(*line));
            text.remove_prefix(end + 1);
        }
        return lines;
    }

    const std::string& error() const noexcept { return m_error; }

private:
    std::nullopt_t fail(std::string what)
    {
        m_error = std::move(what);
        return std::nullopt;
    }

    static bool isControl(char c) noexcept
    {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }

    std::optional<ReadLine> readLine(std::string_view line)
    {
        for (const char c : line) {
            if (isControl(c)) {
                return fail("control character in a line");
            }
        }
        ReadLine result;
        if (line.starts_with("#")) {
            if (!line.starts_with("# ") || line.size() < 3) {
                return fail("bad metadata line");
            }
            result.kind = '#';
            const std::size_t blank = line.find(' ', 2);
            if (blank == std::string_view::npos || blank == 2) {
                return fail("metadata line without type");
            }
            result.key = std::string(line.substr(2, blank - 2));
            result.payload = std::string(line.substr(blank + 1));
            return result;
        }
        if (line.starts_with("+")) {
            result.kind = '+';
            if (line.size() == 1) {
                return result;
            }
            if (line[1] != ' ') {
                return fail("bad resource line");
            }
            std::size_t pos = 2;
            if (!readDimensions(line, pos, result.dimensions)) {
                return std::nullopt;
            }
            if (pos != line.size()) {
                return fail("resource line goes on");
            }
            return result;
        }
        result.kind = 'm';
        std::size_t pos = 0;
        while (pos < line.size() && line[pos] != ',' && line[pos] != ' ') {
            pos += line[pos] == '\\' ? 2 : 1;
        }
        if (pos == 0 || pos > line.size()) {
            return fail("bad metric key");
        }
        result.key = std::string(line.substr(0, pos));
        if (pos < line.size() && line[pos] == ',') {
            ++pos;
            if (!readDimensions(line, pos, result.dimensions)) {
                return std::nullopt;
            }
        }
        if (pos >= line.size() || line[pos] != ' ') {
            return fail("metric line without payload");
        }
        result.payload = std::string(line.substr(pos + 1));
        if (!result.payload.starts_with("count,") && !result.payload.starts_with("gauge,")) {
            return fail("unknown payload");
        }
        return result;
    }

    // Pairs up to a blank or the end of the line.
    bool readDimensions(std::string_view line, std::size_t& pos,
                        std::vector<std::pair<std::string, ReadValue>>& out)
    {
        while (true) {
            const std::size_t keyStart = pos;
            while (pos < line.size() && line[pos] != '=') {
                if (line[pos] == ' ') {
                    m_error = "blank in a key";
                    return false;
                }
                pos += line[pos] == '\\' ? 2 : 1;
            }
            if (pos >= line.size() || pos == keyStart) {
                m_error = "pair without '='";
                return false;
            }
            std::string key(line.substr(keyStart, pos - keyStart));
            ++pos; // '='
            ReadValue value;
            if (pos < line.size() && line[pos] == '"') {
                value.kind = ReadValue::Kind::quoted;
                if (!readQuoted(line, pos, value.text)) {
                    return false;
                }
            } else if (pos < line.size() && line[pos] == '[') {
                value.kind = ReadValue::Kind::list;
                ++pos;
                while (pos < line.size() && line[pos] != ']') {
                    if (!value.items.empty()) {
                        if (line[pos] != ',') {
                            m_error = "list elements without ','";
                            return false;
                        }
                        ++pos;
                    }
                    std::string item;
                    if (pos >= line.size() || line[pos] != '"' || !readQuoted(line, pos, item)) {
                        m_error = "bad list element";
                        return false;
                    }
                    value.items.push_back(std::move(item));
                }
                if (pos >= line.size()) {
                    m_error = "open list";
                    return false;
                }
                ++pos; // ']'
            } else {
                const std::size_t start = pos;
                while (pos < line.size() && line[pos] != ',' && line[pos] != ' ') {
                    if (line[pos] == '"' || line[pos] == '[' || line[pos] == '\\') {
                        m_error = "bad bare value";
                        return false;
                    }
                    ++pos;
                }
                if (pos == start) {
                    m_error = "empty value";
                    return false;
                }
                value.text = std::string(line.substr(start, pos - start));
            }
            out.emplace_back(std::move(key), std::move(value));
            if (pos < line.size() && line[pos] == ',') {
                ++pos;
                continue;
            }
            return true; // a blank or the end of the line
        }
    }

    // From the opening quote to the closing one; only \" and \\ are escapes.
    bool readQuoted(std::string_view line, std::size_t& pos, std::string& out)
    {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            if (line[pos] == '\\') {
                if (pos + 1 >= line.size() || (line[pos + 1] != '"' && line[pos + 1] != '\\')) {
                    m_error = "bad escape in a quoted value";
                    return false;
                }
                ++pos;
            }
            out += line[pos++];
        }
        if (pos >= line.size()) {
            m_error = "open quote";
            return false;
        }
        ++pos;
        return true;
    }

    std::string m_error;
};

} // namespace vornv2test
