#pragma once

#include <cstddef>
#include <string>

namespace basics {

/// A dotted version number of up to four parts: three numbers and a build text (for the agent
/// the build time stamp, such as 20260910-140959). A number of -1 means the part is absent or
/// was no number.
class Version {
public:
    Version() = default;
    Version(int majorPart, int minorPart, int revisionPart, std::string buildPart);

    /// Parses "major.minor.revision.build". Each '.' ends a part, also an empty one; a trailing
    /// '.' adds none. The numbers are read as sscanf's "%d" reads them (12abc gives 12), a part
    /// without a number gives -1, and the fourth part is kept as text. Throws
    /// std::invalid_argument for a fifth part.
    Version(const char* text, std::size_t length);

    /// "-1" without a major number; otherwise the parts up to the first absent one, joined
    /// with dots.
    std::string toString() const;

    /// 1 when this version is greater, -1 when smaller, 0 when equal: the numbers in order,
    /// then the build texts byte by byte (a proper prefix is smaller).
    int compare(const Version& other) const noexcept;

    int major = -1;
    int minor = -1;
    int revision = -1;
    std::string build;

private:
    void setPart(int index, const char* text, std::size_t length);
};

} // namespace basics
