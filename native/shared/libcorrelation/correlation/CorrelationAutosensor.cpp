// Autosensor samples that reach a path: to the current node of the path, or to the record of
// the local link through which the work was handed over.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/Log.h>

namespace correlation {

namespace {

constexpr const char* API_NAME = "setAutoSensorAttachmentField";

bool refusesSamples(const SubPath& path) noexcept
{
    return path.isIgnored() || path.isTimedOut() || path.isStopped() || path.isFinalized();
}

} // namespace

bool Correlation::addAutoSensorSample(HTrelline handle, const AttachmentValue& value,
                                      SampleType sampleType, std::uint64_t threadId,
                                      std::int32_t creationValue)
{
    static const std::optional<util::HashableString> noThreadName;
    return setAutoSensorAttachmentField(handle, value, sampleType, threadId, noThreadName,
                                        creationValue);
}

bool Correlation::setAutoSensorAttachmentField(
    HTrelline handle, const AttachmentValue& value, SampleType sampleType, std::uint64_t threadId,
    const std::optional<util::HashableString>& threadName, std::int32_t creationValue)
{
    try {
        if (m_startup.pathCreationDisabled) {
            return true;
        }
        [[maybe_unused]] const AutoSensorContext context{value, threadId, threadName, creationValue,
                                                         sampleType};
        if ((handle & handle::LOCAL_LINK_BIT) == 0) {
            if (handle == 0) {
                return false;
            }
            if (handle::isIgnored(handle) || handle::isDroppedLocalPath(handle)) {
                return true;
            }
            PathAccessGuard guard;
            SubPath* path = m_accessor->accessPath(*this, handle, guard, API_NAME);
            if (path == nullptr || refusesSamples(*path)) {
                return false;
            }
            if (sampleType == SampleType::UNDEFINED &&
                setCurrentNodeAutosensorField(path, value,
                                              static_cast<std::uint32_t>(creationValue))) {
                return true;
            }
            return false;
        }
        if (sampleType == SampleType::UNDEFINED) {
            if (shallLogWarning()) {
                util::Log::logFormatted(
                    &m_log, util::Log::LEVEL_WARNING,
                    "setAutoSensorAttachmentField(LLINK): a local link {} LLId={} was used but "
                    "SampleType::UNDEFINED was specified",
                    logging::getPathHandleString(handle), handle::localIndexOf(handle));
            }
            return false;
        }
        return false;
    } catch (const std::exception& e) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "setAutoSensorAttachmentField: {} failed: {}",
                                logging::getPathHandleString(handle), e.what());
        return false;
    }
}

} // namespace correlation
