#pragma once

#include <util/Log.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

/// Server URLs in the order to try them: groups, the first group first, and within a group
/// the first URL first.
using ServerUrlGroups = std::vector<std::vector<std::string>>;

/// The URLs of one group: endpoints separated by ';', trimmed, empty ones skipped. An endpoint
/// written with a leading '*' is preferred: the first preferred endpoint stands first (and
/// sets preferredFound), every other endpoint is appended in text order. An endpoint without
/// a scheme gets "http://" (with an info line naming it, credentials hidden); every URL ends
/// in "/communication".
std::vector<std::string> parseServerUrlGroup(std::string_view text, util::Log* log,
                                             bool& preferredFound);

/// The groups of a server text: pieces between '{' and '}', each parsed as a group; groups
/// without a URL are dropped. The group of the first preferred endpoint comes first. Without
/// a preferred endpoint, one URL of the first group, picked at random, is swapped to its
/// front, so that agents spread over the first group's servers. Never fails.
ServerUrlGroups parseServerUrlGroups(std::string_view text, util::Log* log);

/// The operating-system agent's server address preference from its own serverAddress
/// setting: 2 when there is none; 1 when its first URL is non-empty and a preferred endpoint
/// was found; else 0.
int serverAddressPreferenceOf(const std::optional<std::string>& serverAddress, util::Log* log);

} // namespace agent
