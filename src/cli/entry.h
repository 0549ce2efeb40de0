#pragma once
// The process entry: console set-up, the colour and terminal decisions, help
// and version requests, option screening, and dispatch to one command handler.
#include <span>
#include <string>

namespace q {

// Runs the program for the process's command line; returns the exit status.
int run_cli(int argc, char** argv);

// Everything after the console set-up and the terminal decisions, for the
// arguments after the program name; returns the exit status.
int run_command_line(std::span<const std::string> args);

}  // namespace q
