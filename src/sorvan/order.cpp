#include "order.hpp"
