#pragma once
// All kernels of the device module; ops.h lists the operations that launch them.
#include "elementwise.cuh"
#include "heads.cuh"
#include "products.cuh"
#include "rows.cuh"
