#include "medoid.hpp"
