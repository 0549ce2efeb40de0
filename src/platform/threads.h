#pragma once
// How many workers the program's parallel parts use.
#include <cstddef>

namespace q {

// QUORRIDGE_THREADS when it holds a count from 1 to 4096, else one worker per
// logical processor this process may run on (usable_processors).
std::size_t configured_threads();

}  // namespace q
