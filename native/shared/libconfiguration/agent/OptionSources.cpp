#include <agent/OptionSources.h>

#include <agent/Option.h>
#include <agent/Options.h>

#include <util/Environment.h>
#include <util/Log.h>

#include <zarudazuzidavazir/ips2/Items.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <locale>
#include <vector>

namespace agent {

namespace {

std::vector<std::string> splitTrimmed(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [separator](char c) { return c == separator; });
    for (std::string& part : parts) {
        boost::algorithm::trim(part);
    }
    return parts;
}

} // namespace

const char* optionSourceKindName(OptionSourceKind kind) noexcept
{
    switch (kind) {
    case OptionSourceKind::OTHER:
        return "Other";
    case OptionSourceKind::INPROC_STORE:
        return "InprocStore";
    case OptionSourceKind::ENVIRONMENT_VARIABLE:
        return "EnvironmentVariable";
    }
    return "(invalid)";
}

bool setOption(util::Log* log, Option& option, const char* text, OptionSourceKind sourceKind,
               const std::string& detail)
{
    std::string message;
    if (option.setFromText(text, message)) {
        return true;
    }
    util::Log::logPrintf(log, util::Log::LEVEL_WARNING, "for option '%s': %s (value from %s/%s)",
                         option.m_names.front().c_str(), message.c_str(),
                         optionSourceKindName(sourceKind), detail.c_str());
    return false;
}

std::map<std::string, std::string> parseOptionList(util::Log* log, const char* text)
{
    std::map<std::string, std::string> result;
    if (text == nullptr) {
        return result;
    }
    for (const std::string& piece : splitTrimmed(text, ',')) {
        if (piece.empty()) {
            continue;
        }
        const std::vector<std::string> parts = splitTrimmed(piece, '=');
        if (parts.size() > 2) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "too many arguments for option '%s' - using first only",
                                 piece.c_str());
        }
        const std::string& name = parts[0];
        if (name.empty()) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "empty name for option '%s' - ignoring", piece.c_str());
            continue;
        }
        if (parts.size() == 1) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "missing argument for option '%s' - ignoring", name.c_str());
            continue;
        }
        if (parts[1].empty()) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "empty argument for option '%s' - ignoring", name.c_str());
            continue;
        }
        result[name] = parts[1];
    }
    return result;
}

std::size_t applyArguments(util::Log* log, Options& options,
                           std::map<std::string, std::string> arguments)
{
    std::size_t applied = 0;
    for (const auto& option : options.getOptions()) {
        const std::string* foundName = nullptr;
        std::string value;
        for (const std::string& name : option->m_names) {
            const auto it = arguments.find(name);
            if (it == arguments.end()) {
                continue;
            }
            if (!it->second.empty()) {
                if (foundName == nullptr) {
                    foundName = &name;
                    value = it->second;
                } else {
                    util::Log::logPrintf(log, util::Log::LEVEL_INFO,
                                         "ignoring option alias '%s', value already set via '%s'",
                                         name.c_str(), foundName->c_str());
                }
            }
            arguments.erase(it);
        }
        if (foundName != nullptr &&
            setOption(log, *option, value.c_str(), OptionSourceKind::OTHER, *foundName)) {
            ++applied;
        }
    }
    for (const auto& [name, value] : arguments) {
        util::Log::logPrintf(log, util::Log::LEVEL_FINE, "unknown option: '%s' - ignoring",
                             name.c_str());
    }
    return applied;
}

std::size_t applyEnvironment(util::Log* log, Options& options)
{
    std::size_t applied = 0;
    std::string summary;
    for (const auto& option : options.getOptions()) {
        const std::string* foundName = nullptr;
        std::string value;
        for (const std::string& name : option->m_environmentVariables) {
            // A set "ZQ_" variable hides the "ZEMBO_" one, also when it is empty; an empty
            // value then counts as no variable at all.
            std::string candidate = util::environment::getPrefixedVariable(name.c_str());
            if (candidate.empty()) {
                continue;
            }
            if (foundName == nullptr) {
                foundName = &name;
                value = std::move(candidate);
            } else {
                util::Log::logPrintf(
                    log, util::Log::LEVEL_INFO,
                    "ignoring option env var alias '%s', value already set via '%s'", name.c_str(),
                    foundName->c_str());
            }
        }
        if (foundName != nullptr && setOption(log, *option, value.c_str(),
                                              OptionSourceKind::ENVIRONMENT_VARIABLE, *foundName)) {
            ++applied;
            summary += summary.empty() ? "" : ", ";
            summary += option->m_names.front() + " (" + *foundName + ")";
        }
    }
    util::Log::logPrintf(log, util::Log::LEVEL_INFO,
                         "Applied %zu settings from environment variables: %s", applied,
                         summary.c_str());
    return applied;
}

std::size_t applyInprocStore(util::Log* log, Options& options, const ips2_accessor* accessor)
{
    std::size_t applied = 0;
    std::string summary;
    if (accessor != nullptr) {
        for (const auto& option : options.getOptions()) {
            if (option->m_inprocStoreKey == IPS2_KEY_LAST) {
                continue;
            }
            char* buffer = nullptr;
            std::size_t length = 0;
            if (ips2_accessor_get_blob_alloc(accessor, option->m_inprocStoreKey, 0, &buffer,
                                             &length, &ips2_default_allocator) != IPS2_OK) {
                continue;
            }
            const char* keyName = ips2_key_name(option->m_inprocStoreKey);
            const std::string detail = keyName != nullptr ? keyName : "?";
            try {
                if (length > 0 && buffer[0] != '\0' &&
                    setOption(log, *option, buffer, OptionSourceKind::INPROC_STORE, detail)) {
                    ++applied;
                    summary += summary.empty() ? "" : ", ";
                    summary += option->m_names.front() + " (" + detail + ")";
                }
            } catch (...) {
                ips2_default_allocator.free(buffer);
                throw;
            }
            ips2_default_allocator.free(buffer);
        }
    }
    util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Applied %zu settings from inproc store: %s",
                         applied, summary.c_str());
    return applied;
}

void applyTasks(util::Log* log, Options& options,
                std::span<const config::detail::ApplyInputsTask* const> tasks,
                const ArgumentFilter& filter)
{
    const std::locale locale;
    for (const config::detail::ApplyInputsTask* task : tasks) {
        if (!task->arguments.empty()) {
            std::map<std::string, std::string> normalised;
            for (const auto& [name, value] : task->arguments) {
                if (filter && !filter(name, value)) {
                    continue;
                }
                std::string lower = name;
                for (char& c : lower) {
                    c = std::tolower(c, locale);
                }
                normalised[std::move(lower)] = value;
            }
            applyArguments(log, options, std::move(normalised));
        }
        if (task->useEnvironment) {
            applyEnvironment(log, options);
        }
        if (task->useInprocStore) {
            bool keyed = false;
            for (const auto& option : options.getOptions()) {
                keyed = keyed || option->m_inprocStoreKey != IPS2_KEY_LAST;
            }
            if (keyed) {
                ips2_accessor* accessor = nullptr;
                if (ips2_accessor_create_for_current_process(&accessor, 0) != IPS2_OK) {
                    accessor = nullptr;
                }
                try {
                    applyInprocStore(log, options, accessor);
                } catch (...) {
                    ips2_accessor_destroy(accessor);
                    throw;
                }
                ips2_accessor_destroy(accessor);
            }
        }
    }
}

} // namespace agent
