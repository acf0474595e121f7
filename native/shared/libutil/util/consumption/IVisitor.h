#pragma once

#include <util/consumption/Consumption.h>
#include <util/consumption/Info.h>

namespace util::consumption {

/// Receives every consumer of a visit, one call each.
class IVisitor {
public:
    virtual ~IVisitor() = default;
    virtual void visit(const Info& info, const Consumption& consumption) = 0;

protected:
    IVisitor() = default;
    IVisitor(const IVisitor&) = default;
    IVisitor& operator=(const IVisitor&) = default;
};

} // namespace util::consumption
