#pragma once
// Owned device memory with a process-wide reuse pool, host/device copies with
// size checks, synchronisation that stops the program on failure, and
// size-guarded wrappers around the launches whose arguments are easy to get
// wrong. Every check here guards an internal invariant: a failure stops the
// program with its message rather than letting a kernel read or write outside
// a buffer.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace q {

class BufferPool;

// An owned region of device memory of len 32-bit elements (floats, or token
// ids and targets as 32-bit signed integers). Made by the pool and returned to
// it when dropped; never copied. Its contents are unspecified when it comes
// from the pool.
class DeviceBuffer {
 public:
  // A region of exactly n elements from the process-wide pool, or a fresh
  // device allocation; none when the device has no room. Callers ask for at
  // least one element.
  static std::optional<DeviceBuffer> alloc(uint64_t n);

  // An empty buffer holding no region (a member not yet allocated).
  DeviceBuffer() = default;
  DeviceBuffer(DeviceBuffer&& other) noexcept;
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer();

  float* ptr() const { return ptr_; }
  // The same region seen as 32-bit integers (token ids, targets).
  int* ints() const { return reinterpret_cast<int*>(ptr_); }
  uint64_t len() const { return len_; }

  // Copies the host values into the start of the region; stops the program
  // when they do not fit.
  void upload(std::span<const float> data) const;
  void upload(std::span<const int32_t> data) const;
  // Queues the copy of the first out.size() elements into out; the values are
  // there only after sync_or_abort(). Stops the program when out is longer
  // than the region.
  void download(std::span<float> out) const;

 private:
  friend class BufferPool;
  DeviceBuffer(BufferPool* pool, float* ptr, uint64_t len) : pool_(pool), ptr_(ptr), len_(len) {}
  void release();

  BufferPool* pool_ = nullptr;
  float* ptr_ = nullptr;
  uint64_t len_ = 0;
};

// Free device regions kept for reuse by exact size. One mutex guards the list;
// device allocation and freeing happen outside it.
class BufferPool {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxFloats = 0x4000000;  // 256 MiB of floats

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Frees the regions it keeps. The buffers it made must be gone by then.
  ~BufferPool();

  // A region of exactly n elements: the first pooled match, else dev_alloc(n).
  std::optional<DeviceBuffer> take(uint64_t n);
  // Keeps the region for reuse when the limits allow, else frees it on the device.
  void give_back(float* ptr, uint64_t n);

  size_t entries() const;
  uint64_t pooled_floats() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, float*>> free_;  // (len, pointer)
};

// The process-wide pool behind DeviceBuffer::alloc. It is never emptied.
BufferPool& buffer_pool();

// Waits for the device; a failure stops the program so that no result of a
// failed kernel reaches the weights or a checkpoint.
void sync_or_abort();

// Downloads the first out.size() elements of the buffer into out and waits
// for them (stopping the program when the wait fails): out is written only
// once the device has reported success.
void download_synced(const DeviceBuffer& buf, std::span<float> out);

// ---- size-guarded launches ----

// The launches of kernels/ops.h by the same names and in the same argument
// order (outputs first, products in the order m, k, n), over buffers.

// c [m, n] = a [m, k] · b [k, n]
void gpu_matmul(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                uint64_t n);
// c [m, n] = aᵀ · b with a [k, m], b [k, n]
void gpu_matmul_t1(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                   uint64_t n);
// c [m, n] = a · bᵀ with a [m, k], b [n, k]
void gpu_matmul_nt(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                   uint64_t n);
// the first n elements of src into dst
void gpu_d2d_copy(const DeviceBuffer& dst, const DeviceBuffer& src, uint64_t n);
// a += b over equal lengths
void gpu_add(const DeviceBuffer& a, const DeviceBuffer& b);
// the first n elements of a += those of b
void gpu_add_prefix(const DeviceBuffer& a, const DeviceBuffer& b, uint64_t n);
// y -= alpha · x over equal lengths
void gpu_axpy(const DeviceBuffer& y, const DeviceBuffer& x, float alpha);
// out[rows × cols] = rows of emb[vocab × cols] picked by ids, times scale
void gpu_gather(const DeviceBuffer& out, const DeviceBuffer& emb, const DeviceBuffer& ids, uint64_t rows,
                uint64_t cols, uint64_t vocab, double scale);
// emb_grad[ids[r]] += out_grad[r] · scale
void gpu_scatter_add(const DeviceBuffer& emb_grad, const DeviceBuffer& ids, const DeviceBuffer& out_grad,
                     uint64_t rows, uint64_t cols, uint64_t vocab, double scale);
// per-row loss and gradient of the cross-entropy of logits[rows × vocab]
void gpu_cross_entropy_forward(const DeviceBuffer& d_logits, const DeviceBuffer& row_loss, const DeviceBuffer& logits,
                               const DeviceBuffer& targets, const DeviceBuffer& row_scale, uint64_t rows,
                               uint64_t vocab);

}  // namespace q
