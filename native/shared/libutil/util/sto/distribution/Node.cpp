#include <util/sto/distribution/Node.h>

namespace util::sto::distribution {

Node::~Node() = default;

} // namespace util::sto::distribution
