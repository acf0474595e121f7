// The node's host-name items: span attributes whose values are the addresses of a host name,
// turned into attributes once the resolver has answered.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace correlation {

bool Node::hasHostnameItems() const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_hostnameItems != nullptr;
}

// Returns the attributes built in this call, or none, and whether every item taken out was dealt
// with. A node without items gives no attributes and true.
std::pair<std::optional<SpanAttributes>, bool>
Node::tryGetHostnameAttribute(Correlation& correlation)
{
    // The items leave the node while the resolver is asked: neither the resolver nor the
    // attribute building runs under the node's spin word.
    std::unique_ptr<std::vector<HostnameItem>> items;
    {
        util::detail::SpinWordGuard lock(m_lock);
        // Until the list is put back, hasHostnameItems returns false and a second caller sees a
        // node without items.
        items = std::move(m_hostnameItems);
    }
    if (items == nullptr) {
        return {std::nullopt, true};
    }
    HostnameProcessing& processing = *correlation.hostnameProcessing();
    const auto mode =
        static_cast<std::int32_t>(correlation.config().current().clientIpMaskingMode.get());
    SpanAttributes attributes;
    bool allResolved = true;
    for (HostnameItem& item : *items) {
        // Without a host name there is nothing to resolve, and the item does not count as
        // unresolved.
        if (item.hostname.empty()) {
            continue;
        }
        try {
            processing.processHostname(correlation, item);
            std::optional<Attribute> attribute = hostnameItemAttribute(item, mode);
            // No attribute yet means no answer yet: the item stays uncleared for the next call.
            if (!attribute) {
                allResolved = false;
                continue;
            }
            util::Result added = attributes.add(std::move(*attribute), SpanAttributes::Overwrite);
            static_cast<void>(added);
            // One unresolved item sends the whole list back, finished ones included, so a finished
            // item is cleared first.
            item.clear();
        } catch (const std::exception& e) {
            // A failure costs only this item its attribute; the loop goes on and the item is kept
            // for another try.
            allResolved = false;
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_WARNING,
                    "tryGetHostnameAttribute: Failed for hostname '{}' on {}: {}",
                    logging::getCapturedStringText(item.hostname), toDebugString(correlation),
                    e.what());
            }
        }
    }
    // If a and b were taken out, only a was resolved and c was added meanwhile, the node gets back
    // the cleared a, then b, then c. When all were resolved, items added meanwhile simply stay on
    // the node.
    if (!allResolved) {
        util::detail::SpinWordGuard lock(m_lock);
        // Items added meanwhile stay behind the ones taken out.
        if (m_hostnameItems != nullptr) {
            for (HostnameItem& added : *m_hostnameItems) {
                items->push_back(std::move(added));
            }
        }
        m_hostnameItems = std::move(items);
    }
    std::optional<SpanAttributes> set;
    if (!attributes.empty()) {
        set = std::move(attributes);
    }
    return {std::move(set), allResolved};
}

void Node::collectResolvedSpanAttributes(Correlation& correlation)
{
    auto [attributes, allResolved] = tryGetHostnameAttribute(correlation);
    if (attributes) {
        // KeepExisting lets an attribute already set on the span win over a resolved one with the
        // same key.
        util::Result added = addSpanAttributes(std::move(*attributes), SPAN_ATTRIBUTES,
                                               SpanAttributes::KeepExisting);
        static_cast<void>(added);
    }
    // Logged only for a finished node; before that, a later call can still pick up the missing
    // answers.
    if (!allResolved && isCompleted() && correlation.shallLogWarning() &&
        util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "collectResolvedSpanAttributes: Span is finished but not all "
                                "hostname attributes were resolved in time for {}",
                                toDebugString(correlation));
    }
}

} // namespace correlation
