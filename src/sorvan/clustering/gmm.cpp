#include "gmm.hpp"
