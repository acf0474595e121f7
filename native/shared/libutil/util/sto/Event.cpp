#include <util/sto/Event.h>

namespace util::sto {

Event::~Event() = default;

} // namespace util::sto
