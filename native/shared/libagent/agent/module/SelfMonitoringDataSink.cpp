#include <agent/module/SelfMonitoringDataSink.h>

#include <sstream>

namespace agent::module {

SelfMonitoringDataSink::Entry& SelfMonitoringDataSink::entryOf(std::string_view key)
{
    auto found = m_entries.find(std::string(key));
    if (found == m_entries.end()) {
        found = m_entries.emplace(std::string(key), Entry{}).first;
    }
    return found->second;
}

void SelfMonitoringDataSink::setValue(std::string_view key, double value)
{
    Entry& entry = entryOf(key);
    entry.counter = util::SelfMonitoringCounter{};
    entry.counter.min = value;
    entry.kind = Kind::VALUE;
}

void SelfMonitoringDataSink::setCounter(std::string_view key,
                                        const util::SelfMonitoringCounter& counter)
{
    Entry& entry = entryOf(key);
    entry.counter = counter;
    entry.kind = Kind::COUNTER;
}

std::string SelfMonitoringDataSink::describe(const std::string& key, const Entry& entry)
{
    std::ostringstream out;
    const util::SelfMonitoringCounter& c = entry.counter;
    if (entry.kind == Kind::COUNTER) {
        const double average = c.count == 0 ? 0.0 : c.sum / static_cast<double>(c.count);
        out << key << " (counter): {"
            << " min=" << c.min << " max=" << c.max << " sum=" << c.sum << " cnt=" << c.count
            << " avg=" << average << " last=" << c.last << " }";
    } else {
        out << key << " (double): " << c.min;
    }
    return out.str();
}

} // namespace agent::module
