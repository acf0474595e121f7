#include <technology/python/sampling/AutoSensor.h>

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AutosensorAttachment.h>

namespace technology::python::sampling {

bool attachAutoSensorSample(correlation::Correlation& correlation, correlation::HTrelline path,
                            std::uint64_t threadId,
                            std::span<const correlation::MethodId> frames) noexcept
{
    try {
        // The sample lives on this stack for the call; correlation keeps its own copy.
        correlation::AutosensorSample sample;
        const std::size_t dropped =
            frames.size() > MAX_AUTOSENSOR_FRAMES ? frames.size() - MAX_AUTOSENSOR_FRAMES : 0;
        sample.frames.reserve(frames.size() - dropped);
        for (std::size_t i = dropped; i < frames.size(); ++i) {
            sample.frames.push_back({frames[i], 0});
        }
        sample.reuse = 0;
        sample.quantity = 1;
        return correlation.addAutoSensorSample(path, correlation::AttachmentValue::complex(&sample),
                                               correlation::SampleType::UNDEFINED, threadId, 0);
    } catch (...) {
        return false;
    }
}

} // namespace technology::python::sampling
