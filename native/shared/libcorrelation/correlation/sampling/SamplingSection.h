#pragma once

#include <string>
#include <string_view>

namespace correlation::sampling {

/// The value of `outer` in an agent configuration document, written back as compact JSON, when
/// it is an object with a member `inner`; otherwise (and on any error) the empty text.
std::string extractSamplingSection(std::string_view configuration, const char* outer,
                                   const char* inner) noexcept;

} // namespace correlation::sampling
