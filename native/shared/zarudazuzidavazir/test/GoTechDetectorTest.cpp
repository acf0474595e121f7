#include "CLogCapture.h"
#include "ElfTestSupport.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/GoTechDetector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using elftest::ElfSpec;
using elftest::ElfWriter;

std::string writeElf(const pathtest::ScratchDirectory& scratch, const std::string& name,
                     const ElfSpec& spec)
{
    const auto bytes = ElfWriter(spec).build();
    const std::string path = scratch / name;
    pathtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

struct Expected {
    int isGo, goSection, isStatic, pie, systemLinker;
    std::uint32_t libc, elfClass;
};

void expectResult(const GoTechDetectorResult& r, const Expected& e)
{
    EXPECT_EQ(e.isGo, r.isGo);
    EXPECT_EQ(e.goSection, r.goSectionFound);
    EXPECT_EQ(e.isStatic, r.staticallyLinked);
    EXPECT_EQ(e.pie, r.positionIndependent);
    EXPECT_EQ(e.systemLinker, r.systemLinkerSectionFound);
    EXPECT_EQ(e.libc, r.libc);
    EXPECT_EQ(e.elfClass, r.elfClass);
}

TEST(GoTechDetector, ClassifiesWrittenElfFiles)
{
    pathtest::ScratchDirectory scratch;
    struct Case {
        const char* name;
        ElfSpec spec;
        Expected expected;
    };
    const Case cases[] = {
        {"go, internal linker, static",
         {true, 2, "", {".text", ".gopclntab"}},
         {1, 1, 1, 0, 0, 0, 64}},
        {"go, system linker, pie",
         {true, 3, "/lib64/ld-linux-x86-64.so.2", {".gnu.hash", ".note.go.buildid", ".rela.data"}},
         {1, 1, 0, 1, 1, PG_LIBC_GLIBC, 64}},
        {"c against musl",
         {true, 3, "/lib/ld-musl-x86_64.so.1", {".text", ".gnu.hash"}},
         {0, 0, 0, 1, 1, PG_LIBC_MUSL, 64}},
        {"32-bit glibc",
         {false, 2, "/lib/ld-linux.so.2", {".gosymtab"}},
         {1, 1, 0, 0, 0, PG_LIBC_GLIBC_32, 32}},
        {"uclibc", {true, 2, "/lib/ld-uClibc.so.0", {}}, {0, 0, 0, 0, 0, PG_LIBC_UCLIBC, 64}},
        {"uclibc 64",
         {true, 2, "/lib/ld64-uClibc.so.0", {}},
         {0, 0, 0, 0, 0, PG_LIBC_UCLIBC_64, 64}},
        {"unknown loader", {true, 2, "/opt/ld-other.so", {}}, {0, 0, 0, 0, 0, PG_LIBC_UNKNOWN, 64}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectResult(GoTechDetector(writeElf(scratch, "elf" + std::to_string(n++), c.spec).c_str()),
                     c.expected);
    }
}

TEST(GoTechDetector, MalformedAndForeignFilesGiveNoGo)
{
    pathtest::ScratchDirectory scratch;
    clogtest::CLogCapture log;
    ElfSpec noNames{true, 2, "", {".gopclntab"}};
    noNames.shstrndx = 0;
    const std::string shstrndxZero = writeElf(scratch, "shstrndx0", noNames);
    expectResult(GoTechDetector(shstrndxZero.c_str()), {0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(log.contains("GoTechDetector: malformed elf executable '" + shstrndxZero + "'"));

    ElfSpec shortHeaders{true, 2, "", {".gopclntab"}};
    shortHeaders.phentsizeDelta = -1;
    const std::string underflow = writeElf(scratch, "underflow", shortHeaders);
    expectResult(GoTechDetector(underflow.c_str()), {0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(log.contains("program header entry size underflow."));

    const std::string tiny = scratch / "tiny";
    pathtest::writeFile(tiny, "\x7f"
                              "ELF\2\1\1");
    expectResult(GoTechDetector(tiny.c_str()), {0, 0, 0, 0, 0, 0, 0});
    const std::string text = scratch / "script";
    pathtest::writeFile(text, std::string(200, '#'));
    expectResult(GoTechDetector(text.c_str()), {0, 0, 0, 0, 0, 0, 0});
    expectResult(GoTechDetector((scratch / "missing").c_str()), {0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(log.contains("GoTechDetector: could not open executable"));

    // A truncated file: the section names lie beyond its end.
    auto bytes = ElfWriter({true, 2, "", {".gopclntab"}}).build();
    bytes.resize(bytes.size() - 100);
    const std::string cut = scratch / "cut";
    pathtest::writeFile(cut, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(0, GoTechDetector(cut.c_str()).isGo);
}

#ifdef ZQ_ELF_FIXTURE_DIR
// The system compiler's own output, and the same with the sections a Go toolchain adds.
TEST(GoTechDetector, ClassifiesCompiledPrograms)
{
    const std::string dir = ZQ_ELF_FIXTURE_DIR;
    const GoTechDetectorResult dynamic = GoTechDetector((dir + "/tiny_dynamic").c_str());
    EXPECT_EQ(0, dynamic.isGo);
    EXPECT_EQ(0, dynamic.staticallyLinked);
    EXPECT_EQ(1, dynamic.systemLinkerSectionFound) << ".gnu.hash";
    EXPECT_EQ(PG_LIBC_GLIBC, dynamic.libc);
    EXPECT_EQ(64u, dynamic.elfClass);

    const GoTechDetectorResult fixed = GoTechDetector((dir + "/tiny_static").c_str());
    EXPECT_EQ(0, fixed.isGo);
    EXPECT_EQ(1, fixed.staticallyLinked);
    EXPECT_EQ(0u, fixed.libc);

    pathtest::ScratchDirectory scratch;
    const std::string payload = scratch / "payload";
    pathtest::writeFile(payload, "go");
    struct Case {
        const char* source;
        const char* section;
        int isStatic;
    };
    for (const Case c :
         {Case{"tiny_static", ".gopclntab", 1}, Case{"tiny_dynamic", ".note.go.buildid", 0}}) {
        SCOPED_TRACE(c.source);
        const std::string out = scratch / (std::string(c.source) + ".go");
        const std::string command = std::string(ZQ_OBJCOPY) + " --add-section " + c.section + "=" +
                                    payload + " " + dir + "/" + c.source + " " + out;
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        const GoTechDetectorResult go = GoTechDetector(out.c_str());
        EXPECT_EQ(1, go.isGo);
        EXPECT_EQ(1, go.goSectionFound);
        EXPECT_EQ(c.isStatic, go.staticallyLinked);
    }
}
#endif

TEST(LibcKind, LoaderPathsAndTheirLinksAreClassified)
{
    struct Case {
        const char* path;
        std::uint32_t kind;
    };
    const Case cases[] = {
        {"/lib64/ld-linux-x86-64.so.2", PG_LIBC_GLIBC},
        {"/usr/lib/ld-linux-x86-64.so.2", PG_LIBC_GLIBC},
        {"/lib/ld-linux.so.2", PG_LIBC_GLIBC_32},
        {"/lib/ld-musl-x86_64.so.1", PG_LIBC_MUSL},
        {"/lib/ld-uClibc.so.0", PG_LIBC_UCLIBC},
        {"/lib/ld64-uClibc.so.0", PG_LIBC_UCLIBC_64},
        {"/lib/other.so", PG_LIBC_UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind, pg_getLibcTypeOfInterpreter(c.path, false)) << c.path;
    }
    EXPECT_STREQ("musl", pg_getLibcName(PG_LIBC_MUSL));
    EXPECT_STREQ("uclibc", pg_getLibcName(PG_LIBC_UCLIBC_64));
    EXPECT_STREQ("unknown", pg_getLibcName(99));

    // A link chain that ends in a musl loader, through a relative link; a cycle ends.
    pathtest::ScratchDirectory scratch;
    fs::create_directories(scratch / "lib");
    pathtest::writeFile(scratch / "lib/ld-musl-x86_64.so.1", "");
    fs::create_symlink("../lib/ld-musl-x86_64.so.1", scratch / "lib/loader");
    fs::create_symlink(scratch / "lib/loader", scratch / "entry");
    EXPECT_EQ(PG_LIBC_UNKNOWN, pg_getLibcTypeOfInterpreter((scratch / "entry").c_str(), false));
    EXPECT_EQ(PG_LIBC_MUSL, pg_getLibcTypeOfInterpreter((scratch / "entry").c_str(), true));
    fs::create_symlink(scratch / "cycle-b", scratch / "cycle-a");
    fs::create_symlink(scratch / "cycle-a", scratch / "cycle-b");
    EXPECT_EQ(PG_LIBC_UNKNOWN, pg_getLibcTypeOfInterpreter((scratch / "cycle-a").c_str(), true));
}

TEST(LibcKind, OwnLibraryIsGlibcWithItsVersion)
{
    EXPECT_EQ(PG_LIBC_GLIBC, pg_getOwnLibcType());
    EXPECT_STREQ("glibc", pg_getOwnLibcName());
    const pg_LibcVersion version = pg_getOwnLibcVersion();
    EXPECT_EQ(2, version.major);
    EXPECT_GE(version.minor, 17);
    EXPECT_EQ(0, version.patch);
    const std::string dir = pg_getOwnLibraryDir();
    EXPECT_FALSE(dir.empty());
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
}

TEST(LibcKind, MuslVersionIsFoundInTheLoadersStrings)
{
    struct Case {
        std::string memory;
        bool found;
        pg_LibcVersion version;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"musl\0"
         "1.2.4\0rest"s,
         true,
         {1, 2, 4}},
        {"x\0"
         "1.2.10\0"s,
         true,
         {1, 2, 10}},
        {"1.1.24_git\0"s, true, {1, 1, 24}},
        {"0.9.15\0"
         "1.2.3\0"s,
         true,
         {0, 9, 15}},
        {"0.7.1\0"
         "3.0.0\0"
         "1.2.5\0"s,
         true,
         {1, 2, 5}},
        {"v1.2.4\0"
         "1.2\0"s,
         false,
         {}},
        {"1.2.3"s, false, {}},
    };
    for (const auto& c : cases) {
        pg_LibcVersion version{};
        EXPECT_EQ(c.found, pg_findMuslVersion(c.memory.data(), c.memory.size(), &version))
            << c.memory;
        if (c.found) {
            EXPECT_EQ(c.version.major, version.major);
            EXPECT_EQ(c.version.minor, version.minor);
            EXPECT_EQ(c.version.patch, version.patch);
        }
    }
}

} // namespace
