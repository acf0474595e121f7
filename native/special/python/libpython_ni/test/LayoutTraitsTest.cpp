#include <technology/python/sampling/LayoutTraits.h>

#include "layout/InterpreterOffsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace technology::python::sampling::layout {
namespace {

template <typename Layout>
void expectTraitsMatchHeaders(const zq_interpreter_offsets& o)
{
    // Thread state: the copy is a prefix of the structure.
    EXPECT_LE(Layout::threadStateSize, o.threadStateSize);
    EXPECT_EQ(Layout::threadStateNext, o.threadStateNext);
    EXPECT_EQ(Layout::threadStateThreadId, o.threadStateThreadId);
    EXPECT_EQ(Layout::threadStateNativeThreadId, o.threadStateNativeThreadId);
    EXPECT_EQ(Layout::threadStateUniqueId, o.threadStateUniqueId);
    EXPECT_EQ(Layout::threadStateCurrentFrame.value_or(-1), o.threadStateCurrentFrame);
    EXPECT_EQ(Layout::threadStateCFrame.value_or(-1), o.threadStateCFrame);
    if (Layout::threadStateCFrame) {
        EXPECT_EQ(static_cast<long>(Layout::cframeSize), o.cframeSize);
        EXPECT_EQ(static_cast<long>(Layout::cframeCurrentFrame), o.cframeCurrentFrame);
    }

    // Interpreter frame.
    EXPECT_LE(Layout::frameSize, o.frameSize);
    EXPECT_EQ(Layout::frameCode, o.frameCode);
    EXPECT_EQ(Layout::framePrevious, o.framePrevious);
    EXPECT_EQ(Layout::frameInstructionPointer, o.frameInstructionPointer);
    EXPECT_EQ(Layout::frameOwner.value_or(-1), o.frameOwner);
    if (o.cFrameOwner >= 0) {
        EXPECT_TRUE(isCFrameOwner<Layout>(static_cast<std::uint8_t>(o.cFrameOwner)))
            << "owner " << o.cFrameOwner;
    }

    // Code object: the copy reaches the first instruction.
    EXPECT_EQ(Layout::codeConstants, o.codeConstants);
    EXPECT_EQ(Layout::codeFileName, o.codeFileName);
    EXPECT_EQ(Layout::codeQualifiedName, o.codeQualifiedName);
    EXPECT_EQ(Layout::codeFirstTraceable, o.codeFirstTraceable);
    EXPECT_EQ(Layout::codeFirstInstruction, o.codeFirstInstruction);
    EXPECT_GE(Layout::codeSize, Layout::codeFirstInstruction + 2);
    if constexpr (requires { Layout::codeName; }) {
        EXPECT_EQ(Layout::codeName, o.codeName);
    }

    EXPECT_EQ(Layout::objectType, o.objectType);
    EXPECT_EQ(Layout::functionCode, o.functionCode);
    EXPECT_EQ(Layout::tupleItems, o.tupleItems);

    // Strings.
    const StringLayout& s = Layout::strings;
    EXPECT_EQ(s.headerSize, o.stringHeader);
    EXPECT_EQ(s.lengthOffset, o.stringLength);
    EXPECT_EQ(s.stateOffset, o.stringState);
    EXPECT_EQ(s.asciiDataOffset, o.stringHeader);
    EXPECT_EQ(s.compactDataOffset, o.compactStringSize);
    EXPECT_EQ(s.nonCompactSize, o.nonCompactStringSize);
    EXPECT_EQ(s.utf8LengthOffset, o.stringUtf8Length);
    EXPECT_EQ(s.utf8Offset, o.stringUtf8);
    EXPECT_EQ(s.dataOffset, o.stringData);
    EXPECT_EQ(o.stateKind2, 2U << 2U);
    EXPECT_EQ(o.stateCompact, 0x20U);
    EXPECT_EQ(o.stateAscii, 0x40U);
}

struct InstalledVersion {
    const char* name;
    void (*offsets)(zq_interpreter_offsets*);
    void (*check)(const zq_interpreter_offsets&);
};

class LayoutTraitsTest : public ::testing::TestWithParam<InstalledVersion> {};

TEST_P(LayoutTraitsTest, MatchesTheInstalledInterpretersHeaders)
{
    zq_interpreter_offsets offsets{};
    GetParam().offsets(&offsets);
    if (offsets.present == 0) {
        GTEST_SKIP() << "no headers of CPython " << GetParam().name
                     << " were installed at build time";
    }
    GetParam().check(offsets);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LayoutTraitsTest,
    ::testing::Values(InstalledVersion{"3.11", &zq_py311_offsets, &expectTraitsMatchHeaders<Py311>},
                      InstalledVersion{"3.12", &zq_py312_offsets, &expectTraitsMatchHeaders<Py312>},
                      InstalledVersion{"3.13", &zq_py313_offsets,
                                       &expectTraitsMatchHeaders<Py313>}),
    [](const ::testing::TestParamInfo<InstalledVersion>& info) {
        std::string name = std::string("Py") + info.param.name;
        name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
        return name;
    });

TEST(LayoutTraitsStaticTest, CFrameOwnersAndTaggedCodeReferences)
{
    EXPECT_TRUE(isCFrameOwner<Py312>(3));
    EXPECT_FALSE(isCFrameOwner<Py312>(4));
    EXPECT_TRUE(isCFrameOwner<Py314>(3));
    EXPECT_TRUE(isCFrameOwner<Py314>(4));
    EXPECT_FALSE(isCFrameOwner<Py314>(0));
    EXPECT_FALSE(isCFrameOwner<Py311>(3));

    EXPECT_EQ(codeAddress<Py314>(0x7f0000001001), 0x7f0000001000U);
    EXPECT_EQ(codeAddress<Py313>(0x7f0000001001), 0x7f0000001001U);
}

} // namespace
} // namespace technology::python::sampling::layout
