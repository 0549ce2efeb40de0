#pragma once
// The train command's option reading; the run itself is run_training (train/train.h).
#include "cli/options.h"
#include "core/error.h"
#include "train/train.h"

namespace q {

// Reads the train options into TrainArgs with their defaults; the first problem's message.
Result<TrainArgs> parse_train_args(CommandArgs args);

}  // namespace q
