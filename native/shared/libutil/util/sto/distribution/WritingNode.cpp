#include <util/sto/distribution/WritingNode.h>

#include <util/Preconditions.h>
#include <util/sto/RecordedEvent.h>
#include <util/sto/Writer.h>

#include <exception>
#include <mutex>
#include <utility>

namespace util::sto::distribution {

WritingNode::WritingNode(std::shared_ptr<Writer> writer) : m_writer(std::move(writer))
{
    UTIL_REQUIRE_ARGUMENT(m_writer != nullptr);
}

WritingNode::~WritingNode() = default;

int WritingNode::handle(const Entry& entry)
{
    const auto* event = dynamic_cast<const RecordedEvent*>(entry.event.get());
    if (event == nullptr) {
        return 0;
    }
    std::lock_guard lock(m_lock);
    try {
        event->writeTo(*m_writer);
    } catch (const std::exception&) {
        // The event is lost; the writer takes the next one.
    }
    return 0;
}

} // namespace util::sto::distribution
