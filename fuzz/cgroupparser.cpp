// The cgroup control-file parser on arbitrary bytes: a cgroup v2 fixture tree is laid out once
// per process; each input becomes the content of the control files, which the parser's forms
// and the v2 readers then read. The whole input is also parsed as a CPU range and as a
// pressure line. Every answer is a value or an error; values keep the parser's promises.

#include "FuzzSupport.h"

#include <osapi/linux/CgroupMounts.h>
#include <osapi/linux/CgroupParser.h>
#include <osapi/linux/cgroup/v2/Readers.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using osapi::linux::CgroupMounts;
using osapi::linux::CgroupParser;
using osapi::linux::cgroup::Controller;

// Parent directories are made first, so the fixture can write nested paths such as self/ns/cgroup
// in any order. For a control file the directory is already there and this step changes nothing.
void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    fuzzsupport::writeFile(path.string(), content);
}

// A cgroup v2 host in a scratch directory, detected once.
struct Fixture {
    // Directory that receives the control files for each input. It is both the mount point named
    // in the mounts text and the candidate given to initialize, so the two have to stay the same
    // path.
    fs::path cgroup;
    std::unique_ptr<CgroupMounts> mounts;
};

// Built on the first call and never deleted, so the reference stays valid until the process ends,
// whatever the order of static destruction.
const Fixture& fixture()
{
    static const Fixture* const made = [] {
        auto* fixture = new Fixture;
        const fs::path root(fuzzsupport::makeScratchDirectory("cgroupparser"));
        const fs::path proc = root / "proc";
        fixture->cgroup = root / "sys/fs/cgroup";
        // Fields are separated by spaces as in /proc/mounts: source, mount point, type, options
        // and two numbers.
        const std::string mounts = "cgroup2 " + fixture->cgroup.string() + " cgroup2 rw 0 0\n";
        writeFile(proc / "self/mounts", mounts);
        writeFile(proc / "mounts", mounts);
        // Hierarchy 0 with an empty controller list is the v2 form. The path "/" places the
        // process in the root cgroup, which fits the control files lying directly in the mount
        // directory.
        writeFile(proc / "self/cgroup", "0::/\n");
        writeFile(proc / "self/ns/cgroup", "");
        // Hierarchy 0 in the second column is what the kernel shows for controllers that are not
        // bound to a v1 hierarchy.
        writeFile(proc / "cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
                                    "cpuset\t0\t1\t1\ncpu\t0\t1\t1\nmemory\t0\t1\t1\n");
        writeFile(fixture->cgroup / "cgroup.controllers", "cpuset cpu io memory pids\n");
        fixture->mounts = std::make_unique<CgroupMounts>(nullptr, util::RuntimeIntegerProperty(),
                                                         CgroupMounts::ControllerExclusionFnType());
        const std::string candidate = fixture->cgroup.string();
        // Failed detection is a broken setup, not a finding about an input. Stopping here keeps
        // later inputs from running against mounts that were never detected.
        if (fixture->mounts->initialize(proc, {candidate}).isError()) {
            std::abort();
        }
        return fixture;
    }();
    return *made;
}

const char* const FILES[] = {"cpu.max",         "cpu.weight",  "cpu.stat",
                             "memory.max",      "memory.stat", "memory.current",
                             "memory.pressure", "cpuset.cpus", "cpu.pressure"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Fixture& host = fixture();
    for (const char* file : FILES) {
        // All nine files get the same bytes, so one input is tried in every form below, whichever
        // file that form reads.
        writeFile(host.cgroup / file, input);
    }
    const CgroupMounts& mounts = *host.mounts;
    // One flag for all parser calls of this input. It is local, so nothing set in it carries over
    // to the next input.
    std::atomic_flag once;

    (void)CgroupParser::value<unsigned long>(mounts, "", Controller::cpu, "cpu.weight", once,
                                             nullptr);
    (void)CgroupParser::value<long>(mounts, "", Controller::cpu, "cpu.weight", once, nullptr);
    (void)CgroupParser::value<std::string>(mounts, "", Controller::memory, "memory.max", once,
                                           nullptr);
    (void)CgroupParser::values<std::string, 2>(mounts, "", Controller::cpu, "cpu.max", once,
                                               nullptr);
    (void)CgroupParser::keyValues<unsigned long, true>(mounts, "", Controller::cpu, "cpu.stat",
                                                       {"usage_usec", "user_usec"}, once, nullptr);
    (void)CgroupParser::keyValues<unsigned long, false>(
        mounts, "", Controller::memory, "memory.stat", {"anon", "file"}, once, nullptr);
    (void)CgroupParser::delimitedValues(mounts, "", Controller::cpuset, "cpuset.cpus", ',', once,
                                        nullptr);
    const auto count = CgroupParser::positiveNumbersCount(mounts, "", Controller::cpuset,
                                                          "cpuset.cpus", once, nullptr, true);
    // No value is an accepted answer for malformed text, and so is zero; a negative count is not.
    if (count && *count < 0) {
        __builtin_trap();
    }
    const auto pressure = CgroupParser::parsePressureInfo(mounts, "", Controller::memory,
                                                          "memory.pressure", once, nullptr);
    if (pressure) {
        for (const double average :
             {pressure->some.average10, pressure->some.average60, pressure->some.average300,
              pressure->full.average10, pressure->full.average60, pressure->full.average300}) {
            // Both tests are needed: NaN compares false with "< 0", and positive infinity is not
            // negative, so the sign test alone would let both through.
            if (!std::isfinite(average) || average < 0) {
                __builtin_trap();
            }
        }
    }
    const auto range = CgroupParser::positiveNumbersFromRange(std::string(input), '-');
    // A range that parses holds at least one number and at most MAX_RANGE_LIST_SIZE, so text with
    // a huge upper bound must not come back as a longer list. The size is cast to a signed type
    // before it is compared with the limit.
    if (range && (range->empty() ||
                  static_cast<std::int64_t>(range->size()) > CgroupParser::MAX_RANGE_LIST_SIZE)) {
        __builtin_trap();
    }

    // The v2 readers over the same files: limits are never negative.
    namespace v2 = osapi::linux::cgroup::v2;
    if (const auto limits = v2::memory::limits(nullptr, mounts, "");
        limits && limits->max.get() < 0) {
        __builtin_trap();
    }
    // Quota and period are checked separately, since either could go negative by itself. A missing
    // result passes, and so does zero.
    if (const auto limits = v2::cpu::limits(nullptr, mounts, "");
        limits && (limits->quota.count() < 0 || limits->period.count() < 0)) {
        __builtin_trap();
    }
    (void)v2::cpu::shares(nullptr, mounts, "");
    (void)v2::cpu::stats(nullptr, mounts, "");
    (void)v2::memory::stats(nullptr, mounts, "");
    return 0;
}
