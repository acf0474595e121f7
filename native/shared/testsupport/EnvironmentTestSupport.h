#pragma once

// Process environment variables changed for one scope: the old values (or their absence) come
// back when the guard goes, and the environment lookup's snapshot is renewed both times.

#include <util/Environment.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace envtest {

class ScopedVariables {
public:
    ScopedVariables() = default;
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

    ~ScopedVariables()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
        util::detail::resetEnvironmentForTesting();
    }

    /// Sets the variable, or removes it when value is null.
    ScopedVariables& set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        util::detail::resetEnvironmentForTesting();
        return *this;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace envtest
