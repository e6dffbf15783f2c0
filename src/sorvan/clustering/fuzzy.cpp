#include "fuzzy.hpp"
