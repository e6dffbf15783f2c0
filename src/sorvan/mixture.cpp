#include "mixture.hpp"
