#pragma once

#include <ostream>

namespace util::sto::serialization {

/// Where a serialising writer puts its bytes.
class WriteTarget {
public:
    virtual ~WriteTarget();

    /// `mode` is for targets that need one; file targets ignore it.
    virtual void open(int mode) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    /// The stream the bytes go to; writes to a target that is not open go nowhere.
    virtual std::ostream& stream() = 0;

protected:
    WriteTarget() = default;
    WriteTarget(const WriteTarget&) = default;
    WriteTarget& operator=(const WriteTarget&) = default;
};

} // namespace util::sto::serialization
