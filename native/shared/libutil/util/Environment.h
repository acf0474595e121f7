#pragma once

#include <optional>
#include <string>
#include <vector>

namespace util {

/// The value of an environment variable, or null when it is not set.
///
/// The application may change its environment at any time from any thread, and the host's OS
/// agent may have recorded the environment the process started with. So the agent looks
/// first in the block that the in-process store recorded for this process, then in a private
/// copy of the environment taken at the first lookup; variables that the application sets
/// later are not seen. The pointer stays valid for the life of the process.
const char* getenv(const char* name);

namespace environment {

/// A copy of util::getenv's value; empty when not set.
std::optional<std::string> get(const char* name);

/// The value of "ZQ_" + name if set, else of "ZEMBO_" + name if set, else empty. A variable
/// set to the empty value counts as set.
std::string getPrefixedVariable(const char* name);

/// The name that getPrefixedVariable takes its value from, or empty; tells where a setting
/// came from.
std::string getPrefixedVariableName(const char* name);

/// Every NAME=VALUE entry of the live environment, in order. Throws BaseException
/// "environ NULL" when the process has no environment array.
std::vector<std::string> get_strings();

} // namespace environment

namespace detail {
/// Forgets the recorded block and the private copy, so that the next lookup reads both
/// anew. For tests only: earlier results stay readable, nothing is freed.
void resetEnvironmentForTesting();
} // namespace detail

} // namespace util
