#pragma once
// Every command handler. All take the arguments after the command word and
// return the exit status; a handler that rejects its arguments prints
// "{command}: {message}" to standard error and returns 1.
//
// The command table (commands.cpp) names these functions; each is defined in
// its command's own file.
#include "cli/options.h"

namespace q {

// The interactive menu (run with no arguments or "menu" / "ui"); always 0.
int menu_command(CommandArgs args);
int evolve_command(CommandArgs args);
int train_command(CommandArgs args);
int chat_command(CommandArgs args);
int sample_command(CommandArgs args);
// Answers the completions API over HTTP until Ctrl-C; 0 then, 1 when the
// model cannot be loaded or the port cannot be opened.
int serve_command(CommandArgs args);
int models_command(CommandArgs args);
// Always 0.
int datasets_command(CommandArgs args);
int inspect_command(CommandArgs args);
// Always 0.
int gpu_command(CommandArgs args);
// Always 0.
int demo_command(CommandArgs args);
// 0, or 1 when --open could not open the picture.
int thanks_command(CommandArgs args);
// Draws a metrics record (--log of train / evolve) in the terminal, or as an
// SVG file with --svg; 1 for a file that is not such a record.
int plot_command(CommandArgs args);
// "quorridge 1.0.0"; 0.
int version_command(CommandArgs args);
// The help screen; 0.
int help_command(CommandArgs args);

}  // namespace q
