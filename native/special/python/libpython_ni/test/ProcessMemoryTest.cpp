#include <technology/python/sampling/ProcessMemory.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace technology::python::sampling {
namespace {

// A scripted system call: answers EAGAIN `eagainAnswers` times, then copies for real.
struct ScriptedReadv {
    static inline int calls = 0;
    static inline int eagainAnswers = 0;

    static ssize_t call(pid_t pid, const struct iovec* local, unsigned long localCount,
                        const struct iovec* remote, unsigned long remoteCount, unsigned long flags)
    {
        ++calls;
        if (eagainAnswers > 0) {
            --eagainAnswers;
            errno = EAGAIN;
            return -1;
        }
        return ::process_vm_readv(pid, local, localCount, remote, remoteCount, flags);
    }
};

class ProcessMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScriptedReadv::calls = 0;
        ScriptedReadv::eagainAnswers = 0;
        m_previous = setProcessVmReadvForTesting(&ScriptedReadv::call);
    }
    void TearDown() override { setProcessVmReadvForTesting(m_previous); }

    const pid_t pid = ::getpid();

private:
    ProcessVmReadvFunc m_previous = nullptr;
};

TEST_F(ProcessMemoryTest, CopiesOwnMemoryAndReadsZeroBytesWithoutASystemCall)
{
    const std::string source = "interpreter bytes";
    std::string target(source.size(), '\0');
    const MemoryResult<std::size_t> read = readMemory(
        pid, reinterpret_cast<std::uintptr_t>(source.data()), source.size(), target.data());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, source.size());
    EXPECT_EQ(target, source);
    EXPECT_EQ(ScriptedReadv::calls, 1);

    // Even an address that no mapping holds: nothing is asked.
    const MemoryResult<std::size_t> none = readMemory(pid, 0, 0, target.data());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0U);
    EXPECT_EQ(ScriptedReadv::calls, 1);
}

TEST_F(ProcessMemoryTest, UnmappedAddressGivesTheSystemCallsErrorNotAFault)
{
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    void* page = ::mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_EQ(::munmap(page, static_cast<std::size_t>(pageSize)), 0); // now stale

    for (const std::uintptr_t address :
         {std::uintptr_t{0}, reinterpret_cast<std::uintptr_t>(page)}) {
        std::uint64_t target = 0;
        const MemoryResult<std::size_t> read = readMemory(pid, address, sizeof(target), &target);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code(), EFAULT);
        EXPECT_EQ(&read.error().category(), &std::system_category());
        EXPECT_EQ(read.error().message(), "process_vm_readv failed to read 8 bytes");
    }
}

TEST_F(ProcessMemoryTest, ReadEndingInAnUnreadablePageIsAPartialRead)
{
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<unsigned char*>(
        ::mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(pages + pageSize, pageSize, PROT_NONE), 0);

    std::array<unsigned char, 64> target{};
    const MemoryResult<std::size_t> read = readMemory(
        pid, reinterpret_cast<std::uintptr_t>(pages + pageSize - 24), target.size(), target.data());
    ::munmap(pages, 2 * pageSize);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), 0);
    EXPECT_EQ(read.error().message(),
              "process_vm_readv: unexpected partial read, got 24, requested 64");
}

TEST_F(ProcessMemoryTest, EagainIsRetriedAFewTimesThenFails)
{
    const std::uint64_t source = 0x1122334455667788;
    const auto address = reinterpret_cast<std::uintptr_t>(&source);

    ScriptedReadv::eagainAnswers = PROCESS_VM_READV_ATTEMPTS - 1;
    const MemoryResult<std::uint64_t> late = readStruct<std::uint64_t>(pid, address);
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(*late, source);
    EXPECT_EQ(ScriptedReadv::calls, PROCESS_VM_READV_ATTEMPTS);

    // An EAGAIN that never stops must not hang the reader (and the interpreter threads that
    // wait for the registry's lock behind it).
    ScriptedReadv::calls = 0;
    ScriptedReadv::eagainAnswers = 1'000'000;
    const MemoryResult<std::uint64_t> never = readStruct<std::uint64_t>(pid, address);
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(ScriptedReadv::calls, PROCESS_VM_READV_ATTEMPTS);
    EXPECT_EQ(never.error().code(), EAGAIN);
    EXPECT_EQ(never.error().message(), "process_vm_readv failed to read 8 bytes");
}

TEST_F(ProcessMemoryTest, StructCopyReadsFieldsAtTheirOffsets)
{
    struct Source {
        std::uint64_t head;
        std::uint64_t next;
        std::int32_t index;
        std::uint8_t owner;
    } source{1, 0xdeadbeef, -7, 3};
    using Copy = StructCopy<24>;
    const MemoryResult<Copy> copy =
        readStruct<Copy>(pid, reinterpret_cast<std::uintptr_t>(&source));
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ((copy->address<8>()), 0xdeadbeefU);
    EXPECT_EQ((copy->get<std::int32_t, 16>()), -7);
    EXPECT_EQ((copy->get<std::uint8_t, 20>()), 3);
    static_assert(sizeof(Copy) == 24);
}

} // namespace
} // namespace technology::python::sampling
