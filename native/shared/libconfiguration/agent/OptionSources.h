#pragma once

// Applying option values from their sources (agent arguments and files, the environment, the
// in-process store) to an option table.

#include <agent/config/detail/ApplyInputsTask.h>

#include <zarudazuzidavazir/ips2/Accessor.h>

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent {

class Option;
class Options;

/// Where a value came from, for the warnings.
enum class OptionSourceKind : int {
    OTHER = 0, ///< arguments and files
    INPROC_STORE = 1,
    ENVIRONMENT_VARIABLE = 2,
};

/// "Other", "InprocStore", "EnvironmentVariable"; "(invalid)" for any other number.
const char* optionSourceKindName(OptionSourceKind kind) noexcept;

/// Decides for an argument entry (name, value) whether it goes on to the options.
using ArgumentFilter = std::function<bool(const std::string& name, const std::string& value)>;

/// Parses the text into the option's field; on failure logs a warning naming the source and
/// keeps the field. True when the field was written.
bool setOption(util::Log* log, Option& option, const char* text, OptionSourceKind sourceKind,
               const std::string& detail);

/// "name=value, name2=value2" into a map; malformed pieces are logged and skipped, a later piece
/// replaces an earlier one of the same name; names keep their case. Null reads as empty.
std::map<std::string, std::string> parseOptionList(util::Log* log, const char* text);

/// Each returns the number of options set.
std::size_t applyArguments(util::Log* log, Options& options,
                           std::map<std::string, std::string> arguments);
std::size_t applyEnvironment(util::Log* log, Options& options);
/// A null accessor applies nothing (and still logs its summary).
std::size_t applyInprocStore(util::Log* log, Options& options, const ips2_accessor* accessor);

/// Applies the tasks in the given order: each task's arguments (filtered, names lower-cased),
/// then the environment and the in-process store when the task asks for them.
void applyTasks(util::Log* log, Options& options,
                std::span<const config::detail::ApplyInputsTask* const> tasks,
                const ArgumentFilter& filter);

} // namespace agent
