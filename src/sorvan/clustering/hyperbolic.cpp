#include "hyperbolic.hpp"
