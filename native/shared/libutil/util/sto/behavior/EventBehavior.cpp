/*
 * Holds the out-of-line virtual destructor that Channel and other behaviours override.
 */
#include <util/sto/behavior/EventBehavior.h>

namespace util::sto::behavior {

EventBehavior::~EventBehavior() = default;

} // namespace util::sto::behavior
