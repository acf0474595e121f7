#pragma once

// Runs one test of the current test binary once more in a process of its own, for state that
// a process computes only once (cached environment lookups, process-wide stores): the child
// runs only the named test, with the variables set and extra arguments on its command line.

#include "EnvironmentTestSupport.h"
#include "ForkedChildren.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace reruntest {

/// The variable that marks the child; its value is the name of the test it runs.
inline constexpr const char* CHILD_VARIABLE = "ZQ_TEST_RERUN_CHILD";

/// Whether this process is the child started for the test (suite.name).
inline bool isChildFor(const char* test)
{
    const char* value = std::getenv(CHILD_VARIABLE);
    return value != nullptr && std::string(value) == test;
}

/// Starts the binary again with only the test; its exit status (0 when the test passed), or -1
/// when it could not be started or did not exit.
inline int rerunTest(const std::string& test, const std::map<std::string, std::string>& variables,
                     const std::vector<std::string>& extraArguments = {})
{
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return -1;
    }
    self.resize(static_cast<std::size_t>(length));
    std::vector<std::string> arguments{self, "--gtest_filter=" + test};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    envtest::ScopedVariables scoped;
    scoped.set(CHILD_VARIABLE, test.c_str());
    for (const auto& [name, value] : variables) {
        scoped.set(name.c_str(), value.c_str());
    }
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (!testsupport::reaped(child, status, std::chrono::minutes(5)) || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace reruntest
