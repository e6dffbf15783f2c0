#pragma once
// The binding kit in one include.

#include "args.hpp"
#include "arrays.hpp"
#include "borrow.hpp"
#include "class.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "module.hpp"
#include "ndarray.hpp"
#include "ref.hpp"
#include "rows.hpp"
#include "values.hpp"
