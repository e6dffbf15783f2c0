#include "distance.hpp"
