#include "testkit.hpp"

namespace sorvan::testkit {

void add_heads_methods(Methods&) {}

}  // namespace sorvan::testkit
