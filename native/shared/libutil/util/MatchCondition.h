#pragma once

#include <util/CaseFolding.h>

#include <string>
#include <string_view>

namespace util {

/// How a rule of the web-request sensors or of real-user monitoring matches a text. The
/// configuration layer builds and interprets it; a missing or malformed rule setting leaves
/// the default below.
struct MatchCondition {
    std::string pattern;
    /// The matcher's code, as the rule settings give it.
    int matcher = 1;
    /// A case-insensitive condition stores its pattern folded to lower case.
    bool ignoreCase = false;
    /// 1 in every condition that the rules build.
    int extra = 1;

    /// A condition as the rules build it: the pattern folded when case is ignored.
    static MatchCondition create(std::string_view pattern, int matcher, bool ignoreCase)
    {
        MatchCondition condition;
        condition.pattern =
            ignoreCase ? toLowerAscii(pattern.data(), pattern.size()) : std::string(pattern);
        condition.matcher = matcher;
        condition.ignoreCase = ignoreCase;
        condition.extra = 1;
        return condition;
    }
};

} // namespace util
