#pragma once

#include <util/sto/distribution/Node.h>

#include <memory>
#include <vector>

namespace util::sto::distribution {

/// Hands every entry to each of its targets in order; a target listed twice gets it twice.
/// The targets are fixed at construction, so any thread may use the node.
class MultiTargetNode final : public Node {
public:
    explicit MultiTargetNode(std::vector<std::shared_ptr<Node>> targets);
    ~MultiTargetNode() override;

    MultiTargetNode(const MultiTargetNode&) = delete;
    MultiTargetNode& operator=(const MultiTargetNode&) = delete;

    int handle(const Entry& entry) override;

    const std::vector<std::shared_ptr<Node>>& getTargets() const noexcept { return m_targets; }

private:
    std::vector<std::shared_ptr<Node>> m_targets;
};

} // namespace util::sto::distribution
