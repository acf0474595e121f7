// The four reader factories: the version prefix each accepts, the 3.11 opt-in, the marker
// method, and a failed code registry set-up; the split of qualified names.
#include "SyntheticInterpreter.h"

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/SplitQualifiedName.h>
#include <technology/python/sampling/cpy311/SampleReader.h>
#include <technology/python/sampling/cpy312/SampleReader.h>
#include <technology/python/sampling/cpy313/SampleReader.h>
#include <technology/python/sampling/cpy314/SampleReader.h>
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <instrumentation/core/MethodRegistry.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeConfig.h>
#include <util/RuntimeException.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace tp = technology::python;
namespace sampling = technology::python::sampling;

// One row of the factory table. The build text only labels the trace; the version pointer is
// handed to the fake interpreter, which keeps the pointer itself, so it has to stay valid as long
// as the fake does. String literals do.
struct FactoryCase {
    const char* build;
    sampling::SampleReaderCreatorFunc factory;
    const char* version;
    bool allowInsecure;
    /// Empty: a reader is made.
    std::string refusal;
};

TEST(SampleReaderFactory, EachBuildAcceptsOnlyItsOwnFiveCharacterPrefix)
{
    // The prefix includes its trailing dot, and that decides the close rows: "3.120.0" shares four
    // characters with "3.12." but has a 0 where the dot should be, and a bare "3.14" is one
    // character short. The refusal quotes the whole version text, so "3.12.1 (main)" comes back
    // complete. The last row shows that the 3.11 opt-in does not get round the version check.
    const FactoryCase cases[] = {
        {"3.14", &sampling::cpy314::createSampleReader, "3.14.0rc1 (main, Jul 22 2025)", false, ""},
        {"3.14", &sampling::cpy314::createSampleReader, "3.14", false,
         "Python version is 3.14, but implementation version is for 3.14."},
        {"3.14", &sampling::cpy314::createSampleReader, "3.1", false,
         "Python version is 3.1, but implementation version is for 3.14."},
        {"3.14", &sampling::cpy314::createSampleReader, "", false,
         "Python version is , but implementation version is for 3.14."},
        {"3.13", &sampling::cpy313::createSampleReader, "3.13.0 (main)", false, ""},
        {"3.13", &sampling::cpy313::createSampleReader, "3.12.1 (main)", false,
         "Python version is 3.12.1 (main), but implementation version is for 3.13."},
        {"3.12", &sampling::cpy312::createSampleReader, "3.12.1 (main)", false, ""},
        {"3.12", &sampling::cpy312::createSampleReader, "3.120.0", false,
         "Python version is 3.120.0, but implementation version is for 3.12."},
        {"3.11", &sampling::cpy311::createSampleReader, "3.11.7 (main)", true, ""},
        {"3.11", &sampling::cpy311::createSampleReader, "3.11.7 (main)", false,
         "No secure implementation available for 3.11."},
        {"3.11", &sampling::cpy311::createSampleReader, "3.12.1", true,
         "Python version is 3.12.1, but implementation version is for 3.11."},
    };
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " build, version text \"" + c.version + "\"");
        // Each row gets its own fake: its constructor resets the process-wide state, so no row
        // sees what the one before left. It is declared before the reader and so outlives it, as
        // the fake requires.
        syntheticinterpreter::FakeInterpreterApi api(c.version);
        util::RuntimeConfig store;
        const auto flags = tp::PythonAgentFlags::create(store);
        // The option is written after the flags object was made, so the opt-in rows depend on the
        // flags following later changes to the store.
        store.setBoolean(tp::flags::optionPythonStackSamplingAllowInsecureStringReading,
                         c.allowInsecure, util::RuntimeConfig::PRIORITY_OPTION, false);
        instrumentation::core::MethodRegistry methods;
        if (c.refusal.empty()) {
            std::unique_ptr<sampling::ISampleReader> reader = c.factory(nullptr, *flags, methods);
            ASSERT_NE(reader, nullptr);
            // The marker stands where a walk stops at a frame it cannot trust.
            const auto marker =
                methods.getMethod(tp::tracing::PythonMethodDescriptor::computeMethodId(
                    "", "not captureable", "", -1));
            // The marker is looked up by an id computed here from the empty class, its name, the
            // empty file and -1, so a factory that registered it under other parts would give
            // null.
            ASSERT_NE(marker, nullptr);
            EXPECT_EQ(marker->getMethodName().text(), "not captureable");
            EXPECT_EQ(methods.size(), 1U);
        } else {
            // A plain throw check could not compare the message. An exception of another type is
            // not caught here and fails the test.
            try {
                (void)c.factory(nullptr, *flags, methods);
                ADD_FAILURE() << "a reader was made";
            } catch (const util::NotSupportedException& e) {
                EXPECT_EQ(e.getMessage(), c.refusal);
            }
            // Nothing registered, no registry left behind.
            EXPECT_EQ(methods.size(), 0U);
            EXPECT_EQ(sampling::CodeRegistry<sampling::layout::Py312>::current(), nullptr);
        }
    }
}

TEST(SampleReaderFactory, AFailedCodeWatcherLeavesNoRegistryBehind)
{
    syntheticinterpreter::FakeInterpreterApi api("3.12.1");
    // The fake's constructor resets this state, so the failure must be set after it. A negative
    // result is how PyCode_AddWatcher reports an error.
    syntheticinterpreter::fakeApi().addWatcherResult = -1;
    util::RuntimeConfig store;
    const auto flags = tp::PythonAgentFlags::create(store);
    instrumentation::core::MethodRegistry methods;
    EXPECT_THROW((void)sampling::cpy312::createSampleReader(nullptr, *flags, methods),
                 util::RuntimeException);
    EXPECT_EQ(sampling::CodeRegistry<sampling::layout::Py312>::current(), nullptr);

    // A later set-up succeeds.
    syntheticinterpreter::fakeApi().addWatcherResult = 0;
    // The same flags and method registry go through the failed and the successful attempt, so the
    // failure must leave nothing in them that stops a second one.
    auto reader = sampling::cpy312::createSampleReader(nullptr, *flags, methods);
    EXPECT_NE(sampling::CodeRegistry<sampling::layout::Py312>::current(), nullptr);
    // The order matters: the registry outlives its reader and goes only with the next code event,
    // which releaseRegistry sends.
    reader.reset();
    syntheticinterpreter::FakeInterpreterApi::releaseRegistry();
    EXPECT_EQ(sampling::CodeRegistry<sampling::layout::Py312>::current(), nullptr);
}

TEST(SplitQualifiedName, SplitsAtTheLastDotAndKeepsTheCcsid)
{
    struct Case {
        const char* qualifiedName;
        const char* className;
        const char* methodName;
    };
    // Only the last dot counts, so "f.<locals>.<lambda>" keeps its first dot in the class part. A
    // name without a dot and one whose only dot comes first both give an empty class; a dot at the
    // end gives an empty method name.
    const Case cases[] = {
        {"Outer.Inner.method", "Outer.Inner", "method"},
        {"function", "", "function"},
        {"f.<locals>.<lambda>", "f.<locals>", "<lambda>"},
        {".hidden", "", "hidden"},
        {"Trailing.", "Trailing", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qualifiedName);
        basics::string::EncodedString name(std::string(c.qualifiedName), 819);
        // Set on the input so that the two flag checks below mean something: they fail if the
        // parts simply copy the flag of the whole name.
        name.setFlag(true);
        const auto [className, methodName] = tp::splitQualifiedName(name);
        EXPECT_EQ(className.text(), c.className);
        EXPECT_EQ(methodName.text(), c.methodName);
        EXPECT_EQ(className.ccsid(), 819);
        EXPECT_EQ(methodName.ccsid(), 819);
        EXPECT_FALSE(className.flag());
        EXPECT_FALSE(methodName.flag());
    }
}

} // namespace
