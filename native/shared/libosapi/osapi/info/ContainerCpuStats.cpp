#include <osapi/info/ContainerCpuStats.h>

#include <algorithm>
#include <cmath>

namespace osapi::info {

tl::expected<ContainerCpuStats::Times, util::Result>
containerCpuDuration(const ContainerCpuStats::Times& begin, const ContainerCpuStats::Times& end)
{
    using std::chrono::nanoseconds;
    if (end.total < begin.total) {
        return tl::unexpected(util::Result(fmt::format(
            "containerCpuDuration: Cannot calculate diff. begin={}, end={}", begin, end)));
    }
    const auto delta = [](nanoseconds from, nanoseconds to) {
        return std::max(to - from, nanoseconds(0));
    };
    nanoseconds total = delta(begin.total, end.total);
    const nanoseconds throttled = delta(begin.throttled, end.throttled);
    const nanoseconds system = delta(begin.system, end.system);
    const nanoseconds user = delta(begin.user, end.user);

    nanoseconds userShare;
    if (user + system <= nanoseconds(0)) {
        userShare = total;
    } else {
        if (total == nanoseconds(0)) {
            total = user + system;
        }
        const double share = static_cast<double>(user.count()) / 1e9 * 1e9 /
                             static_cast<double>((user + system).count()) *
                             static_cast<double>(total.count());
        // nearbyint rounds ties to even in the default rounding mode.
        const auto rounded = static_cast<nanoseconds::rep>(std::nearbyint(share));
        userShare = std::clamp(nanoseconds(rounded), nanoseconds(0), total);
    }
    return ContainerCpuStats::Times{userShare, total - userShare, total, throttled};
}

} // namespace osapi::info
