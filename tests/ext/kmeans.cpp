#include "testkit.hpp"

namespace sorvan::testkit {

void add_kmeans_methods(Methods&) {}

}  // namespace sorvan::testkit
