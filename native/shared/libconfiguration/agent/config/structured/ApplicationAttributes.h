#pragma once

// The application's description of itself in environment variables (name, release and build
// version, environment), and the two tables that turn the variables into attribute keys.

#include <map>
#include <string>
#include <string_view>

namespace agent::config::structured {

/// The mode of buildApplicationAttributes.
inline constexpr int APPLICATION_ATTRIBUTES_BY_VARIABLE = 0;
inline constexpr int APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME = 1;

/// The set variables (an empty value counts as set) of the four pairs, primary name
/// "ZQ_APPLICATION_…" and its older alternative "ZQ_RELEASE_…". Mode 1 keys each value by its
/// pair's primary name, so a set alternative replaces the primary's value; any other mode keys
/// it by the variable it came from.
std::map<std::string, std::string> buildApplicationAttributes(int mode);

/// The four primary names to "application.…" keys.
const std::map<std::string_view, std::string_view>& getApplicationAttributeKeys();

/// The four primary names to "deployment.…" keys.
const std::map<std::string_view, std::string_view>& getDeploymentAttributeKeys();

} // namespace agent::config::structured
