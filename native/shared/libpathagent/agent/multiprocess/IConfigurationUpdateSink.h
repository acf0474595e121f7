#pragma once

#include <agent/configuration/ConfigFromServerStates.h>

namespace agent::multiprocess {

/// The one thing the shared-record handler needs of its agent: to be told which configuration
/// kinds changed. Tests give a fake; the agent forwards to its propagateConfigUpdates.
class IConfigurationUpdateSink {
public:
    virtual ~IConfigurationUpdateSink() = default;
    virtual void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                        configuration::ConfigFromServerStates::Source source) = 0;
};

} // namespace agent::multiprocess
