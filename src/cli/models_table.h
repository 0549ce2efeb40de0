#pragma once
// Table cells of the models listing.
#include <cstddef>
#include <string>
#include <string_view>

#include "store/default_model.h"

namespace q {

// text cut or padded to exactly width columns: colour sequences are kept whole
// and take no columns; a cut stops before the first character that would not
// fit (no ellipsis) and closes any colour with a reset; spaces fill the rest.
std::string fit_cell(std::string_view text, std::size_t width);

// The part of a model file name that tells it apart from its neighbours, in
// at most width columns: without the "quorridge-{kind}-" lead (the kind has
// its own column) and ".json"; when still too wide, its start (corpus,
// architecture) and its time stamp joined by "…".
std::string short_model_name(std::string_view name, std::string_view kind, std::size_t width);

// The command that trains a first model: on the first dataset found, else with
// a placeholder for it.
std::string train_hint();

// The message for a folder without a model to load: dir holds none, or none of
// its files loaded (skipped, each reported already).
std::string no_model_message(std::string_view dir, bool skipped);

}  // namespace q

namespace q {

// The lines that say which file chat, sample or inspect took by themselves and
// why: the newest file of dir that loads, its kind (a mid-run snapshot, a
// manual save or a search champion said as such) and its validation loss;
// then, when a trained checkpoint of the same corpus recorded a lower loss,
// that one. Each line ends with a newline.
std::string default_choice_lines(const DefaultModel& choice, std::string_view dir);

}  // namespace q
