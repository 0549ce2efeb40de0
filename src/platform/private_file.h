#pragma once
// Writing a file into a shared folder (such as the temporary directory) so that
// nobody else can redirect or swap it: the folder must be a real directory of
// ours, and the file is written under a fresh name created exclusively with
// owner-only rights, then renamed over the target. A symbolic link planted at
// the target name is replaced, never followed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace q {

// Creates dir (and its parents) when missing; the last component is created
// owner-only. Fails when dir is a symbolic link, not a directory, or owned by
// another user.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Replaces dir/name with bytes through a fresh exclusive file in dir.
std::expected<void, std::string> replace_file_privately(const std::filesystem::path& dir, std::string_view name,
                                                        std::string_view bytes);

}  // namespace q
