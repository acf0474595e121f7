#include <agent/PathAgent.h>

#include <agent/module/AWSLambdaModule.h>
#include <osapi/IClock.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/RuntimeProperty.h>
#include <util/detail/PrettyFunction.h>

namespace agent {

namespace {

constexpr util::RuntimePropertyDefinition<bool> kDebugFaasInvocation{"debugFaasInvocationNative",
                                                                     false};

/// The debug log while "debugFaasInvocationNative" is on, else null.
util::Log* faasDebugLog(PathAgent& agent)
{
    util::Log* log = agent.getLog();
    if (!util::Log::isLoggable(log, util::Log::LEVEL_DEBUG) ||
        !agent.getRuntimeConfig().registerBooleanProperty(kDebugFaasInvocation).get()) {
        return nullptr;
    }
    return log;
}

void logInvocationTime(PathAgent& agent, std::string_view function)
{
    if (util::Log* log = faasDebugLog(agent)) {
        const osapi::IClock* clock = agent.getTimeProvider();
        const auto now = clock != nullptr ? clock->now().time_since_epoch().count() : 0;
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{} now(ns): {}", function, now);
    }
}

} // namespace

void PathAgent::notifyFaasSensorReady()
{
    if (util::Log* log = faasDebugLog(*this)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}",
                                util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    }
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        (void)lambda->notifySensorReady();
    }
}

void PathAgent::onFaasInvocationEnter()
{
    logInvocationTime(*this, util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->onInvocationEnter();
    }
}

void PathAgent::onFaasInvocationExit()
{
    logInvocationTime(*this, util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->onInvocationExit();
    }
}

} // namespace agent
