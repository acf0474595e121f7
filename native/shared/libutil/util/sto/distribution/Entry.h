#pragma once

#include <util/sto/Event.h>

#include <array>
#include <cstdint>
#include <memory>

namespace util::sto::distribution {

/// What flows from a producer through the nodes to the outputs: the event and two words that
/// the nodes pass on unchanged.
struct Entry {
    std::shared_ptr<Event> event;
    std::array<std::uintptr_t, 2> words{};
};

} // namespace util::sto::distribution
