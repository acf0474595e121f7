#pragma once

namespace util {
class HashableString;
}

namespace protostream {

/// Told of every hashable string an output buffer writes (for example to collect the strings
/// a message refers to).
class IStringObserver {
public:
    virtual ~IStringObserver() = default;
    virtual void observe(const util::HashableString& value) = 0;
};

} // namespace protostream
