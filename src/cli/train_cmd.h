#pragma once
// The train command: its option reading and the run on screen.
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "core/error.h"
#include "train/loop.h"
#include "train/train.h"

namespace q {

// A time budget in seconds: a number followed by s, m or h ("90s", "5m",
// "1.5h"), or a bare number of seconds; between one second and a week.
std::optional<double> parse_duration(std::string_view text);

// Reads the train options into TrainArgs with their defaults; the first problem's message.
Result<TrainArgs> parse_train_args(CommandArgs args);

// Runs setup, the step loop and the finish, showing each on screen; the error
// text is printed by the caller after "train: ".
Result<void> run_training(const TrainArgs& args);

// Fixed-point text of a float with the given decimals, right-aligned in width;
// non-finite values read "NaN", "inf", "-inf".
std::string fixed(float v, int decimals, int width = 0);

// "  [    n/T] val 1.2345  ppl    3.44  train 1.3000  lr 0.06000" and the
// best marker when the validation improved.
std::string validation_line(const Validation& v);
// The same within budget columns, for a live screen narrower than the line:
// the perplexity goes first, then the learning rate, then the training loss;
// the step counter, the validation loss and the best marker stay.
std::string validation_line_within(const Validation& v, size_t budget);

}  // namespace q
