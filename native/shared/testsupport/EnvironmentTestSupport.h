#pragma once

// Process environment variables changed for one scope: the old values (or their absence) come
// back when the guard goes, and the environment lookup's snapshot is renewed both times. Or
// environment tables applied only in a forked child (inChildWith).

#include "ForkedChildren.h"
#include <util/Environment.h>

#include <fcntl.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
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

/// One variable of an environment table; a null value removes it.
struct Variable {
    const char* name;
    const char* value;
};

/// Runs the function in a forked child whose environment has the table applied (the lookup's
/// snapshot renewed), and returns the text it gave, or "child failed: ..." when it threw or
/// died. The parent's environment is never touched, so the tables of one test cannot leak
/// into the next. Call it while no other thread of the test holds a lock the function needs.
inline std::string inChildWith(const std::vector<Variable>& table,
                               const std::function<std::string()>& function)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return "child failed: no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        int code = 0;
        std::string text;
        try {
            for (const Variable& variable : table) {
                if (variable.value != nullptr) {
                    ::setenv(variable.name, variable.value, 1);
                } else {
                    ::unsetenv(variable.name);
                }
            }
            util::detail::resetEnvironmentForTesting();
            text = function();
        } catch (const std::exception& e) {
            text = std::string("child failed: ") + e.what();
            code = 1;
        }
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                ::_exit(2);
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return "child failed: no fork";
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (!testsupport::reaped(child, status)) {
        return "child hung: " + text;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: " + text;
    }
    return text;
}

} // namespace envtest
