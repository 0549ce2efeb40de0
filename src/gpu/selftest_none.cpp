// Builds without CUDA have no kernels to run, so the self-test always reports failure.
#include "gpu/selftest.h"

namespace q {

SelftestResult gpu_selftest() { return {false, "内核未能执行——显卡或驱动异常"}; }

}  // namespace q
