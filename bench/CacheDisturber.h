#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace benchsupport {

/// Evicts what one request left in the caches and the TLBs, as the interpreter's own work
/// between two requests of a serving worker does: a sweep over twice a large last-level cache,
/// one write per line, on pages enough to flush the second-level TLB. `gap` stands for the
/// interpreter's work between two calls of one request (the driver's and the application's
/// Python, ctypes' conversions): the next `bytes` of a ring of 16 MiB, one write per line, which
/// pushes the library's lines out of the first- and second-level caches and its pages out of the
/// first-level TLB, as some microseconds of Python do.
class CacheDisturber {
public:
    static constexpr std::size_t BYTES = std::size_t{64} << 20;
    static constexpr std::size_t RING = std::size_t{16} << 20;

    /// Maps and touches the buffers (the ring only with `gaps`), so that no request of the
    /// benchmark counts their first-touch page faults.
    void prepare(bool gaps)
    {
        m_buffer.assign(BYTES, 0);
        if (gaps) {
            m_ring.assign(RING, 0);
        }
    }

    /// With `pagesOnly`, one write per page instead: the TLBs and the first- and second-level
    /// caches are emptied (16384 lines), the last-level cache keeps most of the library's lines.
    void disturb(bool pagesOnly = false)
    {
        if (m_buffer.empty()) {
            m_buffer.assign(BYTES, 0);
        }
        for (std::size_t i = 0; i < m_buffer.size(); i += pagesOnly ? 4096 : 64) {
            m_buffer[i] = static_cast<char>(m_buffer[i] + 1);
        }
        benchmark::ClobberMemory();
    }

    void gap(std::size_t bytes)
    {
        if (bytes == 0) {
            return;
        }
        if (m_ring.empty()) {
            m_ring.assign(RING, 0);
        }
        for (std::size_t done = 0; done < bytes; done += 64) {
            m_ring[m_next] = static_cast<char>(m_ring[m_next] + 1);
            m_next = (m_next + 64) % RING;
        }
        benchmark::ClobberMemory();
    }

private:
    std::vector<char> m_buffer;
    std::vector<char> m_ring;
    std::size_t m_next = 0;
};

} // namespace benchsupport
