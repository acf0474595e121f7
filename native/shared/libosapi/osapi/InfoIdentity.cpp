// The identity queries of osapi::Info: architecture, BIOS, the commit figures Linux lacks and
// the boot time as text.
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/OsRelease.h>
#include <osapi/file/GetFirstLine.h>

#include <fmt/format.h>

#include <sys/utsname.h>

namespace osapi {

// The string is emptied first, so a failed uname leaves no earlier value behind.
util::Result Info::systemArchitecture(std::string& out) const
{
    out.clear();
    struct utsname name {};
    if (::uname(&name) != 0) {
        return util::Result::fromErrno("systemArchitecture: uname failed");
    }
    out = name.machine;
    return {};
}

// Vendor and version are required and read in that order. A missing vendor ends the query before
// the version is tried, while a missing version leaves the vendor in `out`.
util::Result Info::systemBIOS(info::Bios& out) const
{
    out = info::Bios{};
    const std::string directory = fmt::format("{}class/dmi/id/", getSysRoot());
    if (util::Result result =
            file::getFirstLine("systemBIOS", directory + "bios_vendor", out.vendor);
        result.isError()) {
        return result;
    }
    if (util::Result result =
            file::getFirstLine("systemBIOS", directory + "bios_version", out.version);
        result.isError()) {
        return result;
    }
    // The product name is optional: a missing file is not an error.
    std::string productName;
    // Read into a local string, so a failed read can't leave anything in `out.productName`.
    if (file::getFirstLine("systemBIOS", directory + "product_name", productName).isSuccess()) {
        out.productName = std::move(productName);
    }
    return {};
}

// The figure is set to zero although the query always fails, so a caller that overlooks the error
// sees no stale number.
util::Result Info::systemMemoryCommitLimit(Bytes& out) const
{
    out = Bytes(0);
    return util::Result(make_error_code(ErrorCode::NotImplemented), "systemMemoryCommitLimit");
}

util::Result Info::systemMemoryCommitTotal(Bytes& out) const
{
    out = Bytes(0);
    return util::Result(make_error_code(ErrorCode::NotImplemented), "systemMemoryCommitTotal");
}

// Formats the result of systemTimeStartup and passes its error on unchanged, in which case the
// text stays empty.
util::Result Info::systemTimeStartupText(std::string& out) const
{
    out.clear();
    std::chrono::system_clock::time_point boot{};
    if (util::Result result = systemTimeStartup(boot); result.isError()) {
        return result;
    }
    out = timePointSecondsText(boot);
    return {};
}

} // namespace osapi
