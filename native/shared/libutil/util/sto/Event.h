#pragma once

#include <cstddef>

namespace util::sto {

/// An event on its way from a producer to the outputs. The concrete events belong to the
/// producers; the distribution layer only needs their size for its byte limits.
class Event {
public:
    virtual ~Event();

    /// The bytes the event occupies; must not change while the event is queued.
    virtual std::size_t getSize() const = 0;

protected:
    Event() = default;
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
};

} // namespace util::sto
