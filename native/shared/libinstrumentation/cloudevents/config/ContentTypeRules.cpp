// The text form of the content-type rules.

#include <cloudevents/config/RuntimeConfig.h>

#include <fmt/format.h>

#include <array>

namespace cloudevents::config {

namespace {

std::optional<ParserType> parserFromText(std::string_view text)
{
    static constexpr std::array<std::pair<std::string_view, ParserType>, 5> parsers{{
        {"json", ParserType::JSON},
        {"xml", ParserType::XML},
        {"raw", ParserType::Raw},
        {"text", ParserType::Text},
        {"urlencoded", ParserType::UrlEncoded},
    }};
    for (const auto& [name, type] : parsers) {
        if (name == text) {
            return type;
        }
    }
    return std::nullopt;
}

} // namespace

tl::expected<std::vector<ContentTypeRule>, std::string> parseContentTypeRules(std::string_view text)
{
    static constexpr std::string_view separators = " \t\n\r\f\v,";
    std::vector<ContentTypeRule> rules;
    std::size_t counter = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = text.find_first_not_of(separators, position);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        position = end;
        const std::string_view token = text.substr(start, end - start);

        const std::size_t colon = token.find(':');
        if (colon == std::string_view::npos) {
            return tl::make_unexpected(
                fmt::format("Rule '{}' does not have a \":\" separator", token));
        }
        const std::string_view contentType = token.substr(0, colon);
        const std::optional<ParserType> parser = parserFromText(token.substr(colon + 1));
        if (!parser) {
            return tl::make_unexpected(fmt::format(
                "Rule '{}' does not have the correct parsertype (json, xml, raw, text, urlencoded)",
                token));
        }
        if (contentType.empty()) {
            return tl::make_unexpected(
                fmt::format("Rule '{}' must not have an empty content type", token));
        }

        ContentTypeRule rule;
        rule.id = fmt::format("Rule #{}: {}", counter, token);
        rule.handler = *parser;
        if (contentType == "*") {
            // The catch-all ends the list: nothing after it could ever match.
            rule.type = ContentTypeRule::Type::ANY;
            rules.push_back(std::move(rule));
            break;
        }
        if (contentType.front() == '*') {
            rule.type = ContentTypeRule::Type::ENDS_WITH;
            rule.value = contentType.substr(1);
        } else if (contentType.back() == '*') {
            rule.type = ContentTypeRule::Type::STARTS_WITH;
            rule.value = contentType.substr(0, contentType.size() - 1);
        } else {
            rule.type = ContentTypeRule::Type::EQUALS;
            rule.value = contentType;
        }
        rules.push_back(std::move(rule));
        ++counter;
    }
    return rules;
}

} // namespace cloudevents::config
