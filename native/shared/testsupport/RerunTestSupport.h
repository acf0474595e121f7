#pragma once

// Runs one test of the current test binary once more in a process of its own, for state that
// a process computes only once (cached environment lookups, process-wide stores): the child
// runs only the named test, with the variables set and extra arguments on its command line.

#include "EnvironmentTestSupport.h"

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
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

/// Whether this process's AddressSanitizer records no allocation stacks (malloc_context_size=0
/// as the last such option); always true without the sanitizer.
inline bool withoutAllocationStacks()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options == nullptr) {
        return false;
    }
    const std::string text(options);
    const std::string key = "malloc_context_size=";
    const std::size_t at = text.rfind(key);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t value = at + key.size();
    return text.compare(value, 1, "0") == 0 &&
           (value + 1 == text.size() || text[value + 1] == ':' || text[value + 1] == ' ');
#else
    return true;
#endif
}

/// For a test that forks while other threads allocate. GCC 12's AddressSanitizer keeps the
/// allocation stacks behind locks that fork does not reset: a child may hang in them. Without
/// allocation stacks they are not taken, so under the sanitizer the calling test runs again in
/// a process of its own with malloc_context_size=0 (its failures are reported here) and true
/// tells the caller to return at once. False: run the test here.
inline bool rerunWithoutAllocationStacks()
{
    if (withoutAllocationStacks()) {
        return false;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string withoutStacks =
        (options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string()) +
        "malloc_context_size=0";
    EXPECT_EQ(rerunTest(test, {{"ASAN_OPTIONS", withoutStacks}}), 0)
        << test << " failed in its process without allocation stacks (its output is above)";
    return true;
}

} // namespace reruntest
