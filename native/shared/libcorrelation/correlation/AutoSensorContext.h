#pragma once

// What a caller hands over with one autosensor sample.

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>

namespace correlation {

class AttachmentValue;

/// Whether a sample was taken of the thread doing the work itself (DIRECT) or of work handed
/// over through a local link (INDIRECT); UNDEFINED goes to the path's current node.
enum class SampleType : std::uint8_t { UNDEFINED = 0, DIRECT = 1, INDIRECT = 2 };

/// "SampleType::DIRECT" and so on; "invalid SampleType enum" for any other value.
const char* getSampleTypeName(SampleType type) noexcept;

/// One sample with its thread. The value (a COMPLEX value pointing to the sample) and the
/// thread name belong to the caller for the duration of the call.
struct AutoSensorContext {
    const AttachmentValue& value;
    std::uint64_t threadId = 0;
    const std::optional<util::HashableString>& threadName;
    /// Kept unchanged by the autosensor attachment that receives the sample.
    std::int32_t creationValue = 0;
    SampleType sampleType = SampleType::UNDEFINED;

    /// "AutoSensorContext(value(Type::COMPLEX),thread(<id>,<name or empty>),<creation>,
    /// SampleType::...)".
    std::string toString() const;
};

} // namespace correlation
