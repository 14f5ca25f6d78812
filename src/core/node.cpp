#include "core/node.hpp"

namespace tavik {

// Out of line so that the vtable is emitted once, here.
Node::~Node() = default;

}  // namespace tavik
