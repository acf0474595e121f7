/*
 * Splits text into key and value pairs at commas or blanks, and turns a single value into a string
 * or a list of strings. parseKeyValueList finds where each item ends, and addKeyValue cuts it at
 * its first equals sign. For keys that the predicate accepts, a valid JSON array of strings is
 * stepped over whole, so that separators inside it do not split the item. Listed values keep their
 * raw text, while decodeAttributeValue undoes percent escapes before it looks for an array.
 */
#include <util/KeyValueList.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>

#include <basics/string/Hex.h>

namespace util {

namespace {

constexpr std::string_view SECURITY_CONTEXT_KEY = "zq.security_context";

/// The elements of a JSON array of strings; empty when the text is not valid JSON, not an
/// array or holds anything but strings.
std::optional<std::vector<std::string>> parseStringArray(std::string_view text)
{
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, text, rapidjsonutil::DEFAULT_DEPTH_LIMIT)) {
        return std::nullopt;
    }
    try {
        const rapidjsonutil::Extractor root(document);
        std::vector<std::string> elements;
        for (const auto& element : root.getArray()) {
            rapidjsonutil::copyString(root.withValue(element), elements.emplace_back());
        }
        return elements;
    } catch (const rapidjsonutil::Error&) {
        return std::nullopt;
    }
}

/// The position of the ']' that closes the '[' before `from`, skipping JSON strings; npos
/// when the text ends first.
std::size_t findClosingBracket(std::string_view text, std::size_t from) noexcept
{
    // The caller has already passed the opening bracket, so the count starts at one.
    int depth = 1;
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Brackets inside a string do not count, and a backslash hides the next character, so
            // an escaped quote does not end the string.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            if (i >= text.size()) {
                return std::string_view::npos;
            }
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

} // namespace

bool isSecurityContextKey(std::string_view key) noexcept
{
    return key == SECURITY_CONTEXT_KEY;
}

KeyValueList parseKeyValueList(std::string_view text, const KeyPredicate& isJsonArrayKey,
                               bool commaMode)
{
    const char separator = commaMode ? ',' : ' ';
    KeyValueList list;
    std::size_t itemStart = 0;
    bool keyAccepted = false;
    std::size_t valueStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (commaMode && c == '\\') {
            // The escaped character cannot split the item: a=1\,2 stays one item, and its value
            // keeps the backslash.
            ++i;
        } else if (c == '=') {
            if (!keyAccepted && isJsonArrayKey &&
                isJsonArrayKey(text.substr(itemStart, i - itemStart))) {
                // Once a key is accepted, further equals signs in the item no longer move
                // valueStart, so only a bracket right after the key's own sign can open an array.
                keyAccepted = true;
                valueStart = i + 1;
            }
        } else if (c == '[' && keyAccepted && i == valueStart) {
            const std::size_t end = findClosingBracket(text, i + 1);
            // If the bracket never closes or the text is not an array of strings, i stays put and
            // the value is split like plain text. In comma mode k=["a","b"],x=1 jumps from index 2
            // to 10, and the comma at 11 ends the item.
            if (end != std::string_view::npos && parseStringArray(text.substr(i, end - i + 1))) {
                // The item keeps the array's text; only its separators must not split it.
                i = end;
            }
        } else if (c == separator) {
            addKeyValue(text.substr(itemStart, i - itemStart), list);
            itemStart = i + 1;
            keyAccepted = false;
        }
    }
    // No separator follows the last item. After a trailing separator this piece is empty and gets
    // dropped.
    addKeyValue(text.substr(itemStart), list);
    return list;
}

void addKeyValue(std::string_view item, KeyValueList& list)
{
    if (item.empty()) {
        return;
    }
    // Only the first sign separates, so a=b=c gives key a and value b=c. An item without a key is
    // dropped, one without a sign gets an empty value, and repeated keys are all kept.
    const std::size_t equals = item.find('=');
    if (equals == 0) {
        return;
    }
    if (equals == std::string_view::npos) {
        list.emplace_back(std::string(item), std::string());
        return;
    }
    list.emplace_back(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
}

AttributeValue parseAttributeValue(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.front() == '[' && text.back() == ']') {
        auto elements = parseStringArray(text);
        if (elements) {
            // An array without elements counts as no value, like empty text.
            if (elements->empty()) {
                return std::nullopt;
            }
            return AttributeValue(std::in_place, std::move(*elements));
        }
    }
    // Bracketed text that is not a valid array of strings is kept as an ordinary string.
    return AttributeValue(std::in_place, std::string(text));
}

AttributeValue decodeAttributeValue(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // fromHex appends the byte only when both characters are hexadecimal digits.
        if (text[i] == '%' && i + 2 < text.size() &&
            basics::string::fromHex(text.substr(i + 1, 2), decoded,
                                    basics::string::FROM_HEX_APPEND)) {
            i += 2;
            continue;
        }
        // An incomplete or non-hexadecimal escape is kept as it stands. Decoded bytes are not
        // examined again, so %2541 becomes %41.
        decoded.push_back(text[i]);
    }
    // Decoding comes first, so %5B%22a%22%5D is read as an array holding a.
    return parseAttributeValue(decoded);
}

} // namespace util
