/*
 * Returns the exception's name as a literal, which needs no allocation.
 */
#include <util/sto/SemanticLogException.h>

namespace util::sto {

const char* SemanticLogException::getName() const noexcept
{
    return "SemanticLogException";
}

} // namespace util::sto
