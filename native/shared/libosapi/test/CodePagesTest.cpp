#include <osapi/CodePages.h>

#include <PathTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using osapi::SmapsMapping;

constexpr std::size_t PAGE = 4096;

// Three mappings of one library (code clean, relocated data, an anonymous page written), one
// of another file with a locked page, anonymous memory and a mapping whose header is cut off.
constexpr const char* SMAPS = R"(7f0000000000-7f0000010000 r--p 00000000 fe:00 42    /opt/lib/libx.so
Size:                 64 kB
Rss:                  48 kB
Anonymous:             0 kB
Locked:                0 kB
VmFlags: rd mr mw me
7f0000010000-7f0000030000 r-xp 00010000 fe:00 42    /opt/lib/libx.so
Size:                128 kB
Rss:                 128 kB
Anonymous:             4 kB
Locked:                0 kB
7f0000030000-7f0000031000 rw-p 00030000 fe:00 42    /opt/lib/libx.so
Rss:                   4 kB
Anonymous:             4 kB
7f0000040000-7f0000050000 r-xp 00000000 fe:00 43    /opt/lib/liby with space.so
Rss:                  64 kB
Anonymous:             0 kB
Locked:               64 kB
7f0000050000-7f0000060000 r--p 00000000 00:00 0
Rss:                  16 kB
7f00000600
Rss:                  99 kB
)";

TEST(CodePagesTest, SmapsGivesEachMappingItsFieldsAndOnlyCleanReadOnlyFilePagesAreChosen)
{
    const std::vector<SmapsMapping> mappings = osapi::parseSmaps(SMAPS);
    const std::vector<SmapsMapping> expected{
        {0x7f0000000000, 0x7f0000010000, false, true, 42, 48, 0, 0},
        {0x7f0000010000, 0x7f0000030000, false, true, 42, 128, 4, 0},
        {0x7f0000030000, 0x7f0000031000, true, true, 42, 4, 4, 0},
        {0x7f0000040000, 0x7f0000050000, false, true, 43, 64, 0, 64},
        {0x7f0000050000, 0x7f0000060000, false, true, 0, 16, 0, 0},
    };
    EXPECT_EQ(mappings, expected);

    // The code page written (a breakpoint), the writable data, the locked and the anonymous
    // mappings are never chosen; nor is a mapping outside the range.
    EXPECT_THAT(osapi::unmodifiedFileMappings(mappings, 0x7f0000000000, 0x7f0000060000),
                testing::ElementsAre(expected[0]));
    EXPECT_THAT(osapi::unmodifiedFileMappings(mappings, 0x7f0000000000, 0x7f000000ffff),
                testing::IsEmpty());
}

std::size_t rssKibAt(const void* address)
{
    std::ifstream in("/proc/self/smaps");
    std::stringstream text;
    text << in.rdbuf();
    for (const SmapsMapping& mapping : osapi::parseSmaps(text.str())) {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        if (at >= mapping.start && at < mapping.end) {
            return mapping.rssKib;
        }
    }
    return SIZE_MAX;
}

TEST(CodePagesTest, CleanFilePagesAreGivenBackAndReadAgainWhileAWrittenMappingKeepsItsPage)
{
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "pages";
    constexpr std::size_t PAGES = 32;
    {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < PAGES * PAGE; ++i) {
            out.put(static_cast<char>('a' + i / PAGE % 26));
        }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    // Two mappings side by side, as a library's segments lie.
    auto* base = static_cast<char*>(
        ::mmap(nullptr, 2 * PAGES * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    char* clean = static_cast<char*>(::mmap(base, PAGES * PAGE, PROT_READ,
                                            MAP_PRIVATE | MAP_FIXED, fd, 0));
    char* written = static_cast<char*>(::mmap(base + PAGES * PAGE, PAGES * PAGE, PROT_READ,
                                              MAP_PRIVATE | MAP_FIXED, fd, 0));
    ::close(fd);
    ASSERT_EQ(clean, base);
    ASSERT_EQ(written, base + PAGES * PAGE);
    long sum = 0;
    for (std::size_t i = 0; i < PAGES * PAGE; i += PAGE) {
        sum += clean[i] + written[i];
    }
    EXPECT_GT(sum, 0);
    // A debugger's breakpoint: written through the process's memory file, as ptrace writes,
    // the page is copied in the read-only mapping.
    const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    ASSERT_GE(memory, 0);
    const char mark = '!';
    EXPECT_EQ(::pwrite(memory, &mark, 1,
                       static_cast<off_t>(reinterpret_cast<std::uintptr_t>(written + 3 * PAGE))),
              1);
    ::close(memory);
    ASSERT_EQ(rssKibAt(clean), PAGES * PAGE / 1024);

    const auto released = osapi::releaseUnmodifiedPages(std::vector<osapi::ObjectRange>{
        {reinterpret_cast<std::uintptr_t>(base),
         reinterpret_cast<std::uintptr_t>(base + 2 * PAGES * PAGE)}});
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_EQ(released->kib, PAGES * PAGE / 1024);
    EXPECT_EQ(rssKibAt(clean), 0U);
    EXPECT_EQ(rssKibAt(written), PAGES * PAGE / 1024);
    // Read again, the same content; the written page kept its byte.
    for (std::size_t i = 0; i < PAGES; ++i) {
        EXPECT_EQ(clean[i * PAGE + 7], static_cast<char>('a' + i % 26)) << i;
    }
    EXPECT_EQ(written[3 * PAGE], '!');
    EXPECT_EQ(written[4 * PAGE], 'e');
    ::munmap(base, 2 * PAGES * PAGE);
}

int notInlined(int x) __attribute__((noinline));
int notInlined(int x)
{
    return x * 3 + 1;
}

std::string mappedPathAt(std::uintptr_t address)
{
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const std::size_t dash = range.find('-');
        if (std::stoull(range.substr(0, dash), nullptr, 16) <= address &&
            address < std::stoull(range.substr(dash + 1), nullptr, 16)) {
            return path;
        }
    }
    return {};
}

// The program is loaded first: all its libraries came with it. Its code and theirs (the C
// library's among them) are given back, and run on.
TEST(CodePagesTest, TheProgramsCodeAndItsLibrariesAreGivenBackAndRunOn)
{
    const std::vector<osapi::ObjectRange> ranges = osapi::objectsLoadedWithThisOne();
    ASSERT_GE(ranges.size(), 2U);
    // The program itself first.
    EXPECT_LE(ranges.front().start, reinterpret_cast<std::uintptr_t>(&notInlined));
    EXPECT_GT(ranges.front().end, reinterpret_cast<std::uintptr_t>(&notInlined));
    const auto libc = reinterpret_cast<std::uintptr_t>(&::getpid);
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const osapi::ObjectRange& r) {
        return r.start <= libc && libc < r.end;
    })) << mappedPathAt(libc);

    const auto released = osapi::releaseStartupCodePages();
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_GT(released->mappings, ranges.size());
    EXPECT_GT(released->kib, 0U);
    volatile int x = 4;
    EXPECT_EQ(notInlined(x), 13);
    EXPECT_GT(::getpid(), 0);

}

} // namespace
