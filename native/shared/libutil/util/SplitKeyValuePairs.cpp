#include <util/SplitKeyValuePairs.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

namespace util {

std::vector<std::pair<std::string, std::string>> splitKeyValuePairs(const std::string& text,
                                                                    const std::string& delimiters,
                                                                    const std::string& separators)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (text.empty()) {
        return pairs;
    }
    std::string trimmed = text;
    boost::algorithm::trim(trimmed);

    using Separator = boost::char_separator<char>;
    // Dropped delimiters only, empty tokens dropped: no punctuation or space test of its own.
    const Separator separator(delimiters.c_str(), "", boost::drop_empty_tokens);
    const boost::tokenizer<Separator> tokens(trimmed, separator);
    for (const std::string& token : tokens) {
        const std::string::size_type at =
            separators.empty() ? std::string::npos : token.find_first_of(separators);
        if (at == std::string::npos) {
            pairs.emplace_back(token, std::string());
        } else if (token.size() > 1) {
            pairs.emplace_back(token.substr(0, at), token.substr(at + 1));
        }
    }
    return pairs;
}

} // namespace util
