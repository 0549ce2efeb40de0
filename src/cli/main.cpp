/*
 * Passes the process arguments to run_cli and exits with the status it returns.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return q::run_cli(argc, argv); }
