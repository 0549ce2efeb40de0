/*
 * Implements the pooled device buffers and the guarded launches declared beside them. A buffer
 * comes from buffer_pool().take, which hands out a freed region of exactly the requested length or
 * allocates a new one; dropping or move-assigning a buffer calls release, which passes the region
 * to give_back, where it is either kept for reuse or freed on the device. Copies compare their
 * length with the buffer's and stop the program on overflow, and download_synced writes its
 * destination only after sync_or_abort succeeds. Each gpu_ wrapper checks buffer lengths against
 * its dimensions, narrows them to int and calls the matching launch.
 */
#include "gpu/device_buffer.h"

#include <fmt/format.h>

#include <vector>

#include "core/error.h"
#include "gpu/kernels/host.h"

namespace q {

// ---- pool ----

std::optional<DeviceBuffer> BufferPool::take(uint64_t n) {
  {
    // The scan runs under the lock and takes the first region whose length is exactly n. The match
    // is overwritten by the last entry, which is then popped: removal takes constant time, and the
    // list keeps no order.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].first != n) continue;
      float* p = free_[i].second;
      free_[i] = free_.back();
      free_.pop_back();
      return DeviceBuffer(this, p, n);
    }
  }
  // Reached only when no pooled region has length n. The device allocation runs outside the lock,
  // and a null result becomes nullopt rather than an empty buffer.
  float* p = dev_alloc(n);
  if (!p) return std::nullopt;
  return DeviceBuffer(this, p, n);
}

void BufferPool::give_back(float* ptr, uint64_t n) {
  if (!ptr) return;
  {
    std::lock_guard lock(mu_);
    // A region is kept only while the list holds fewer than kMaxEntries regions and the pooled
    // total plus n stays within kMaxFloats. For example, with kMaxFloats already pooled, a
    // returned region of 1 element is freed. The total is recomputed by a scan on every return.
    if (free_.size() < kMaxEntries) {
      uint64_t total = 0;
      for (const auto& e : free_) total += e.first;
      if (total + n <= kMaxFloats) {
        free_.emplace_back(n, ptr);
        return;
      }
    }
  }
  // Freeing on the device happens after the lock is released.
  dev_free(ptr);
}

BufferPool::~BufferPool() {
  // Takes no lock and frees only the pooled regions; buffers still alive keep a pointer to this
  // pool.
  for (const auto& e : free_) dev_free(e.second);
}

size_t BufferPool::entries() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

uint64_t BufferPool::pooled_floats() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& e : free_) total += e.first;
  return total;
}

BufferPool& buffer_pool() {
  // Never destroyed: buffers dropped during process exit still find it.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

// ---- buffer ----

std::optional<DeviceBuffer> DeviceBuffer::alloc(uint64_t n) { return buffer_pool().take(n); }

// The source is left with no pool and no region, so its destructor returns nothing and only the
// new owner gives the region back, once.
DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)) {}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    // The region held so far goes back to the pool before the other's is taken. The self-check
    // keeps a self-move from releasing the region it would then keep.
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    ptr_ = std::exchange(other.ptr_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release() {
  // A default-constructed or moved-from buffer has no region, so nothing is returned. Clearing the
  // fields makes a second release do nothing.
  if (ptr_ && pool_) pool_->give_back(ptr_, len_);
  ptr_ = nullptr;
  len_ = 0;
}

void DeviceBuffer::upload(std::span<const float> data) const {
  // Only an overflow is fatal: a shorter span fills the start of the region and leaves the rest
  // unchanged.
  if (data.size() > len_) fatal(fmt::format("GPU upload: data={} > buf={}", data.size(), len_));
  dev_upload(ptr_, data.data(), data.size());
}

void DeviceBuffer::upload(std::span<const int32_t> data) const {
  if (data.size() > len_) fatal(fmt::format("GPU upload: ids={} > buf={}", data.size(), len_));
  // The ids are copied bit for bit as 32-bit elements, through the float pointer that dev_upload
  // takes.
  dev_upload(ptr_, reinterpret_cast<const float*>(data.data()), data.size());
}

void DeviceBuffer::download(std::span<float> out) const {
  if (out.size() > len_) fatal(fmt::format("GPU download: out={} > buf={}", out.size(), len_));
  dev_download(out.data(), ptr_, out.size());
}

void sync_or_abort() {
  // Any nonzero code from dev_sync is fatal, and the code appears in the message.
  int code = dev_sync();
  if (code != 0)
    fatal(fmt::format("[FATAL] CUDA sync error {} \xE2\x80\x94 aborting to prevent weight/checkpoint corruption", code));
}

void download_synced(const DeviceBuffer& buf, std::span<float> out) {
  // The copy lands in a staging area first: the destination only ever
  // receives values the device vouched for.
  std::vector<float> staging(out.size());
  // The download is queued into staging and then waited for; when the wait fails the program stops
  // before the copy, so out keeps its old values.
  buf.download(staging);
  sync_or_abort();
  std::copy(staging.begin(), staging.end(), out.begin());
}

// ---- guarded launches ----

namespace {
// A plain narrowing cast: dimensions are passed to the launches as int.
int i32(uint64_t v) { return static_cast<int>(v); }
}  // namespace

// The messages keep the wording they were first written with, which the
// guard tests match: the dimensions as m × n times n × p, and the A·Bᵀ
// product under its former name gpu_matmul_t2.
void gpu_matmul(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                uint64_t n) {
  // The input lengths must cover m * k for a and k * n for b.
  if (a.len() < m * k || b.len() < k * n)
    fatal(fmt::format("gpu_matmul: A[m={},n={}] B[n={},p={}] but buffers are {} and {}", m, k, k, n, a.len(), b.len()));
  launch_matmul(c.ptr(), a.ptr(), b.ptr(), i32(m), i32(k), i32(n));
}

void gpu_matmul_t1(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                   uint64_t n) {
  // a is stored as [k, m], so it needs k * m elements.
  if (a.len() < k * m || b.len() < k * n)
    fatal(fmt::format("gpu_matmul_t1: A[m={},n={}] B[m={},p={}] but buffers are {} and {}", k, m, k, n, a.len(),
                      b.len()));
  launch_matmul_t1(c.ptr(), a.ptr(), b.ptr(), i32(m), i32(k), i32(n));
}

void gpu_matmul_nt(const DeviceBuffer& c, const DeviceBuffer& a, const DeviceBuffer& b, uint64_t m, uint64_t k,
                   uint64_t n) {
  // b is stored as [n, k], so it needs n * k elements.
  if (a.len() < m * k || b.len() < n * k)
    fatal(fmt::format("gpu_matmul_t2: A[m={},p={}] B[n={},p={}] but buffers are {} and {}", m, k, n, k, a.len(),
                      b.len()));
  launch_matmul_nt(c.ptr(), a.ptr(), b.ptr(), i32(m), i32(k), i32(n));
}

void gpu_d2d_copy(const DeviceBuffer& dst, const DeviceBuffer& src, uint64_t n) {
  if (n > dst.len() || n > src.len())
    fatal(fmt::format("gpu_d2d_copy: n={} exceeds dst={} src={}", n, dst.len(), src.len()));
  launch_d2d_copy(dst.ptr(), src.ptr(), i32(n));
}

void gpu_add(const DeviceBuffer& a, const DeviceBuffer& b) {
  // The whole of both buffers is added, so their lengths must match exactly, unlike
  // gpu_add_prefix, which only requires both to hold n.
  if (a.len() != b.len()) fatal(fmt::format("gpu_add: length mismatch ({} vs {})", a.len(), b.len()));
  launch_add(a.ptr(), b.ptr(), i32(a.len()));
}

void gpu_add_prefix(const DeviceBuffer& a, const DeviceBuffer& b, uint64_t n) {
  if (n > a.len() || n > b.len()) fatal(fmt::format("gpu_add_prefix: n={} exceeds a={} b={}", n, a.len(), b.len()));
  launch_add(a.ptr(), b.ptr(), i32(n));
}

void gpu_axpy(const DeviceBuffer& y, const DeviceBuffer& x, float alpha) {
  if (y.len() != x.len()) fatal(fmt::format("gpu_axpy: length mismatch ({} vs {})", y.len(), x.len()));
  launch_axpy(y.ptr(), x.ptr(), alpha, i32(y.len()));
}

void gpu_gather(const DeviceBuffer& out, const DeviceBuffer& emb, const DeviceBuffer& ids, uint64_t rows,
                uint64_t cols, uint64_t vocab, double scale) {
  // The output must hold rows * cols values and the table vocab * cols.
  if (out.len() < rows * cols) fatal(fmt::format("gpu_gather: out too small {} < {}x{}", out.len(), rows, cols));
  if (emb.len() < vocab * cols)
    fatal(fmt::format("gpu_gather: emb too small {} < vocab{}x{}", emb.len(), vocab, cols));
  launch_gather(out.ptr(), emb.ptr(), ids.ints(), i32(rows), i32(cols), i32(vocab), scale);
}

void gpu_scatter_add(const DeviceBuffer& emb_grad, const DeviceBuffer& ids, const DeviceBuffer& out_grad,
                     uint64_t rows, uint64_t cols, uint64_t vocab, double scale) {
  // The same bounds as gpu_gather, with out_grad as the source of the rows and emb_grad as the
  // table they are added into.
  if (out_grad.len() < rows * cols)
    fatal(fmt::format("gpu_scatter_add: out_grad too small {} < {}x{}", out_grad.len(), rows, cols));
  if (emb_grad.len() < vocab * cols)
    fatal(fmt::format("gpu_scatter_add: emb_grad too small {} < vocab{}x{}", emb_grad.len(), vocab, cols));
  launch_scatter_add(emb_grad.ptr(), ids.ints(), out_grad.ptr(), i32(rows), i32(cols), i32(vocab), scale);
}

void gpu_cross_entropy_forward(const DeviceBuffer& d_logits, const DeviceBuffer& row_loss, const DeviceBuffer& logits,
                               const DeviceBuffer& targets, const DeviceBuffer& row_scale, uint64_t rows,
                               uint64_t vocab) {
  // d_logits must hold rows * vocab values, and row_scale one weight per row.
  if (d_logits.len() < rows * vocab)
    fatal(fmt::format("gpu_cross_entropy_forward: d_logits too small {} < {}x{}", d_logits.len(), rows, vocab));
  if (row_scale.len() < rows) fatal(fmt::format("gpu_cross_entropy_forward: row_scale too short {}", row_scale.len()));
  launch_cross_entropy_forward(d_logits.ptr(), row_loss.ptr(), logits.ptr(), targets.ints(), row_scale.ptr(), i32(rows),
                               i32(vocab));
}

}  // namespace q
