#pragma once

#include <util/consumption/IVisitor.h>

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace util::consumption {

/// Prints a visit as a fixed-width table: the header when made, then one row per consumer in
/// the order of the visit. Thread and process rows show their CPU times also as a share of
/// the process's CPU time when the visitor was made.
class StreamDumpVisitor final : public IVisitor {
public:
    /// `out` must outlive the visitor; labels get `labelWidth` characters (at least 3), longer
    /// ones keep their end behind "...".
    StreamDumpVisitor(std::ostream& out, std::uint64_t labelWidth);
    /// The same with the process CPU time (user plus system, ns) that shares relate to given
    /// by the caller; 0 shows every share as 0.
    StreamDumpVisitor(std::ostream& out, std::uint64_t labelWidth, std::uint64_t processCpuNanos);
    ~StreamDumpVisitor() override;

    StreamDumpVisitor(const StreamDumpVisitor&) = delete;
    StreamDumpVisitor& operator=(const StreamDumpVisitor&) = delete;

    void visit(const Info& info, const Consumption& consumption) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace util::consumption
