// Builds without CUDA have no kernels to run, so the self-test always reports failure.
#include "gpu/selftest.h"
#include "ui/screen.h"

namespace q {

std::string gpu_selftest_text() { return red("内核未能执行——显卡或驱动异常"); }

}  // namespace q
