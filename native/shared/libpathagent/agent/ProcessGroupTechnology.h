#pragma once

#include <basics/string/EncodedString.h>

#include <cstdint>

namespace agent {

/// A technology the process group uses: a number of the protocol's technology enumeration,
/// passed through uninterpreted, with its edition and version.
struct ProcessGroupTechnology {
    std::int32_t technology = 0;
    basics::string::EncodedString edition;
    basics::string::EncodedString version;

    /// By technology, then edition, then version; equal in all three is a duplicate.
    friend bool operator<(const ProcessGroupTechnology& a, const ProcessGroupTechnology& b)
    {
        if (a.technology != b.technology) {
            return a.technology < b.technology;
        }
        if (a.edition < b.edition || b.edition < a.edition) {
            return a.edition < b.edition;
        }
        return a.version < b.version;
    }
    friend bool operator==(const ProcessGroupTechnology&, const ProcessGroupTechnology&) = default;
};

} // namespace agent
