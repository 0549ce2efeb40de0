#pragma once
// Which instruction-set build of the kernels runs: the best one the processor
// (and the operating system) supports, or the one QUORRIDGE_ISA asks for, so
// that every build can be run and compared on one machine. All builds give
// the same bits.
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace q::kern {

enum class Isa { Generic, Avx2, Avx512 };

// The name QUORRIDGE_ISA uses: "generic", "avx2", "avx512".
std::string_view isa_name(Isa isa);
// Every build, from the most capable down.
std::span<const Isa> all_isas();
bool isa_supported(Isa isa);
// The most capable build the processor supports.
Isa best_isa();

// The build named by the text of QUORRIDGE_ISA (nothing for an absent or
// empty value), or why it cannot be used: an unknown name, or a build this
// processor cannot run.
Result<std::optional<Isa>> parse_isa_request(const char* value);
// The same for this process's environment.
Result<std::optional<Isa>> requested_isa();

// The build the kernels use: fixed on first use, from QUORRIDGE_ISA or else
// the best supported one. A request that cannot be honoured stops the
// program with its reason; the command line checks it first and reports it
// as an error instead.
Isa active_isa();
// Switches every kernel to another supported build. Only while no kernel
// runs; tests and benchmarks use it to compare builds.
void use_isa(Isa isa);

}  // namespace q::kern
