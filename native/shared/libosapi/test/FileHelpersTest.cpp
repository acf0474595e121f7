/*
 * Exercises the small file and text helpers: reading files, splitting text into lists and tables,
 * normalising paths and finding the library behind an address. The file tests work in a scratch
 * directory, so expected messages can name exact paths. Output variables often start with old
 * content, which shows that a call replaces it instead of appending. Failures come back as
 * util::Result, and the tests compare their texts because callers get to see them.
 */
#include <osapi/FileReader.h>
#include <osapi/LibraryPath.h>
#include <osapi/StringList.h>
#include <osapi/file/GetFirstLine.h>
#include <osapi/file/path/Path.h>

#include "OsapiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(OsapiFileReaderTest, ReadsWholeFilesRangesAndTexts)
{
    ScratchDirectory scratch;
    const std::string big = scratch / "big";
    std::string content(10000, 'x');
    // The two markers sit on the last byte of the first 4096 and on the last byte of the file, so
    // a lost, repeated or shortened block breaks the comparison.
    content[4095] = 'y';
    content[9999] = 'z';
    writeFile(big, content);
    writeFile(scratch / "four", "abcd");
    // The explicit length of 17 keeps the embedded NULs; without it the string would end after "
    // one".
    writeFile(scratch / "nul", std::string("  one\0two\0three\0\n", 17));
    writeFile(scratch / "blank", " \n\t \n");

    osapi::FileReader reader;
    std::vector<char> bytes{'o', 'l', 'd'};
    ASSERT_TRUE(reader.open(big).isSuccess());
    ASSERT_TRUE(reader.read(bytes).isSuccess()) << "whole file, more than one block";
    EXPECT_EQ(content, std::string(bytes.begin(), bytes.end()));

    ASSERT_TRUE(reader.open(scratch / "four").isSuccess());
    // The arguments are the length and then the offset: 2 bytes from offset 1 of "abcd" are "bc".
    ASSERT_TRUE(reader.read(bytes, 2, 1).isSuccess());
    EXPECT_EQ("bc", std::string(bytes.begin(), bytes.end()));
    // Only 2 of the 10 bytes asked for exist after offset 2, so a caller has to look at the size
    // of the result to learn how much was read.
    ASSERT_TRUE(reader.read(bytes, 10, 2).isSuccess()) << "a short file is no error";
    EXPECT_EQ("cd", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(reader.read(bytes, 10, 40).isSuccess()) << "past the end";
    EXPECT_TRUE(bytes.empty());

    std::string text = "old";
    ASSERT_TRUE(reader.open(scratch / "nul").isSuccess());
    ASSERT_TRUE(reader.readString(text).isSuccess());
    EXPECT_EQ("one two three", text) << "NULs become blanks, then the text is trimmed";

    ASSERT_TRUE(reader.open(scratch / "blank").isSuccess());
    // Blanks alone count as no data, so readString reports an error here although the file itself
    // could be read.
    const util::Result blank = reader.readString(text);
    EXPECT_EQ("Failed to read: no valid data found in '" + (scratch / "blank") + "'",
              blank.message());
    EXPECT_EQ("", text);
}

TEST(OsapiFileReaderTest, FailuresNameTheFile)
{
    ScratchDirectory scratch;
    osapi::FileReader reader;
    std::vector<char> bytes{'x'};

    EXPECT_EQ("Invalid file path (empty)", reader.open("").message());
    const std::string missing = scratch / "missing";
    EXPECT_EQ("Failed to open file '" + missing + "'", reader.open(missing).message());
    EXPECT_EQ("", reader.getPath()) << "a failed open holds no path";
    // Reading without an open file fails and still empties the buffer, so bytes from an earlier
    // read can't be taken for new ones.
    EXPECT_EQ("FileReader for file '' not opened!", reader.read(bytes).message());
    EXPECT_TRUE(bytes.empty());

    // A FIFO would block the reading thread: only regular files are read.
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("Failed to open file '" + fifo + "'", reader.open(fifo).message());

    osapi::FileReader rooted(scratch.path().string() + "/");
    writeFile(scratch / "sub/file", "rooted");
    // The name is resolved against the root given to the constructor, not against the working
    // directory.
    ASSERT_TRUE(rooted.openRelative("sub/file").isSuccess());
    std::string text;
    ASSERT_TRUE(rooted.readString(text).isSuccess());
    EXPECT_EQ("rooted", text);
}

TEST(OsapiFileReaderTest, FirstLine)
{
    ScratchDirectory scratch;
    writeFile(scratch / "lines", "Vendor Inc.\nsecond\n");
    writeFile(scratch / "empty", "");
    std::string line = "old";
    ASSERT_TRUE(osapi::file::getFirstLine("systemBIOS", scratch / "lines", line).isSuccess());
    EXPECT_EQ("Vendor Inc.", line);
    ASSERT_TRUE(osapi::file::getFirstLine("systemBIOS", scratch / "empty", line).isSuccess());
    EXPECT_EQ("", line);

    const util::Result missing = osapi::file::getFirstLine("systemBIOS", scratch / "missing", line);
    // The errno of the failed open travels in the result's code, so callers can tell a missing
    // file from other failures without parsing the message.
    EXPECT_EQ(ENOENT, missing.code());
    EXPECT_EQ("systemBIOS: could not open '" + (scratch / "missing") + "'", missing.message());
}

TEST(OsapiStringListTest, SplittersTrimAndDropEmptyPieces)
{
    osapi::StringList list{"stale"};
    osapi::splitWords(list, "  a \tb\n\nc  ");
    EXPECT_THAT(list, ElementsAre("a", "b", "c"));
    osapi::splitColon(list, "a::b");
    EXPECT_THAT(list, ElementsAre("a", "b"));
    // The carriage return of a Windows line end goes away with the trimming.
    osapi::splitLines(list, "one\r\n two \n\n");
    EXPECT_THAT(list, ElementsAre("one", "two"));
    // The piece between the second and third separator holds only blanks and is dropped, which
    // leaves three pieces.
    list.splitBy("k => v =>  => w", "=>");
    EXPECT_THAT(list, ElementsAre("k", "v", "w"));

    list = {"b", "a", "b"};
    list.sortUnique();
    EXPECT_THAT(list, ElementsAre("a", "b"));
}

TEST(OsapiStringListTest, Split2DFormsAndTheirFailures)
{
    // Four rows with three different first words; the last row has a single field, which makes it
    // too short for the later keys.
    const std::string text = "eth0 1 2\nlo 3 4\neth0 5 6\nx\n";

    std::vector<osapi::StringList> rows;
    ASSERT_TRUE(osapi::split2D(rows, text, osapi::splitLines, osapi::splitWords).isSuccess());
    ASSERT_EQ(4U, rows.size());
    EXPECT_THAT(rows[3], ElementsAre("x"));

    std::map<std::string, osapi::StringList> byKey;
    ASSERT_TRUE(osapi::split2D(byKey, text, 0, osapi::splitLines, osapi::splitWords).isSuccess());
    ASSERT_EQ(3U, byKey.size());
    EXPECT_THAT(byKey["eth0"], ElementsAre("eth0", "5", "6")) << "the later row wins";
    // Index 2 makes the third field the key, giving 2, 4 and 6. Keys left over from the previous
    // call would raise the count, so this also shows that the map is cleared first.
    ASSERT_TRUE(osapi::split2D(byKey, text, 2, osapi::splitLines, osapi::splitWords).isSuccess());
    EXPECT_EQ(3U, byKey.size()) << "rows too short for the key are skipped";

    // Leaves the key alone for the row "x", which must then add no entry. The keys that remain are
    // eth0/1, lo/3 and eth0/5.
    const osapi::KeyFunction keyOfLongRows = [](std::string& key, const osapi::StringList& f) {
        if (f.size() > 1) {
            key = f[0] + "/" + f[1];
        }
    };
    ASSERT_TRUE(osapi::split2D(byKey, text, keyOfLongRows, osapi::splitLines, osapi::splitWords)
                    .isSuccess());
    EXPECT_THAT(byKey, ::testing::SizeIs(3));
    EXPECT_EQ(1U, byKey.count("lo/3"));

    // Splitters and key functions are supplied by the caller and may throw. split2D turns the
    // exception into a result whose text names the form that was called, followed by what().
    const osapi::Splitter throwing = [](osapi::StringList&, const std::string&) {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ("split2D(vector..) failed: boom",
              osapi::split2D(rows, text, osapi::splitLines, throwing).message());
    // Here the row splitter throws, while in the call before it was the field splitter; both have
    // to be caught.
    EXPECT_EQ("split2D(map,data,keyIndex..) failed: boom",
              osapi::split2D(byKey, text, 0, throwing, osapi::splitWords).message());
    const osapi::KeyFunction throwingKey = [](std::string&, const osapi::StringList&) {
        throw std::runtime_error("key");
    };
    EXPECT_EQ(
        "split2D(map,data,keyGenFunc..) failed: key",
        osapi::split2D(byKey, text, throwingKey, osapi::splitLines, osapi::splitWords).message());
}

TEST(OsapiPathTest, MakeAbsoluteAndResolve)
{
    std::string out;
    // Works on the text alone, as these directories need not exist: the backslash of the base
    // becomes a slash, the doubled slash collapses, ".." removes b and the trailing slash goes.
    ASSERT_TRUE(osapi::file::path::makeAbsolute("a//b/../c/", "/base\\dir", out).isSuccess());
    EXPECT_EQ("/base/dir/a/c", out);
    // A path that is already absolute doesn't use the base, but it is still normalised.
    ASSERT_TRUE(osapi::file::path::makeAbsolute("/x/./y", "/ignored", out).isSuccess());
    EXPECT_EQ("/x/y", out);

    ScratchDirectory scratch;
    writeFile(scratch / "target/file", "");
    fs::create_symlink(scratch / "target", scratch / "link");
    // Declared after scratch and therefore destroyed before it, so the guard ends while the
    // directory still exists.
    pathtest::WorkingDirectoryGuard cwd(scratch.path());
    // Unlike makeAbsolute, resolve asks the file system: it starts from the working directory and
    // follows the link to its target.
    ASSERT_TRUE(osapi::file::path::resolve("link/./file", out).isSuccess());
    EXPECT_EQ(scratch / "target/file", out);

    // The message shows the absolute path that was tried, not the relative name that was passed
    // in.
    const util::Result missing = osapi::file::path::resolve("nothing", out);
    EXPECT_EQ(ENOENT, missing.code());
    EXPECT_EQ("osapi::file::path::resolve: realpath('" + (scratch / "nothing") + "', ..)",
              missing.message());
    EXPECT_EQ("", out);
}

TEST(OsapiLibraryPathTest, FindsTheObjectOfAnAddress)
{
    std::string out = "old";
    EXPECT_EQ("getLibraryPath: addressInLibrary is NULL",
              osapi::getLibraryPath(nullptr, out).message());
    EXPECT_EQ("", out);

    // stdout points into the C library's data: the C library's file.
    ASSERT_TRUE(osapi::getLibraryPath(static_cast<const void*>(stdout), out).isSuccess());
    EXPECT_THAT(out, ::testing::HasSubstr("libc.so"));
}

} // namespace
