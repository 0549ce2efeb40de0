#include "cli/output_check.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace q {

Result<void> check_output_writable(const std::string& path) {
  if (auto st = file_stat(path); st && st->type == EntryType::Directory)
    return err(fmt::format("输出 {} 是一个文件夹，需要的是文件路径（例如 {}{}model.json）", path, path,
                           path.ends_with('/') ? "" : "/"));
  // The writer creates the folders and its temporary file beside the target;
  // abandoning it removes the file and leaves the target as it was.
  auto probe = AtomicFile::create(path);
  if (!probe) return err(fmt::format("输出 {} 无法写入（{}）", path, probe.error()));
  probe->abandon();
  return {};
}

Result<std::string> fallback_output_path(std::string_view path) {
  const std::filesystem::path dir = temp_dir() / "quorridge";
  if (auto r = ensure_private_dir(dir); !r) return err(r.error());
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = "model.json";
  return (dir / fmt::format("rescued-{}-{}", process_id(), name)).string();
}

}  // namespace q
