#pragma once
// All twenty-six kernels of the device module.
#include "elementwise.cuh"
#include "heads.cuh"
#include "products.cuh"
#include "rows.cuh"
