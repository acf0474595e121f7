// Method ids of Python functions, checked against ids that Python's own hashlib computes from
// the rule (never against the code's own digest), and their registration.

#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <basics/string/Hex.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pythonmethoddescriptortest {

using technology::python::tracing::PythonMethodDescriptor;
using Text = basics::string::EncodedString;

struct MethodCase {
    std::string className;
    std::string methodName;
    std::string fileName;
    std::int32_t flags;
};

/// Never an empty argument: the hex digits behind an "x".
std::string hexOf(const std::string& bytes)
{
    return "x" + basics::string::toHex(bytes);
}

/// The ids by the rule, one per case, from python3's hashlib: MD5 over class, method and file
/// bytes and the flags as 4 bytes big-endian, the first 8 digest bytes read big-endian.
/// Empty when python3 cannot be run.
std::vector<std::uint64_t> idsFromHashlib(const std::vector<MethodCase>& cases)
{
    std::string command =
        "python3 -c 'import hashlib, sys\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 4):\n"
        "    b = b\"\".join(bytes.fromhex(t[1:]) for t in a[i:i + 3])\n"
        "    b += int(a[i + 3]).to_bytes(4, \"big\", signed=True)\n"
        "    print(int.from_bytes(hashlib.md5(b).digest()[:8], \"big\"))\n'";
    for (const MethodCase& c : cases) {
        command += " " + hexOf(c.className) + " " + hexOf(c.methodName) + " " + hexOf(c.fileName) +
                   " " + std::to_string(c.flags);
    }
    std::vector<std::uint64_t> ids;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return ids;
    }
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        ids.push_back(std::stoull(line));
    }
    if (::pclose(pipe) != 0) {
        ids.clear();
    }
    return ids;
}

TEST(PythonMethodDescriptor, IdsAreTheLeadingMd5BytesOfTheNamesAndTheFlagsBigEndian)
{
    const std::vector<MethodCase> cases = {
        {"MyView", "get", "/srv/app/views.py", 0},
        {"MyView", "get", "/srv/app/views.py", 1},
        {"MyView", "get", "/srv/app/views.py", -1},
        {"MyView", "get", "/srv/app/views.py", 0x01020304},
        {"MyView", "get", "/srv/app/views.py", INT32_MIN},
        // No separators: these two differ only in where the texts are cut.
        {"ab", "", "c", 0},
        {"a", "bc", "", 0},
        {"", "", "", 0},
        {"", "", "", -1},
        {"<module>", "<lambda>", "<stdin>", 7},
        {"Kl\xc3\xa4sse", "m\xc3\xa9thode", "/tmp/dir with spaces/\xe6\x96\x87.py", 42},
        {std::string(3000, 'c'), std::string(70, 'm'), std::string(64, 'f'), 0x7fffffff},
    };
    const std::vector<std::uint64_t> expected = idsFromHashlib(cases);
    if (expected.empty()) {
        GTEST_SKIP() << "python3 could not be run";
    }
    ASSERT_EQ(expected.size(), cases.size());

    instrumentation::core::MethodRegistry registry;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MethodCase& c = cases[i];
        SCOPED_TRACE(i);
        const PythonMethodDescriptor fromC(c.className.data(), c.className.size(),
                                           c.methodName.data(), c.methodName.size(),
                                           c.fileName.data(), c.fileName.size(), c.flags);
        EXPECT_EQ(fromC.getMethodId(), expected[i]);
        // The texts' CCSIDs take no part: only their bytes do.
        const PythonMethodDescriptor fromTexts(Text(c.className, util::ccsid::UTF8),
                                               Text(c.methodName, 367), Text(c.fileName, 0),
                                               c.flags);
        EXPECT_EQ(fromTexts.getMethodId(), expected[i]);
        EXPECT_EQ(technology::python::tracing::registerMethod(
                      registry, c.className.data(), c.className.size(), c.methodName.data(),
                      c.methodName.size(), c.flags, c.fileName.data(), c.fileName.size()),
                  expected[i]);
    }
    EXPECT_EQ(expected[5], expected[6]);
    // Equal ids were registered once.
    EXPECT_EQ(registry.size(), cases.size() - 1);
}

TEST(PythonMethodDescriptor, EachIdIsRegisteredOnceAndTheFirstDescriptorStays)
{
    instrumentation::core::MethodRegistry registry;
    std::vector<std::shared_ptr<instrumentation::core::MethodDescriptor>> added;
    registry.addListener(&added, [&](instrumentation::core::MethodDescriptorPtr d) {
        added.push_back(std::move(d));
    });
    const char* cls = "Handler";
    const char* method = "run";
    const char* file = "handler.py";
    const std::uint64_t first = technology::python::tracing::registerMethod(
        registry, cls, std::strlen(cls), method, std::strlen(method), 0, file, std::strlen(file));
    // The sample reader's road to the same function.
    const std::uint64_t sampled = technology::python::tracing::registerSampledMethod(
        registry, Text(cls), Text(method), Text(file), 0);
    const std::uint64_t again = technology::python::tracing::registerMethod(
        registry, cls, std::strlen(cls), method, std::strlen(method), 0, file, std::strlen(file));
    EXPECT_EQ(sampled, first);
    EXPECT_EQ(again, first);
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(registry.getMethod(first), added[0]);

    // Another flag word is another method.
    const std::uint64_t other = technology::python::tracing::registerSampledMethod(
        registry, Text(cls), Text(method), Text(file), -1);
    EXPECT_NE(other, first);
    EXPECT_EQ(added.size(), 2U);
    registry.removeListener(&added);
}

TEST(PythonMethodDescriptor, NullTextsGiveEmptyNamesAndTheDescriptorReportsNoSignature)
{
    const PythonMethodDescriptor d(nullptr, 5, nullptr, 0, nullptr, 3, -1);
    EXPECT_EQ(d.getClassName().text(), "");
    EXPECT_EQ(d.getMethodName().text(), "");
    EXPECT_EQ(d.getFileName().text(), "");
    EXPECT_EQ(d.getClassName().ccsid(), util::ccsid::UTF8);
    EXPECT_EQ(d.getMethodId(), PythonMethodDescriptor::computeMethodId({}, {}, {}, -1));
    EXPECT_NE(d.getMethodId(), PythonMethodDescriptor::computeMethodId({}, {}, {}, 0));
    EXPECT_TRUE(d.getBasePath().empty());
    EXPECT_TRUE(d.isNoParamMethod());
    EXPECT_TRUE(d.isNoReturnValueMethod());
    EXPECT_FALSE(d.isAgentMethod());
    EXPECT_TRUE(d.getReturnType().empty());
    std::vector<Text> signature{Text("int"), Text("str")};
    d.getSignature(signature);
    EXPECT_TRUE(signature.empty());
}

} // namespace pythonmethoddescriptortest
