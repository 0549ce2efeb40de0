#pragma once
// Table cells of the models listing.
#include <cstddef>
#include <string>
#include <string_view>

namespace q {

// text cut or padded to exactly width columns: colour sequences are kept whole
// and take no columns; a cut stops before the first character that would not
// fit (no ellipsis) and closes any colour with a reset; spaces fill the rest.
std::string fit_cell(std::string_view text, std::size_t width);

}  // namespace q
