/*
 * Defines the interface's virtual destructor out of line, in one translation unit.
 */
#include <util/sto/Configuration.h>

namespace util::sto {

Configuration::~Configuration() = default;

} // namespace util::sto
