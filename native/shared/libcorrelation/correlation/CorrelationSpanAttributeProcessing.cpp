// The span-attribute processing of a pass over a path's nodes (sub-path protocol): host-name
// attributes, the attributes attachments capture, and the propagation of attributes to the
// path's top node.

#include <correlation/Correlation.h>

#include <correlation/attachments/Attachment.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string>

namespace correlation {

void Correlation::processSpanAttributes(std::vector<Node*>& nodes, SubPath* path)
{
    // In span mode the node-to-span synchronisation does this work.
    if (!m_config.current().spanAttributes.get() || isSpanProtocol()) {
        return;
    }
    const bool verbose = m_debugFlags.logPathProcessing.get() &&
                         util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO);
    const auto pathText = [path] { return path != nullptr ? path->getDebugString() : std::string(); };
    // Read once for the pass: the set is the same for every node of it.
    const std::shared_ptr<const std::unordered_set<std::string>> propagation =
        m_config.getSpanAttributePropagationSet();
    const bool propagates = propagation != nullptr && !propagation->empty();
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> table;
    for (Node* node : nodes) {
        if (node == nullptr || node->unused) {
            continue;
        }
        auto [hostAttributes, allResolved] = node->tryGetHostnameAttribute(*this);
        if (hostAttributes) {
            static_cast<void>(node->addSpanAttributes(std::move(*hostAttributes), Node::SPAN_ATTRIBUTES,
                                                      SpanAttributes::KeepExisting));
        }
        if (!allResolved && node->isCompleted() && shallLogWarning() &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                    "SpanAttributeProcessingTask: Node is finished but not all "
                                    "hostname attributes were resolved in time for {} in {}",
                                    node->toDebugString(*this), pathText());
        }

        const std::size_t count = node->copyAttachments(table);
        const bool completed = count != 0 && node->isCompleted();
        for (std::shared_ptr<Attachment>& attachment : std::span(table.data(), count)) {
            if (attachment == nullptr) {
                continue;
            }
            std::optional<Attachment::PropagatedSpanAttribute> captured;
            {
                AttachmentLockGuard lock(attachment.get());
                if (!attachment->needsSerialization(completed)) {
                    continue;
                }
                captured = attachment->getPropagatedSpanAttribute();
            }
            if (!captured) {
                continue;
            }
            if (verbose) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                        "SpanAttributeProcessingTask: captured SA{} from {} on {} {}",
                                        captured->first.toString(), attachment->getName(),
                                        node->toDebugString(*this), pathText());
            }
            // The number that comes with the set names where it goes (0: the node's own set).
            static_cast<void>(node->addSpanAttributes(
                std::move(captured->first),
                static_cast<Node::SpanAttributeTarget>(captured->second),
                SpanAttributes::KeepExisting));
        }
        // The copies are dropped here, so that a released attachment does not wait for the
        // next node.
        std::fill_n(table.begin(), count, nullptr);

        if (!propagates) {
            continue;
        }
        std::unique_ptr<SpanAttributes> propagated = node->takePropagatedSpanAttributes();
        if (propagated == nullptr || propagated->empty()) {
            continue;
        }
        SpanAttributes kept;
        for (const auto& entry : *propagated) {
            if (isInPropagationList(entry.first, *propagation)) {
                static_cast<void>(kept.add(entry.second, SpanAttributes::Overwrite));
            }
        }
        if (kept.empty()) {
            continue;
        }
        propagateToTopNode(kept, *node, path, verbose);
    }
}

void Correlation::propagateToTopNode(const SpanAttributes& attributes, const Node& node,
                                     SubPath* path, bool verbose)
{
    const auto pathText = [path] { return path != nullptr ? path->getDebugString() : std::string(); };
    if (verbose) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "SpanAttributeProcessingTask: try propagate SA{} on {} {}",
                                attributes.toString(), node.toDebugString(*this), pathText());
    }
    SubPath* target =
        path != nullptr && path->mainPathOfLocal() != nullptr ? path->mainPathOfLocal() : path;
    if (target == nullptr) {
        return;
    }
    const util::Result added = target->addRootNodeSpanAttributes(attributes);
    if (added.isError() && shallLogWarning()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "Failed to add SpanAttributes to target node: {}, {} {}",
                                added.message(), node.toDebugString(*this), pathText());
    }
}

} // namespace correlation
