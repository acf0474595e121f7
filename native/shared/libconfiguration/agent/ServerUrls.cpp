/*
 * Turns a server setting into ordered lists of URLs to try. parseServerUrlGroups cuts the text at
 * braces and hands each piece to parseServerUrlGroup, which cuts it at semicolons and completes
 * each endpoint to a full URL. The preferredFound flag is passed through all pieces, so only the
 * first '*' in the whole text changes the order.
 */
#include <agent/ServerUrls.h>

#include <basics/random/Random.h>
#include <util/Masking.h>
#include <util/StringFunctions.h>

#include <utility>

namespace agent {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr std::string_view kPath = "/communication";

bool endsWith(std::string_view text, std::string_view end)
{
    // The size test must come first: without it the subtraction would wrap around for a text
    // shorter than the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

} // namespace

std::vector<std::string> parseServerUrlGroup(std::string_view text, util::Log* log,
                                             bool& preferredFound)
{
    std::vector<std::string> urls;
    // The step past the separator ends the loop: for "a;b" start goes 0, 2, 4, and 4 exceeds the
    // size of 3. A missing separator counts as one at the end of the text.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        std::string_view endpoint = util::trim(text.substr(start, end - start), kBlanks);
        start = end + 1;
        if (!endpoint.empty()) {
            bool preferred = false;
            if (endpoint.front() == '*') {
                endpoint = util::trim(endpoint.substr(1), kBlanks);
                preferred = true;
                if (endpoint.empty()) {
                    continue; // a lone '*' names no server
                }
            }
            std::string url(endpoint);
            // The prefix "http" covers "https" as well.
            if (url.compare(0, 4, "http") != 0) {
                if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                    util::Log::logPrintf(
                        log, util::Log::LEVEL_INFO,
                        "No protocol for endpoint \"%s\" specified, defaulting to http",
                        util::maskUrlCredentials(url, false).c_str());
                }
                url.insert(0, "http://");
            }
            if (!endsWith(url, kPath)) {
                url += url.back() == '/' ? kPath.substr(1) : kPath;
            }
            // "a;*b;*c" gives b, a, c: the second star no longer moves its endpoint.
            if (preferred && !preferredFound) {
                preferredFound = true;
                urls.insert(urls.begin(), std::move(url));
            } else {
                urls.push_back(std::move(url));
            }
        }
    }
    return urls;
}

ServerUrlGroups parseServerUrlGroups(std::string_view text, util::Log* log)
{
    ServerUrlGroups groups;
    bool preferredFound = false;
    for (std::size_t start = 0; start <= text.size();) {
        // Either brace simply separates, without checking that they pair up; a text without braces
        // is one group.
        const std::size_t end = std::min(text.find_first_of("{}", start), text.size());
        const std::string_view piece = util::trim(text.substr(start, end - start), kBlanks);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Comparing the flag before and after tells whether this very group held the first
        // preferred endpoint. "{a;b}{*c}" therefore puts the group of c first.
        const bool preferredBefore = preferredFound;
        std::vector<std::string> urls = parseServerUrlGroup(piece, log, preferredFound);
        if (urls.empty()) {
            continue;
        }
        if (preferredFound && !preferredBefore) {
            groups.insert(groups.begin(), std::move(urls));
        } else {
            groups.push_back(std::move(urls));
        }
    }
    if (!preferredFound && !groups.empty() && groups.front().size() > 1) {
        std::vector<std::string>& first = groups.front();
        const auto pick = basics::random::chooseIndex(static_cast<std::ptrdiff_t>(first.size()));
        std::swap(first.front(), first[static_cast<std::size_t>(pick)]);
    }
    return groups;
}

int serverAddressPreferenceOf(const std::optional<std::string>& serverAddress, util::Log* log)
{
    if (!serverAddress) {
        return 2;
    }
    bool preferredFound = false;
    const std::vector<std::string> urls = parseServerUrlGroup(*serverAddress, log, preferredFound);
    // "a;*b" gives 1 and "a;b" gives 0. An address that is set but empty yields no URL and also
    // gives 0, not 2.
    return !urls.empty() && !urls.front().empty() && preferredFound ? 1 : 0;
}

} // namespace agent
