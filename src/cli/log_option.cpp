/*
 * Opens the --log metrics record after creating any missing parent folders, and tags each failure
 * with the option name.
 */
#include "cli/log_option.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/fs.h"

namespace q {

Result<MetricsLog> open_log_option(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so no folder is created.
  if (!parent.empty()) {
    if (auto made = create_dirs(parent); !made)
      return err(fmt::format("--log {}：无法创建文件夹 {}（{}）", path, parent.string(), made.error()));
  }
  auto opened = MetricsLog::open(path);
  if (!opened) return err("--log " + opened.error());
  return opened;
}

}  // namespace q
