#include "kmeans.hpp"
