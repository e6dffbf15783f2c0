#include "xmeans.hpp"
