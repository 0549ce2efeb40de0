/*
 * Picks which instruction-set build of the kernel function table the engine calls. One table per
 * build is filled from the same kernel list, and a global atomic pointer holds the one in use. The
 * first call to table() sets it from QUORRIDGE_ISA, or else from the best build the processor
 * supports. use_isa swaps it later.
 */
#include "engine/isa.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "engine/kernels/table.h"

namespace q::kern {

namespace {

// Q_KERNEL_ENTRIES applies this macro to every kernel, taking its address in the namespace aliased
// as ns, so all three tables list the same kernels in the same order.
#define Q_TABLE_ENTRY(ret, name, params) &ns::name,
#define Q_TABLE_OF(space)                                     \
  [] {                                                        \
    namespace ns = space;                                     \
    return Table{Q_KERNEL_ENTRIES(Q_TABLE_ENTRY)};            \
  }()

const Table kAvx512 = Q_TABLE_OF(avx512);
const Table kAvx2 = Q_TABLE_OF(avx2);
const Table kGeneric = Q_TABLE_OF(generic);

#undef Q_TABLE_OF
#undef Q_TABLE_ENTRY

// Ordered from most capable down: best_isa returns the first supported entry, and the error text
// lists names in this order.
constexpr Isa kAll[] = {Isa::Avx512, Isa::Avx2, Isa::Generic};

const Table& table_of(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return kAvx512;
    case Isa::Avx2: return kAvx2;
    case Isa::Generic: break;
  }
  return kGeneric;
}

// Null until the first table() or use_isa call. The release store pairs with the acquire load in
// table(), so a thread that sees the pointer also sees the full table.
std::atomic<const Table*> g_table{nullptr};
std::atomic<Isa> g_isa{Isa::Generic};

const Table& choose() {
  auto request = requested_isa();
  if (!request) fatal(request.error());
  // An absent or empty variable gives an empty optional, so the best supported build is used.
  const Isa isa = request->value_or(best_isa());
  const Table* t = &table_of(isa);
  g_isa.store(isa, std::memory_order_relaxed);
  g_table.store(t, std::memory_order_release);
  return *t;
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Generic: break;
  }
  return "generic";
}

std::span<const Isa> all_isas() { return kAll; }

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return __builtin_cpu_supports("avx512f");
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Generic: break;
  }
  return true;
}

Isa best_isa() {
  for (Isa isa : kAll)
    if (isa_supported(isa)) return isa;
  return Isa::Generic;
}

Result<std::optional<Isa>> parse_isa_request(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<Isa>{};
  const std::string_view text = value;
  std::string names;
  for (Isa isa : kAll) {
    if (!names.empty()) names += ", ";
    names += isa_name(isa);
    // The match is exact and case-sensitive, so "AVX2" or "avx512 " fail and get the full list of
    // names.
    if (text != isa_name(isa)) continue;
    if (!isa_supported(isa))
      return err(fmt::format("QUORRIDGE_ISA={}: this processor cannot run the {} kernels", text, text));
    return std::optional<Isa>{isa};
  }
  return err(fmt::format("QUORRIDGE_ISA={}: unknown instruction set (one of: {})", text, names));
}

Result<std::optional<Isa>> requested_isa() { return parse_isa_request(std::getenv("QUORRIDGE_ISA")); }

const Table& table() {
  const Table* t = g_table.load(std::memory_order_acquire);
  return t ? *t : choose();
}

Isa active_isa() {
  // Forces the first choice, so g_isa holds the chosen build rather than its initial Generic.
  table();
  return g_isa.load(std::memory_order_relaxed);
}

void use_isa(Isa isa) {
  if (!isa_supported(isa)) fatal(fmt::format("use_isa: the processor cannot run the {} kernels", isa_name(isa)));
  g_isa.store(isa, std::memory_order_relaxed);
  g_table.store(&table_of(isa), std::memory_order_release);
}

}  // namespace q::kern
