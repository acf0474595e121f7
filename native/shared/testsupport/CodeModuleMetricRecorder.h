#pragma once

// A recorder of code-module metric values for tests: the agent itself records none, so tests
// fill a metric's buckets through this, the way a recorder must (under the metric's lock,
// entries keyed by the packed list of the dimension values, merged by the statistics rule).

#include <agent/metrics2/Metric.h>
#include <protostream/detail/PackedFields.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace metrics2test {

/// The packed key of UTF-8 dimension values.
inline std::string packedKey(std::initializer_list<std::string_view> values)
{
    std::string key;
    for (std::string_view value : values) {
        protostream::detail::appendField(key, 1209, value);
    }
    return key;
}

template <class T>
agent::metrics2::detail::SummaryStatistics<T> stats(std::uint64_t count, T min, T max, T sum,
                                                    bool valid = true)
{
    agent::metrics2::detail::SummaryStatistics<T> s;
    s.count = count;
    s.min = min;
    s.max = max;
    s.sum = sum;
    s.valid = valid;
    return s;
}

/// Merges the statistics into the entry of key (the overflow record for an empty key) of the
/// bucket with the index; a current bucket of another index is retired first. False when the
/// metric is not attached.
template <class T>
bool record(agent::metrics2::Metric<T>& metric, std::int64_t bucketIndex, const std::string& key,
            const agent::metrics2::detail::SummaryStatistics<T>& statistics)
{
    return metric.withTimeSeries([&](agent::metrics2::detail::MetricTimeSeries<T>* series) {
        if (series == nullptr) {
            return false;
        }
        auto& current = series->currentBucket();
        if (current && current->getBucketIndex() != bucketIndex) {
            series->retireCurrent();
        }
        if (!current) {
            current = std::make_unique<agent::metrics2::detail::TimeBucket<T>>(bucketIndex);
        }
        if (key.empty()) {
            current->overflow().merge(statistics);
        } else {
            current->entries()[key].merge(statistics);
        }
        return true;
    });
}

} // namespace metrics2test
