#pragma once

#include <util/consumption/IVisitor.h>

#include <unordered_map>

namespace util::consumption {

/// Keeps a visit as a map from consumer to its counters; a consumer visited again replaces
/// what was stored for it.
class ConsumptionVisitor final : public IVisitor {
public:
    using Map = std::unordered_map<Info, Consumption>;

    /// `map` must outlive the visitor.
    explicit ConsumptionVisitor(Map& map) noexcept : m_map(&map) {}

    void visit(const Info& info, const Consumption& consumption) override
    {
        (*m_map)[info] = consumption;
    }

private:
    Map* m_map;
};

} // namespace util::consumption
