#include "feature.hpp"
