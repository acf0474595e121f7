#pragma once

#include <util/stacktrace/StackTrace.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace util::stacktrace {

/// A trace over a resolver, which walks the stack into a buffer (backtrace) and turns one
/// return address into a frame (resolve).
template <class Resolver>
class StackTraceImpl final : public StackTrace {
public:
    /// Walks the stack here. The two innermost entries are this constructor and
    /// StackTrace::capture, which must therefore stay real calls; the next `skip` entries are
    /// left out too.
    [[gnu::noinline]] StackTraceImpl(int skip, int maxFrames)
    {
        skip = std::clamp(skip, 0, kMaxEntries);
        maxFrames = std::clamp(maxFrames, 0, kMaxEntries);
        const int capacity = skip + kOwnFrames + maxFrames;
        m_addresses = static_cast<std::uint64_t*>(
            std::calloc(static_cast<std::size_t>(capacity), sizeof(std::uint64_t)));
        if (m_addresses == nullptr) {
            throw std::bad_alloc();
        }
        m_count = Resolver::backtrace(m_addresses, capacity);
        m_first = skip + kOwnFrames;
    }

    ~StackTraceImpl() override { std::free(m_addresses); }

    StackTraceImpl(const StackTraceImpl&) = delete;
    StackTraceImpl& operator=(const StackTraceImpl&) = delete;

    std::vector<StackFrame> resolve(bool demangle) const override
    {
        std::vector<StackFrame> frames;
        if (m_first < m_count) {
            frames.reserve(static_cast<std::size_t>(m_count - m_first));
        }
        for (int i = m_first; i < m_count; ++i) {
            frames.push_back(Resolver::resolve(m_addresses[i], demangle));
        }
        return frames;
    }

private:
    static constexpr int kOwnFrames = 2;
    /// Far beyond any real stack; keeps the buffer size from overflowing.
    static constexpr int kMaxEntries = 1 << 20;

    std::uint64_t* m_addresses = nullptr;
    /// How many addresses the walk stored.
    int m_count = 0;
    /// The first address that belongs to the trace.
    int m_first = 0;
};

} // namespace util::stacktrace
