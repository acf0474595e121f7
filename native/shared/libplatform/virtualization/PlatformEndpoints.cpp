#include <virtualization/PlatformEndpoints.h>

#include <util/Environment.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace virtualization {

namespace {

struct EndpointsState {
    std::mutex mutex;
    std::optional<PlatformEndpoints> endpoints;
};

EndpointsState& endpointsState()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const state = new EndpointsState();
    return *state;
}

std::string* memberNamed(PlatformEndpoints& endpoints, std::string_view name)
{
    static constexpr std::pair<std::string_view, std::string PlatformEndpoints::*> members[] = {
        {"ec2InstanceMetadata", &PlatformEndpoints::ec2InstanceMetadata},
        {"azureInstanceMetadata", &PlatformEndpoints::azureInstanceMetadata},
        {"gceMetadata", &PlatformEndpoints::gceMetadata},
        {"ecsTaskMetadata", &PlatformEndpoints::ecsTaskMetadata},
        {"kubernetesApi", &PlatformEndpoints::kubernetesApi},
        {"serviceAccountDirectory", &PlatformEndpoints::serviceAccountDirectory},
        {"fileSystemRoot", &PlatformEndpoints::fileSystemRoot},
    };
    for (const auto& [memberName, member] : members) {
        if (memberName == name) {
            return &(endpoints.*member);
        }
    }
    return nullptr;
}

} // namespace

std::string PlatformEndpoints::file(std::string_view fixedPath) const
{
    std::string path = fileSystemRoot;
    if (!path.empty() && path.back() == '/' && fixedPath.starts_with('/')) {
        path.pop_back();
    }
    path += fixedPath;
    return path;
}

PlatformEndpoints PlatformEndpoints::parse(std::string_view text)
{
    PlatformEndpoints endpoints;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string_view entry = text.substr(0, end);
        text.remove_prefix(end == text.size() ? end : end + 1);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (std::string* member = memberNamed(endpoints, entry.substr(0, equals))) {
            member->assign(entry.substr(equals + 1));
        }
    }
    return endpoints;
}

PlatformEndpoints PlatformEndpoints::current()
{
    EndpointsState& state = endpointsState();
    std::lock_guard lock(state.mutex);
    if (!state.endpoints) {
        const char* text = util::getenv(ENVIRONMENT_VARIABLE);
        state.endpoints = parse(text == nullptr ? std::string_view() : std::string_view(text));
    }
    return *state.endpoints;
}

void PlatformEndpoints::set(const PlatformEndpoints& endpoints)
{
    EndpointsState& state = endpointsState();
    std::lock_guard lock(state.mutex);
    state.endpoints = endpoints;
}

} // namespace virtualization
