#pragma once

#include <util/String.h>

#include <memory>

namespace util {
class Log;
} // namespace util

namespace agent::config {

/// One entry of a key-value file, or the root of the entries. A node owns its first child and
/// its next sibling, so freeing the root frees the whole list.
class KeyValueNode {
public:
    /// Walks the children from a node on, optionally only those whose key equals a filter.
    class ChildIterator {
    public:
        ChildIterator(KeyValueNode* current, util::String filter)
            : m_current(current), m_filter(std::move(filter))
        {
        }
        bool hasNext();
        /// The next matching node (null when hasNext is false).
        KeyValueNode* next();

    private:
        KeyValueNode* m_current;
        util::String m_filter;
    };

    KeyValueNode() = default;
    KeyValueNode(util::String key, util::String value)
        : m_key(std::move(key)), m_value(std::move(value))
    {
    }
    ~KeyValueNode();
    KeyValueNode(const KeyValueNode&) = delete;
    KeyValueNode& operator=(const KeyValueNode&) = delete;

    /// Releases the strings and the children.
    void reset();

    ChildIterator children() { return ChildIterator(m_firstChild.get(), util::String()); }
    const util::String& getKey() const noexcept { return m_key; }
    const util::String& getValue() const noexcept { return m_value; }
    KeyValueNode* getParent() const noexcept { return m_parent; }

    friend KeyValueNode& appendChild(KeyValueNode& root, util::String key, util::String value);

private:
    util::String m_key;
    util::String m_value;
    KeyValueNode* m_parent = nullptr;
    std::unique_ptr<KeyValueNode> m_firstChild;
    KeyValueNode* m_lastChild = nullptr;
    std::unique_ptr<KeyValueNode> m_nextSibling;
};

/// Creates a node with the two strings as the root's last child.
KeyValueNode& appendChild(KeyValueNode& root, util::String key, util::String value);

/// Appends the entries of a file of "key=value" lines below root, in file order. A line without
/// "=" splits at its first blank; one without either is skipped (with a warning when asked and
/// a log is given). Empty lines and lines beginning with "#" are skipped; a leading "-" of a key
/// is dropped; a key with capital letters is followed by a lower-cased copy of the entry.
/// Throws std::runtime_error naming the file when it cannot be read.
void parseKeyValueFile(KeyValueNode& root, const util::String& path, util::Log* log,
                       bool warnInvalidLines);

} // namespace agent::config
