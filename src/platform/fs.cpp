// The portable side of the file-system layer: the atomic writer's logic over
// the native operations, directory creation and the temporary directory.
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_native.h"

namespace q {

// create_directories succeeds on an existing directory, so the only extra step is the type check
// below; errors come as the system's text.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // create_directories reports no error when dir exists as something else.
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  return {};
}

// A path with no metadata, missing or unreadable, is accepted, as is a regular file; file_stat
// follows links, so a link to a regular file passes and a link to a folder is refused.
std::expected<void, std::string> check_output_target(const std::filesystem::path& path) {
  const std::optional<FileStat> st = file_stat(path);
  if (!st || st->type == EntryType::File) return {};
  if (st->type == EntryType::Directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  return std::unexpected(std::string("is not a regular file (a device, FIFO or socket)"));
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return std::filesystem::path("/tmp");
  return dir;
}

// Worked example: "x.json.4711.tmp" loses ".tmp", and the last dot splits "x.json" from "4711",
// giving target x.json and pid 4711.
std::optional<TempName> parse_temp_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const size_t dot = name.rfind('.');
  // A dot at position 0 would leave an empty target name, so ".4711.tmp" is rejected.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  // At most 19 digits keeps the value within uint64_t: 19 nines is below its maximum, while 20
  // digits could overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  return TempName{std::string(name.substr(0, dot)), pid};
}

// ---- ReadFile ----

std::expected<ReadFile, std::string> ReadFile::open(const std::filesystem::path& path) {
  auto h = native::open_read(path);
  if (!h) return std::unexpected(h.error());
  return ReadFile(*h);
}

// The moved-from object keeps -1, so its destructor closes nothing.
ReadFile::ReadFile(ReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    // The handle this object already holds is closed before the other's is taken, so it is not
    // leaked.
    if (handle_ >= 0) (void)native::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) (void)native::close(handle_);
}

std::expected<std::size_t, std::string> ReadFile::read(char* buf, std::size_t n) {
  if (handle_ < 0) return 0;
  return native::read_some(handle_, buf, n);
}

std::expected<std::size_t, std::string> ReadFile::read_full(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // A failed read returns its error at once, without the count of bytes already placed in buf.
    auto r = read(buf + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // The target is checked before opening, so a folder, device, FIFO or socket is never opened for
  // appending.
  if (auto ok = check_output_target(path); !ok) return std::unexpected(ok.error());
  auto h = native::open_append(path);
  if (!h) return std::unexpected(h.error());
  // The last byte tells whether the file ends within a line.
  bool mid_line = false;
  // Only a non-empty file is examined; an empty one starts at a line boundary. For content
  // "old\nab" the last byte is 'b', so mid_line is true; "old\n" gives false. A failed seek or
  // read leaves it false.
  if (const auto st = file_stat(path); st && st->size > 0) {
    std::ifstream in(path, std::ios::binary);
    char last = '\n';
    if (in.seekg(static_cast<std::streamoff>(st->size - 1)) && in.get(last)) mid_line = last != '\n';
  }
  return AppendFile(*h, mid_line);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), mid_line_(other.mid_line_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) (void)native::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    mid_line_ = other.mid_line_;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) (void)native::close(handle_);
}

std::expected<void, std::string> AppendFile::append(std::string_view bytes) {
  if (handle_ < 0) return std::unexpected(std::string("file is closed"));
  // The record goes to write_all as one call, which retries short writes until every byte is
  // written.
  return native::write_all(handle_, bytes.data(), bytes.size());
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto f = ReadFile::open(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  // Reserving the stat size is only a hint; the loop still reads until read returns 0, so a file
  // that grows meanwhile is read to its new end.
  if (const auto st = file_stat(path); st && st->type == EntryType::File) out.reserve(st->size);
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// ---- AtomicFile ----

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, intptr_t handle)
    : target_(std::move(target)), temp_(std::move(temp)), handle_(handle), buffer_(new char[kBufferSize]) {}

// Taking the handle and the buffer leaves the other object closed, so its destructor's discard
// does nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      handle_(std::exchange(other.handle_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      error_(std::move(other.error_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // This object's own unfinished temporary file is removed before it takes over the other's.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    handle_ = std::exchange(other.handle_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    error_ = std::move(other.error_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

std::expected<AtomicFile, std::string> AtomicFile::create(const std::filesystem::path& target, Folders folders) {
  // Every error from create carries the "write {target}: " or "create dir {dir}: " prefix.
  if (auto ok = check_output_target(target); !ok) return std::unexpected("write " + target.string() + ": " + ok.error());
  const auto parent = target.parent_path();
  // An empty parent means the current folder, which needs no creating; with Folders::Existing a
  // missing folder makes create_truncate fail.
  if (!parent.empty() && folders == Folders::Create) {
    if (auto r = create_dirs(parent); !r) return std::unexpected("create dir " + parent.string() + ": " + r.error());
  }
  // Example: target models/x.json in process 42 gives models/x.json.42.tmp, in the target's own
  // folder, so the final rename stays within one file system.
  std::filesystem::path temp = target;
  temp += ".";
  temp += std::to_string(native::process_id());
  temp += ".tmp";
  auto h = native::create_truncate(temp);
  if (!h) return std::unexpected("write " + target.string() + ": " + h.error());
  return AtomicFile(target, std::move(temp), *h);
}

void AtomicFile::fail(std::string error) {
  if (error_.empty()) error_ = std::move(error);
}

void AtomicFile::flush_buffer() {
  if (used_ == 0) return;
  // After a failure the buffered bytes are dropped rather than written, but used_ is still reset,
  // so write and put keep a valid buffer.
  if (handle_ >= 0 && ok()) {
    if (auto r = native::write_all(handle_, buffer_.get(), used_); !r) fail(r.error());
  }
  used_ = 0;
}

void AtomicFile::write(std::string_view bytes) {
  if (handle_ < 0 || !ok()) return;
  if (bytes.size() <= kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  // Fill the buffer, write it, then either write large remainders straight
  // through or start the buffer again with the rest.
  const std::size_t head = kBufferSize - used_;
  std::memcpy(buffer_.get() + used_, bytes.data(), head);
  used_ = kBufferSize;
  bytes.remove_prefix(head);
  flush_buffer();
  if (!ok()) return;
  // Worked example with kBufferSize 8192: used_ 100 and 20000 bytes give head 8092 and a rest of
  // 11908; direct is 8192, written straight through, and the last 3716 bytes start the buffer
  // again.
  const std::size_t direct = bytes.size() - bytes.size() % kBufferSize;
  if (direct > 0) {
    if (auto r = native::write_all(handle_, bytes.data(), direct); !r) return fail(r.error());
    bytes.remove_prefix(direct);
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

void AtomicFile::put(char c) {
  if (handle_ < 0 || !ok()) return;
  if (used_ == kBufferSize) flush_buffer();
  buffer_[used_++] = c;
}

std::expected<void, std::string> AtomicFile::commit() {
  // A closed handle means commit already ran or the object was discarded or moved from: the error
  // of a failed earlier commit is repeated, otherwise "already finished".
  if (handle_ < 0) return std::unexpected("write " + target_.string() + ": " + (ok() ? "already finished" : error_));
  // Flush, sync, close, check, rename: the data is on disk before the rename, so the target never
  // names an incomplete file.
  flush_buffer();
  if (ok()) {
    if (auto r = native::sync(handle_); !r) fail(r.error());
  }
  // The file is closed even after a failure, so the temporary file can then be removed.
  const auto closed = native::close(std::exchange(handle_, -1));
  if (!closed) fail(closed.error());
  // The target is checked again: it may have become something else while
  // the file was written.
  if (ok()) {
    if (auto r = check_output_target(target_); !r) fail(r.error());
  }
  if (ok()) {
    if (auto r = native::rename_replace(temp_, target_); !r) {
      fail(r.error());
    } else {
      native::sync_dir(target_.parent_path());
      return {};
    }
  }
  std::error_code ec;
  // On any failure the temporary file is removed, its removal error ignored, and the target left
  // as it was.
  std::filesystem::remove(temp_, ec);
  return std::unexpected("write " + target_.string() + ": " + error_);
}

void AtomicFile::discard() {
  // There is nothing to do once the file is closed: after commit, after an earlier discard, or in
  // a moved-from object.
  if (handle_ < 0) return;
  (void)native::close(std::exchange(handle_, -1));
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

void AtomicFile::abandon() { discard(); }

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   Folders folders) {
  auto f = AtomicFile::create(path, folders);
  if (!f) return std::unexpected(f.error());
  f->write(bytes);
  return f->commit();
}

}  // namespace q
