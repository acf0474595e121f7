/*
 * Gives the callback interface its single out-of-line virtual destructor definition.
 */
#include <util/sto/ConfigurationCallback.h>

namespace util::sto {

ConfigurationCallback::~ConfigurationCallback() = default;

} // namespace util::sto
