#include "data/dataset.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/char_class.h"
#include "core/text.h"
#include "platform/fs.h"

namespace q {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_data_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "txt" || ext == "json" || ext == "jsonl";
}

std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

}  // namespace

Result<std::vector<std::filesystem::path>> list_data_files(const std::filesystem::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return err(fmt::format("read_dir {}: {}", dir.string(), entries.error()));
  std::vector<std::filesystem::path> files;
  for (const auto& e : *entries)
    if (e.type == EntryType::File && is_data_file_name(e.name)) files.push_back(dir / e.name);
  return files;  // list_dir sorts by name
}

std::string dataset_kind(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(ascii_lower(file_name(f)));
  const auto any = [&](auto pred) { return std::any_of(names.begin(), names.end(), pred); };
  if (any([](const std::string& n) { return n.find("belle") != std::string::npos; })) return "指令 JSONL";
  if (any([](const std::string& n) { return n.find("lccc") != std::string::npos || n.find("lccd") != std::string::npos; }))
    return "对话数组（分词语料）";
  if (any([](const std::string& n) { return n.size() >= 6 && n.starts_with("zhwiki"); })) return "维基 JSONL";
  if (any([](const std::string& n) { return n.size() >= 6 && n.ends_with(".jsonl"); })) return "JSONL";
  if (any([](const std::string& n) { return n.size() >= 5 && n.ends_with(".json"); })) return "JSON";
  return "纯文本";
}

std::vector<DatasetInfo> discover_datasets() {
  std::vector<DatasetInfo> out;
  const std::filesystem::path root(DATA_ROOT);
  auto entries = list_dir(root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type != EntryType::Directory) continue;
    DatasetInfo info;
    info.name = utf8_encode(utf8_decode(e.name));
    info.path = root / e.name;
    auto files = list_data_files(info.path);
    if (files) {
      for (const auto& f : *files)
        if (const auto st = file_stat(f)) info.total_bytes += st->size;
      info.kind = dataset_kind(*files);
    } else {
      info.kind = dataset_kind({});
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const DatasetInfo& a, const DatasetInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return out;
}

Result<std::string> default_dataset() {
  const auto all = discover_datasets();
  if (all.empty()) return err("没有可用数据集：把语料放进 data/<名字>/（用 quorridge datasets 查看），或用 --data 指定");
  return all.front().name;
}

std::optional<std::filesystem::path> resolve_dataset(std::string_view arg) {
  std::error_code ec;
  const std::filesystem::path direct(arg);
  if (!arg.empty() && std::filesystem::is_directory(direct, ec)) return direct;
  const std::filesystem::path under = std::filesystem::path(DATA_ROOT) / direct;
  if (std::filesystem::is_directory(under, ec)) return under;
  const std::string needle = ascii_lower(arg);
  for (const auto& d : discover_datasets())
    if (ascii_lower(d.name).find(needle) != std::string::npos) return d.path;
  return std::nullopt;
}

std::vector<std::string> name_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : utf8_decode(s)) {
    if (is_alphanumeric(c)) {
      utf8_append(cur, c < 0x80 ? static_cast<char32_t>(ascii_lower(static_cast<char>(c))) : c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::filesystem::path> pick_split_file(const std::vector<std::filesystem::path>& files,
                                                     const std::vector<std::string_view>& patterns) {
  std::vector<std::vector<std::string>> file_tokens;
  for (const auto& f : files) file_tokens.push_back(name_tokens(file_name(f)));
  for (std::string_view pattern : patterns) {
    const auto want = name_tokens(pattern);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& have = file_tokens[i];
      const bool match = std::all_of(want.begin(), want.end(), [&](const std::string& w) {
        return std::any_of(have.begin(), have.end(), [&](const std::string& h) { return h.starts_with(w); });
      });
      if (match) return files[i];
    }
  }
  return std::nullopt;
}

std::optional<SplitFiles> choose_split_files(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return std::nullopt;
  SplitFiles split;
  split.train = pick_split_file(files, TRAIN_FILE_PATTERNS).value_or(files.front());
  split.valid = pick_split_file(files, VALID_FILE_PATTERNS);
  if (split.valid && *split.valid == split.train) split.valid.reset();
  return split;
}

}  // namespace q
