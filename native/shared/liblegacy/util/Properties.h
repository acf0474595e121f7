#pragma once

#include <util/HashMap.h>
#include <util/String.h>

namespace util {

/// A table of text properties (key to value): a HashMap of util::String, so readers and
/// writers may be on different threads and a reader walking the table may read it again from
/// inside the walk. Iteration order is unordered.
class Properties : public HashMap<String, String> {
public:
    Properties() = default;
};

} // namespace util
