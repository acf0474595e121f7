/*
 * Turns a reported problem into a support alert while the sender's budget lasts. send takes an
 * attempt number, compares it with the current limit, and then has a fresh builder from the
 * factory write the formatted summary. Apart from the atomic attempt counter, calls share no state
 * that send changes, and each alert has its own builder.
 */
#include <agent/supportalert/VulnerableFunctionSupportAlertSender.h>

#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <agent/supportalert/SupportAlertSummary.h>
#include <util/Log.h>

namespace agent::supportalert {

namespace {
constexpr const char* TAG = "[dorvcllcnt]";
}

VulnerableFunctionSupportAlertSender::VulnerableFunctionSupportAlertSender(
    std::shared_ptr<ISupportAlertBuilderFactory> factory, util::RuntimeProperty<int> limit,
    util::Log* log, std::shared_ptr<communication::AgentId64> agentId, std::uint64_t processGroupId)
    : m_factory(std::move(factory)), m_log(log), m_limit(std::move(limit)),
      m_agentId(std::move(agentId)), m_processGroupId(processGroupId)
{
}

void VulnerableFunctionSupportAlertSender::send(util::Log* callerLog, const std::string& message)
{
    try {
        // Counting and reading in one atomic step gives concurrent callers different numbers, so
        // two of them can't both take the last free place.
        const std::int32_t attempt = m_attempts.fetch_add(1) + 1;
        const std::int32_t limit = m_limit.get();
        // With a limit of 2, attempts 1 and 2 pass and 3 is refused. Raising the limit to 3 after
        // that still refuses the next attempt, as it is number 4. A limit of 0 refuses every
        // attempt.
        if (attempt > limit) {
            // Only this refusal goes to the caller's log; the other messages go to the sender's
            // own.
            util::Log::logFormatted(callerLog, util::Log::LEVEL_WARNING,
                                    "{} {}. Not sending support alert (limit of {} reached).", TAG,
                                    message, limit);
            return;
        }
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{} {}. Sending support alert.",
                                TAG, message);
        std::unique_ptr<SupportAlertBuilder> builder =
            m_factory != nullptr ? m_factory->create("vulnerableFunctionProblem:") : nullptr;
        // Reached without a factory or when the factory has no alert path; the attempt stays
        // spent.
        if (builder == nullptr) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "{} Failed to submit vulnerable function support alert: alertBuilder was null",
                TAG);
            return;
        }
        SupportAlertSummary summary;
        summary.message = message;
        summary.processGroupId = m_processGroupId;
        // The id is looked at on each send, so one that becomes valid later appears in the alerts
        // from then on.
        if (m_agentId != nullptr && m_agentId->isValid() && m_agentId->get() != 0) {
            summary.agentId = m_agentId;
        }
        builder->addSummaryText(formatSupportAlertSummary(summary));
        builder->writeAlert();
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{} Failed to submit vulnerable function support alert: {}", TAG,
                                e.what());
    }
}

} // namespace agent::supportalert
