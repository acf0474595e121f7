#include <agent/config/KeyValueNode.h>

#include <util/CaseFolding.h>
#include <util/Log.h>
#include <util/StringTokenizer.h>
#include <util/file/File.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>

namespace agent::config {

namespace {

std::string trimmed(const std::string& text)
{
    const std::locale& locale = std::locale();
    const auto isSpace = [&locale](char c) { return std::isspace(c, locale); };
    const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto end =
        std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

} // namespace

KeyValueNode::~KeyValueNode()
{
    // Unlink the sibling chain iteratively: a long file must not recurse once per entry.
    std::unique_ptr<KeyValueNode> next = std::move(m_nextSibling);
    while (next) {
        next = std::move(next->m_nextSibling);
    }
}

void KeyValueNode::reset()
{
    m_key = util::String();
    m_value = util::String();
    m_firstChild.reset();
    m_lastChild = nullptr;
    m_nextSibling.reset();
    m_parent = nullptr;
}

bool KeyValueNode::ChildIterator::hasNext()
{
    if (m_filter.length() == 0) {
        return m_current != nullptr;
    }
    while (m_current != nullptr && std::strcmp(m_current->m_key.c_str(), m_filter.c_str()) != 0) {
        m_current = m_current->m_nextSibling.get();
    }
    return m_current != nullptr;
}

KeyValueNode* KeyValueNode::ChildIterator::next()
{
    if (!hasNext()) {
        return nullptr;
    }
    KeyValueNode* node = m_current;
    m_current = node->m_nextSibling.get();
    return node;
}

KeyValueNode& appendChild(KeyValueNode& root, util::String key, util::String value)
{
    auto node = std::make_unique<KeyValueNode>(std::move(key), std::move(value));
    node->m_parent = &root;
    KeyValueNode* added = node.get();
    if (root.m_lastChild == nullptr) {
        root.m_firstChild = std::move(node);
    } else {
        root.m_lastChild->m_nextSibling = std::move(node);
    }
    root.m_lastChild = added;
    return *added;
}

void parseKeyValueFile(KeyValueNode& root, const util::String& path, util::Log* log,
                       bool warnInvalidLines)
{
    const std::string text = util::file::readFile(path.c_str(), util::LinkPolicy::FOLLOW);
    util::StringTokenizer tokens(text, "\r\n", true, false);
    int line = 1;
    while (tokens.hasMoreTokens()) {
        const std::string token = tokens.nextToken();
        if (token.find_first_not_of("\r\n") == std::string::npos) {
            // Only line feeds count: a file with carriage-return line ends stays on line 1.
            line += static_cast<int>(std::count(token.begin(), token.end(), '\n'));
            continue;
        }
        const std::string entry = trimmed(token);
        if (entry.empty() || entry.front() == '#') {
            continue;
        }
        std::size_t separator = entry.find('=');
        if (separator == std::string::npos) {
            separator = entry.find(' ');
        }
        if (separator == std::string::npos) {
            if (warnInvalidLines && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                     "%s, line %d: No valid key/value pair. Skipping line '%s'",
                                     path.c_str(), line, entry.c_str());
            }
            continue;
        }
        std::string key = trimmed(entry.substr(0, separator));
        if (!key.empty() && key.front() == '-') {
            key.erase(0, 1);
        }
        const std::string value = trimmed(entry.substr(separator + 1));
        appendChild(root, util::String(key), util::String(value));
        const std::string lower = util::toLowerAscii(key.data(), key.size());
        if (lower != key) {
            appendChild(root, util::String(lower), util::String(value));
        }
    }
}

} // namespace agent::config
