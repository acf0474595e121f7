#pragma once

#include <util/consumption/IVisitor.h>

#include <cstdint>

namespace util::consumption {

/// Something that holds consumers and shows them to a visitor.
class IVisitable {
public:
    virtual ~IVisitable() = default;
    /// Visits the consumers; returns how many it holds (which may exceed the visited ones).
    virtual std::int64_t accept(IVisitor& visitor) = 0;

protected:
    IVisitable() = default;
    IVisitable(const IVisitable&) = default;
    IVisitable& operator=(const IVisitable&) = default;
};

} // namespace util::consumption
