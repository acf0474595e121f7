#pragma once

#include <stdexcept>

namespace vornv2 {

/// The one exception of the vorn v2 line model; it carries only its message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vornv2
