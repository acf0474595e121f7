#include <agent/configuration/CodeModuleMetricSubscriptions.h>

#include <agent/configuration/ConfigurationCacheFile.h>
#include <util/detail/SpinLockWord.h>

#include <protocols/messages/configuration/CodeModuleMetricSubscriptions.pb-c.h>

#include <utility>

namespace agent::configuration {

CodeModuleMetricSubscriptions::CodeModuleMetricSubscriptions()
    : m_data(std::make_shared<const Data>())
{
}

std::int64_t CodeModuleMetricSubscriptions::getRevision() const noexcept
{
    return get()->revision;
}

std::shared_ptr<const CodeModuleMetricSubscriptions::Data>
CodeModuleMetricSubscriptions::get() const noexcept
{
    const util::detail::SpinWordGuard guard(m_lock);
    return m_data;
}

void CodeModuleMetricSubscriptions::set(std::shared_ptr<const Data> data)
{
    if (data == nullptr) {
        data = std::make_shared<const Data>();
    }
    {
        const util::detail::SpinWordGuard guard(m_lock);
        m_data.swap(data);
    }
    // The record replaced is released here, outside the word, should this be its last owner.
}

std::shared_ptr<const CodeModuleMetricSubscriptions::Data>
CodeModuleMetricSubscriptions::build(const Message& message)
{
    auto data = std::make_shared<Data>();
    data->revision = message.revision;
    data->subscriptions.reserve(message.n_subscription);
    for (std::size_t i = 0; i < message.n_subscription; ++i) {
        const auto* entry = message.subscription[i];
        if (entry == nullptr) {
            continue;
        }
        Data::MetricSubscription& subscription = data->subscriptions.emplace_back();
        if (const auto* metric = entry->metric; metric != nullptr) {
            if (metric->name != nullptr) {
                subscription.metricName = metric->name;
            }
            subscription.provider = static_cast<std::int16_t>(metric->provider & 0xffff);
            subscription.metricType = static_cast<std::int8_t>(metric->type & 0xff);
            subscription.dimensionCount = metric->dimensioncount;
        }
        subscription.subscriptionId = entry->subscriptionid;
        if (const auto* topX = entry->topxsettings; topX != nullptr) {
            subscription.topXCriterion = static_cast<std::int8_t>(topX->topxcriterion & 0xff);
            subscription.topXDirection = static_cast<std::int8_t>(topX->topxdirection & 0xff);
            subscription.topXLimit = topX->topxlimit;
        }
    }
    return data;
}

void CodeModuleMetricSubscriptions::update(const Message& message)
{
    set(build(message));
}

void CodeModuleMetricSubscriptions::writeToFile(const std::string& path, const Message& message)
{
    cachefile::write(path, message.base);
}

void CodeModuleMetricSubscriptions::readFromFile(const std::string& path)
{
    const cachefile::UnpackedMessage message = cachefile::read(
        path, protocols__messages__configuration__code_module_metric_subscriptions__descriptor,
        "Failed to parse CodeModuleMetricSubscriptions.");
    update(*reinterpret_cast<const Message*>(message.get()));
}

} // namespace agent::configuration
