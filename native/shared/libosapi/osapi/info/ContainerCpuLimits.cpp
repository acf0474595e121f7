#include <osapi/info/ContainerCpuLimits.h>

#include <algorithm>

namespace osapi::info {

double ContainerCpuLimits::effectiveCpuCount() const noexcept
{
    const double ratio = period.count() != 0 ? static_cast<double>(quota.count()) /
                                                   static_cast<double>(period.count())
                                             : 0.0;
    if (cpuset_cpus == 0) {
        return ratio;
    }
    if (quota.count() == 0) {
        return cpuset_cpus;
    }
    return std::min(ratio, static_cast<double>(cpuset_cpus));
}

} // namespace osapi::info
