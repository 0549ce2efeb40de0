#pragma once
// The output file of a run, checked before the work that produces it, and the
// place its content goes when the file still cannot be written at the end.
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

// Whether a file can be written at path: path is not a folder, its folder
// exists or can be created, and a file can be created there (the writer's own
// temporary file, removed again at once). The message names the path.
Result<void> check_output_writable(const std::string& path);

// A fresh path in a private folder of the temporary directory, named after
// path's file name and this process, for weights whose own file could not be
// written.
Result<std::string> fallback_output_path(std::string_view path);

}  // namespace q
