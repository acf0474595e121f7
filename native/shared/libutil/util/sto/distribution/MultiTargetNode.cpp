#include <util/sto/distribution/MultiTargetNode.h>

#include <utility>

namespace util::sto::distribution {

MultiTargetNode::MultiTargetNode(std::vector<std::shared_ptr<Node>> targets)
    : m_targets(std::move(targets))
{
}

MultiTargetNode::~MultiTargetNode() = default;

int MultiTargetNode::handle(const Entry& entry)
{
    for (const std::shared_ptr<Node>& target : m_targets) {
        target->handle(entry);
    }
    return 0;
}

} // namespace util::sto::distribution
