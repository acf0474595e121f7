#include <util/ThreeStateOption.h>

namespace util {

std::string toString(ThreeStateOption value)
{
    switch (value) {
    case ThreeStateOption::NO:
        return "NO";
    case ThreeStateOption::YES:
        return "YES";
    case ThreeStateOption::AUTO:
        return "AUTO";
    }
    return "ThreeStateOption(" + std::to_string(static_cast<std::int32_t>(value)) + ")";
}

} // namespace util
