#include <correlation/aggregation/AggregationCounts.h>

#include <correlation/node/Node.h>

namespace correlation {

void AggregationCounts::addNode(const Node& node, ReservoirMode mode)
{
    addDuration(node.duration < 0 ? -1 : node.duration - node.childrenDuration, mode);
    hasData = true;
    if (node.exitByException) {
        ++exceptionCount;
    }
    ++executionCount;
}

void AggregationCounts::addDuration(std::int64_t duration, ReservoirMode mode)
{
    if (duration < 0) {
        return;
    }
    hasData = true;
    if (durationSum < 0) {
        durationSum = durationMin = durationMax = duration;
    } else {
        durationSum += duration;
        if (durationMin == -1 || durationMin > duration) {
            durationMin = duration;
        }
        if (duration > durationMax) {
            durationMax = duration;
        }
    }
    if (mode == ReservoirMode::KeepSamples) {
        samples.push_back(duration);
    }
}

} // namespace correlation
