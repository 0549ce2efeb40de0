// Builds without CUDA: there is no GPU trainer, so every run stays on the CPU.
#include "gpu/gpu_backend.h"

namespace q {

Result<std::unique_ptr<StepBackend>> create_gpu_backend(const Model&, size_t) {
  return err("this build has no GPU trainer");
}

}  // namespace q
