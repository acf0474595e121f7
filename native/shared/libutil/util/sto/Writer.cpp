#include <util/sto/Writer.h>

namespace util::sto {

Writer::~Writer() = default;

} // namespace util::sto
