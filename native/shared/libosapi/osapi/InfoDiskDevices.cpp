/*
 * Answers both disk device queries through a temporary DiskDeviceReader, built for each call from
 * the proc and sys roots and the DISKS debug log of the Info object.
 */
#include <osapi/Info.h>

#include <osapi/DiskDeviceReader.h>

namespace osapi {

namespace {

DiskDeviceReader readerOf(const Info& info)
{
    DiskDeviceReader::Roots roots;
    roots.proc = info.getProcRoot();
    roots.sys = info.getSysRoot();
    return DiskDeviceReader(info.debugLog(debugbits::DISKS), std::move(roots));
}

} // namespace

util::Result Info::systemDiskDeviceList(info::DiskDeviceMap& out) const
{
    return readerOf(*this).list(out);
}

util::Result Info::systemDiskDeviceStats(info::DiskDeviceMap& devices) const
{
    return readerOf(*this).stats(devices);
}

} // namespace osapi
