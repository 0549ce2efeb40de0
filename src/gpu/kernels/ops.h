#pragma once
// The one list of the device's operations. Every layer is expanded from it:
// the plain functions of host.h and their forwarders, the HostOps table, the
// launchers of the CUDA and of the emulated device, the layer without a device
// and the kernel harness's launches. Adding an operation is its kernel
// k_<name>_dev in one of the .cuh files, one line here and its test.
//
// A row is X(name, params, args, geometry):
//   name      the operation; its launcher is launch_<name>, its kernel
//             k_<name>_dev, and its launches are labelled "<name>";
//   params    the argument list of launcher and kernel alike: outputs first,
//             then inputs, then sizes, products in the order (m, k, n);
//   args      the same names, to pass them on;
//   geometry  grid, block and shared memory, from launch_rules.h:
//             tiles(m, n)   ⌈n/64⌉ × ⌈m/64⌉ blocks of 16 × 16, no shared memory
//             flat(count)   ⌈count/256⌉ blocks of 256 threads, one per element
//             per_row(rows, f)  one block of 256 per row, f floats per thread shared
//             one_block(f)  a single block of 256, f floats per thread shared
//
// Pointers are device pointers, sizes 32-bit signed, scalar factors doubles
// that the kernels round to float, except the learning rate, a float throughout.
// The shapes are those of the kernels' comments.

// Operations whose launchers are expanded from their row.
#define Q_GPU_KERNEL_OPS(X)                                                                                          \
  /* c[m,n] = a[m,k] · b[k,n] */                                                                                     \
  X(matmul, (float* c, const float* a, const float* b, int m, int k, int n), (c, a, b, m, k, n), tiles(m, n))       \
  /* c[m,n] = a[k,m]ᵀ · b[k,n] */                                                                                    \
  X(matmul_t1, (float* c, const float* a, const float* b, int m, int k, int n), (c, a, b, m, k, n), tiles(m, n))    \
  /* c[m,n] = a[m,k] · b[n,k]ᵀ */                                                                                    \
  X(matmul_nt, (float* c, const float* a, const float* b, int m, int k, int n), (c, a, b, m, k, n), tiles(m, n))    \
  /* x[i] += y[i] */                                                                                                 \
  X(add, (float* x, const float* y, int n), (x, y, n), flat(n))                                                      \
  /* x[r,c] += bias[c] */                                                                                            \
  X(add_bias, (float* x, const float* bias, int rows, int cols), (x, bias, rows, cols), flat(rows * cols))           \
  /* x[i] *= float(s) */                                                                                             \
  X(scale, (float* x, double s, int n), (x, s, n), flat(n))                                                          \
  /* y[i] -= a · x[i]: it subtracts, the gradient-descent step with the learning rate a */                           \
  X(axpy, (float* y, const float* x, float a, int n), (y, x, a, n), flat(n))                                         \
  /* AdamW on p[n] with its moments m[n], v[n] and gradient grad[n]; c1, c2 the step's bias corrections */           \
  X(adamw,                                                                                                           \
    (float* p, float* m, float* v, const float* grad, float lr, double beta1, double beta2, double eps,              \
     double weight_decay, double c1, double c2, int decay, int n),                                                   \
    (p, m, v, grad, lr, beta1, beta2, eps, weight_decay, c1, c2, decay, n), flat(n))                                 \
  X(zero, (float* x, int n), (x, n), flat(n))                                                                        \
  X(d2d_copy, (float* dst, const float* src, int n), (dst, src, n), flat(n))                                         \
  X(swiglu_forward, (float* out, const float* gate, const float* up, int n), (out, gate, up, n), flat(n))            \
  X(swiglu_backward_full, (float* d_gate, float* d_up, const float* dy, const float* gate, const float* up, int n),  \
    (d_gate, d_up, dy, gate, up, n), flat(n))                                                                        \
  /* out[rows, width] = columns [col_offset, col_offset + width) of in[rows, in_stride] */                           \
  X(extract_heads, (float* out, const float* in, int rows, int in_stride, int width, int col_offset),                \
    (out, in, rows, in_stride, width, col_offset), flat(rows * width))                                               \
  /* the inverse placement into dst[rows, dst_stride] */                                                             \
  X(write_heads, (float* dst, const float* src, int rows, int dst_stride, int width, int col_offset),                \
    (dst, src, rows, dst_stride, width, col_offset), flat(rows * width))                                             \
  /* scores[n, n]: entries outside a row's own sequence prefix (sequences of `block` rows) set to -1e38 */           \
  X(block_causal_mask, (float* scores, int n, int block), (scores, n, block), flat(n * n))                           \
  /* out[rows, cols] = table[ids[r], :] · scale, zero rows for ids outside [0, vocab) */                             \
  X(gather, (float* out, const float* table, const int* ids, int rows, int cols, int vocab, double scale),           \
    (out, table, ids, rows, cols, vocab, scale), flat(rows * cols))                                                  \
  /* grad_table[ids[r], :] += grad_rows[r, :] · scale (atomic), ids outside [0, vocab) ignored */                    \
  X(scatter_add,                                                                                                     \
    (float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab, double scale),        \
    (grad_table, ids, grad_rows, rows, cols, vocab, scale), flat(rows * cols))                                       \
  X(softmax, (float* x, int rows, int cols), (x, rows, cols), per_row(rows, 2))                                      \
  X(softmax_backward, (float* dx, const float* dy, const float* y, int rows, int cols), (dx, dy, y, rows, cols),     \
    per_row(rows, 1))                                                                                                \
  X(rmsnorm, (float* out, const float* x, const float* gain, int rows, int cols, double eps),                        \
    (out, x, gain, rows, cols, eps), per_row(rows, 1))                                                               \
  X(rmsnorm_backward,                                                                                                \
    (float* dx, float* d_gain, const float* dy, const float* x, const float* gain, int rows, int cols, double eps),   \
    (dx, d_gain, dy, x, gain, rows, cols, eps), per_row(rows, 1))                                                    \
  X(cross_entropy_forward,                                                                                           \
    (float* d_logits, float* row_loss, const float* logits, const int* targets, const float* row_scale, int rows,    \
     int vocab),                                                                                                     \
    (d_logits, row_loss, logits, targets, row_scale, rows, vocab), per_row(rows, 2))                                 \
  /* d_bias[c] += Σ_r dy[r, c], one thread per column */                                                             \
  X(accum_bias_grad, (float* d_bias, const float* dy, int rows, int cols), (d_bias, dy, rows, cols), flat(cols))     \
  /* acc[0] += Σ x[i], respectively Σ x[i]² */                                                                       \
  X(sum_acc, (float* acc, const float* x, int n), (acc, x, n), one_block(1))                                         \
  X(sum_sq_acc, (float* acc, const float* x, int n), (acc, x, n), one_block(1))

// Operations with host-side state, whose launchers each implementation writes
// itself (the geometry column is unused).
//
// Rotary position embedding of n_heads heads of head_dim values in each of the
// rows (positions restart every seq_len rows), forward or, when inverse ≠ 0,
// inverse: kernel k_rope_heads_dev or k_rope_heads_inv_dev with the device
// frequency table, one block per row of min(n_heads · head_dim / 2, 1024)
// threads. A head_dim of 0 or 1 does nothing; one whose half exceeds 1024 is
// refused with a message (at most four such messages per process).
#define Q_GPU_HOSTED_OPS(X)                                                                                          \
  X(rope_heads, (float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse),           \
    (x, rows, seq_len, row_stride, n_heads, head_dim, inverse), rows_of_pairs)

// Every launch operation, in the order of the HostOps table.
#define Q_GPU_OPS(X) Q_GPU_KERNEL_OPS(X) Q_GPU_HOSTED_OPS(X)

// The device and memory operations: X(ret, name, params, args).
#define Q_GPU_DEVICE_CALLS(X)                                                                                        \
  X(int, dev_init, (int device), (device))                                                                           \
  X(int, dev_count, (), ())                                                                                          \
  X(const char*, dev_name, (), ())                                                                                   \
  X(uint64_t, dev_mem_free, (), ())                                                                                  \
  X(uint64_t, dev_mem_total, (), ())                                                                                 \
  X(float*, dev_alloc, (uint64_t n), (n))                                                                            \
  X(int, dev_free, (float* p), (p))                                                                                  \
  X(int, dev_upload, (float* dst, const float* src, uint64_t n), (dst, src, n))                                      \
  X(int, dev_download, (float* dst, const float* src, uint64_t n), (dst, src, n))                                    \
  X(int, dev_sync, (), ())

// Strips the parentheses of an args column.
#define Q_GPU_UNPAREN(...) __VA_ARGS__
