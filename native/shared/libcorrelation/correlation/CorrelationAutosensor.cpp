// Autosensor samples that reach a path: to the current node of the path, or to the record of
// the local link through which the work was handed over.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/Log.h>

namespace correlation {

namespace {

constexpr const char* API_NAME = "setAutoSensorAttachmentField";

// Samples come from the sampler thread while the path's own thread works on it. Their guards
// are nested: they keep the path from going back to the pool but never meet the path's calls
// as an access conflict, which would refuse the path from then on.

bool refusesSamples(const SubPath& path) noexcept
{
    return path.isIgnored() || path.isTimedOut() || path.isStopped() || path.isFinalized();
}

/// The path's feature-control bit that lets samples of handed-over work reach local links.
constexpr std::uint8_t ASYNC_AUTOSENSOR_BIT = 16;

bool allowsAsyncAutosensor(const SubPath& path) noexcept
{
    return (path.optionalPathData().parameterBits & ASYNC_AUTOSENSOR_BIT) != 0;
}

} // namespace

bool Correlation::addAutoSensorSample(HTrelline handle, const AttachmentValue& value,
                                      SampleType sampleType, std::uint64_t threadId,
                                      std::int32_t creationValue)
{
    const std::optional<util::HashableString> noThreadName;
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
        if ((handle & handle::LOCAL_LINK_BIT) == 0) {
            if (handle == 0) {
                return false;
            }
            if (handle::isIgnored(handle) || handle::isDroppedLocalPath(handle)) {
                return true;
            }
            return setPathAutoSensorSample(
                handle, AutoSensorContext{value, threadId, threadName, creationValue, sampleType});
        }
        const auto linkId = static_cast<std::uint16_t>(handle::localIndexOf(handle));
        if (sampleType == SampleType::UNDEFINED) {
            if (shallLogWarning()) {
                util::Log::logFormatted(
                    &m_log, util::Log::LEVEL_WARNING,
                    "setAutoSensorAttachmentField(LLINK): a local link {} LLId={} was used but "
                    "SampleType::UNDEFINED was specified",
                    logging::getPathHandleString(handle), linkId);
            }
            return false;
        }
        // The link names its main path by the main path's own handle bits.
        PathAccessGuard guard(true);
        SubPath* mainPath = m_accessor->find(handle).first;
        const HTrelline mainHandle = handle & handle::MAIN_HANDLE_MASK;
        if (mainPath == nullptr || mainPath->handle() != mainHandle ||
            !guard.enterApi(mainPath, API_NAME, false) || mainPath->handle() != mainHandle ||
            refusesSamples(*mainPath) || !allowsAsyncAutosensor(*mainPath) ||
            !mainPath->isMainPath()) {
            return false;
        }
        const AutoSensorContext context{value, threadId, threadName, creationValue, sampleType};
        const bool stored = mainPath->setAutoSensorAttachmentField(
            linkId, static_cast<std::uint16_t>(handle::localGenerationOf(handle)), context);
        if (stored && m_debugFlags.logAttachmentCreation.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "setAutoSensorAttachmentField(LLINK): {} to {} LLId={}, {}",
                                    context.toString(), logging::getPathHandleString(handle),
                                    linkId, mainPath->getDebugString());
        }
        return stored;
    } catch (const std::exception& e) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "setAutoSensorAttachmentField: {} failed: {}",
                                logging::getPathHandleString(handle), e.what());
        return false;
    }
}

bool Correlation::setPathAutoSensorSample(HTrelline handle, const AutoSensorContext& context)
{
    // A local path's handle finds it through its main path, which the guard holds as well.
    PathAccessGuard guard(true);
    SubPath* target = m_accessor->accessPath(*this, handle, guard, API_NAME);
    if (target == nullptr || refusesSamples(*target)) {
        return false;
    }
    if (context.sampleType == SampleType::UNDEFINED &&
        setCurrentNodeAutosensorField(target, context.value,
                                      static_cast<std::uint32_t>(context.creationValue))) {
        return true;
    }
    // Otherwise the sample belongs to the local link the local path started from.
    const LocalPathInfo* local = target->subPathV2AddOn.local();
    SubPath* mainPath = local != nullptr ? local->mainPath : target;
    if (!allowsAsyncAutosensor(*mainPath) || local == nullptr || !target->isLocalPath() ||
        mainPath == nullptr || !mainPath->isMainPath()) {
        return false;
    }
    const AutoSensorContext indirect{
        context.value, context.threadId, context.threadName, context.creationValue,
        context.sampleType == SampleType::UNDEFINED ? SampleType::INDIRECT : context.sampleType};
    if (!mainPath->setAutoSensorAttachmentField(local->localLinkId, local->localLinkGeneration,
                                                indirect)) {
        return false;
    }
    if (m_debugFlags.logAttachmentCreation.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "setAutoSensorAttachmentField(LPATH): {} to {} parent LLId={}, {}",
                                indirect.toString(), target->getDebugString(), local->localLinkId,
                                logging::getPathHandleString(handle));
    }
    return true;
}

} // namespace correlation
