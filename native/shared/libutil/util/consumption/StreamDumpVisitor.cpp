#include <util/consumption/StreamDumpVisitor.h>

#include <osapi/InfoBase.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

namespace util::consumption {

namespace {

constexpr double kNanosToSeconds = 1e-9;

std::uint64_t readProcessCpuNanos(const osapi::InfoBase& osInfo)
{
    osapi::info::CpuTimes times;
    // A failed reading leaves its parts at 0, which shows the shares as 0.
    (void)osInfo.processTimeStartup(times);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(times.user, 0)) +
           static_cast<std::uint64_t>(std::max<std::int64_t>(times.system, 0));
}

// Unlike Info::typeName, a value outside the enumeration is told apart from UNKNOWN.
std::string typeNameOf(Info::Type type)
{
    std::string name;
    switch (type) {
    case Info::SCOPE:
    case Info::THREAD:
    case Info::PROCESS:
    case Info::UNKNOWN:
        name = Info::typeName(type);
        break;
    default:
        name = "invalid Type enum";
        break;
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

std::string labelOf(const Info& info)
{
    switch (info.type) {
    case Info::THREAD:
        return fmt::format("[{:#x}] {}", info.id, info.name);
    case Info::PROCESS:
        return fmt::format("{} {}", info.name, info.id);
    default:
        return info.name;
    }
}

} // namespace

struct StreamDumpVisitor::Impl {
    Impl(std::ostream& out, std::uint64_t labelWidth, std::uint64_t processCpuNanos)
        : out(out), labelWidth(labelWidth), processCpuBase(processCpuNanos)
    {
    }

    void write(const std::string& text) { out.write(text.data(), std::ssize(text)); }

    void writeHeader()
    {
        write(fmt::format("{}\n{:>9}{:>9}{:>{}}{:>19}{:>19}{:>14}{:>16}{:>11}\n",
                          "Self Monitoring CPU Metrics:", "Type", "Label", "CPU User [sec]",
                          labelWidth + 15, "CPU System [sec]", "CPU Total [sec]", "Callcount",
                          "Total[ns]/call", "Real[sec]"));
    }

    std::string cpuColumn(Info::Type type, std::uint64_t nanos) const
    {
        const double seconds = static_cast<double>(nanos) * kNanosToSeconds;
        if (type == Info::SCOPE) {
            return fmt::format("{:<19.3f}", seconds);
        }
        double share = 0.0;
        if (processCpuBase != 0) {
            share = std::min(
                static_cast<double>(nanos) * 100.0 / static_cast<double>(processCpuBase), 100.0);
        }
        return fmt::format("{:<19}", fmt::format("{:<.3f}({:<.1f}%)", seconds, share));
    }

    void writeRow(const Info& info, const Consumption& consumption)
    {
        ++rows;
        std::string label = labelOf(info);
        const std::size_t limit = std::max<std::uint64_t>(labelWidth, 3);
        if (label.size() > limit) {
            label.erase(0, label.size() - limit);
            label.replace(0, 3, "...");
        }
        const std::uint64_t total = consumption.cpuUser + consumption.cpuSystem;

        std::string row =
            fmt::format("{:>3}. {:<8}{:<{}}", rows, typeNameOf(info.type), label, labelWidth + 7);
        row += cpuColumn(info.type, consumption.cpuUser);
        row += cpuColumn(info.type, consumption.cpuSystem);
        row += cpuColumn(info.type, total);
        row += fmt::format("{:>8}", consumption.calls);
        if (consumption.calls > 0) {
            row += fmt::format("{:>16}", total / consumption.calls);
        } else {
            row += fmt::format("{:>16s}", "-- ");
        }
        row += fmt::format("{:>11.3f}", static_cast<double>(consumption.real) * kNanosToSeconds);
        row += '\n';
        write(row);
    }

    std::ostream& out;
    std::uint64_t rows = 0;
    const std::uint64_t labelWidth;
    const std::uint64_t processCpuBase;
};

StreamDumpVisitor::StreamDumpVisitor(std::ostream& out, std::uint64_t labelWidth)
    : StreamDumpVisitor(out, labelWidth, readProcessCpuNanos(osapi::InfoBase()))
{
}

StreamDumpVisitor::StreamDumpVisitor(std::ostream& out, std::uint64_t labelWidth,
                                     std::uint64_t processCpuNanos)
    : m_impl(std::make_unique<Impl>(out, labelWidth, processCpuNanos))
{
    m_impl->writeHeader();
}

StreamDumpVisitor::~StreamDumpVisitor() = default;

void StreamDumpVisitor::visit(const Info& info, const Consumption& consumption)
{
    m_impl->writeRow(info, consumption);
}

} // namespace util::consumption
