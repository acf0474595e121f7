#include <agent/ContainerState.h>

#include <util/Log.h>

namespace agent {

std::unique_ptr<osapi::Info::ContainerState>
createContainerState(util::Log* log, const osapi::InfoBase& osInfo,
                     osapi::InfoBase::ControllerExclusionFnType controllerFilter,
                     const std::filesystem::path& procRoot,
                     const std::vector<std::string_view>& candidateRoots)
{
    auto state = osapi::Info::containerState(log, osInfo.getOsApiBits(),
                                             std::move(controllerFilter), procRoot, candidateRoots);
    if (!state) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "osapi: No container state object detected - {}",
                                    state.error());
        }
        return nullptr;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logMessage(log, util::Log::LEVEL_INFO,
                              "osapi: Container state object activated!");
    }
    return std::move(*state);
}

} // namespace agent
