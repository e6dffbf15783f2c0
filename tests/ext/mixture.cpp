#include "testkit.hpp"

namespace sorvan::testkit {

void add_mixture_methods(Methods&) {}

}  // namespace sorvan::testkit
