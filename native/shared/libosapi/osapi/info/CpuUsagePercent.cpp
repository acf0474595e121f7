#include <osapi/info/CpuUsagePercent.h>

#include <cmath>

namespace osapi::info {

bool CpuUsagePercent::isValid() const noexcept
{
    float sum = 0;
    for (const float share : {user, system, idle, wait, steal, irq, guest}) {
        sum += share;
    }
    return std::fabs(sum - 100.0F) < 0.5F;
}

} // namespace osapi::info
