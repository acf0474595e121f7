/*
 * Keeps attachments in two parallel arrays, one of types and one of pointers, filled from the
 * front and searched by a linear scan. Slots are not shifted or reused: emptying one leaves the
 * count alone, so remembered slot indexes keep their position. There is no locking here; the
 * caller holds the node's lock.
 */
#include <correlation/node/NodeAttachments.h>

#include <correlation/attachments/Attachment.h>

namespace correlation {

int NodeAttachments::insert(std::shared_ptr<Attachment> attachment, std::int32_t type)
{
    if (!attachment || m_count >= CAPACITY) {
        return -1;
    }
    const auto slot = static_cast<std::int8_t>(m_count);
    // With two attachments of such a type the index points to the newer slot, while findByType
    // returns the older.
    if (type == 22) {
        m_webRequestIndex = slot;
    } else if (type == 27) {
        m_sqlIndex = slot;
    } else if (type == 28) {
        m_connectionPoolIndex = slot;
    }
    m_types[m_count] = static_cast<std::uint16_t>(type);
    m_attachments[m_count] = std::move(attachment);
    ++m_count;
    return slot;
}

std::shared_ptr<Attachment> NodeAttachments::findByType(std::int32_t type) const
{
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_types[i] == type) {
            return m_attachments[i];
        }
    }
    return nullptr;
}

std::shared_ptr<Attachment> NodeAttachments::remove(std::int32_t type)
{
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_types[i] == type) {
            m_types[i] = 0;
            return std::move(m_attachments[i]);
        }
    }
    return nullptr;
}

bool NodeAttachments::replace(std::int32_t type, std::shared_ptr<Attachment>& attachment)
{
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_types[i] == type) {
            m_attachments[i].swap(attachment);
            return true;
        }
    }
    return false;
}

} // namespace correlation
