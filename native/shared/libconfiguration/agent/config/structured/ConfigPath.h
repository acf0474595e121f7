#pragma once

#include <string>
#include <vector>

namespace agent::config::structured {

/// A slash-separated configuration path as its segments. Empty segments do not count, so
/// leading, trailing and doubled slashes make no difference: "/a//b/" is a and b.
class ConfigPath {
public:
    ConfigPath() = default;
    explicit ConfigPath(const std::string& text);

    const std::vector<std::string>& getSegments() const noexcept { return m_segments; }
    bool isEmpty() const noexcept { return m_segments.empty(); }

    /// The segments joined with "/", without a leading or trailing slash.
    std::string toString() const;
    /// All segments but the last; throws ConfigException "no parent path" on the empty path.
    ConfigPath getParent() const;
    /// The last segment, or the empty text for the empty path.
    std::string getLastSegment() const;

private:
    std::vector<std::string> m_segments;
};

} // namespace agent::config::structured
