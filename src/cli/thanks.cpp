// The thanks screen: the donation picture drawn in the terminal, and on request
// the full-size picture opened with the system's image viewer.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "cli/gratuity.h"
#include "cli/handlers.h"
#include "platform/fs.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "ui/screen.h"

namespace q {

namespace {

// The temporary copy goes through a fresh private file renamed into place, so
// a link planted at that name in a shared temporary folder is never followed.
Result<std::filesystem::path> gratuity_image_path() {
  const std::filesystem::path local = "icon/gratuity.jpg";
  if (is_regular_file(local)) return local;
  const std::filesystem::path dir = temp_dir() / "quorridge";
  if (auto r = ensure_private_dir(dir); !r) return err(r.error());
  if (auto r = replace_file_privately(dir, "gratuity.jpg", gratuity_jpeg()); !r) return err(r.error());
  return dir / "gratuity.jpg";
}

}  // namespace

Result<std::filesystem::path> open_gratuity_image() {
  auto path = gratuity_image_path();
  if (!path) return path;
  if (auto r = open_with_default_app(*path); !r) return err(r.error());
  return path;
}

int thanks_command(CommandArgs args) {
  section_heading("赞赏支持");
  print_out("  如果 Quorridge 帮到了你，可以扫码请作者喝杯茶。\n\n");
  if (use_color()) {
    print_out(gratuity_truecolor());
    print_out("\n");
  } else {
    print_out(gratuity_plain());
    print_out("\n");
    print_out("  提示：当前无颜色输出，上面是纯字符版；若终端背景是深色，可能扫不出来。\n");
    print_out("       请换支持真彩色的终端，或用下面命令打开原图：\n");
  }
  print_out("  " + dim("（扫码时窗口别滚动；终端字号调小一些更容易被识别）") + "\n");
  if (has_switch(args, "--open")) {
    std::fflush(stdout);
    auto opened = open_gratuity_image();
    if (!opened) {
      print_err(error_label() + " 打开图片失败: " + terminal_text(opened.error()) + "\n");
      return 1;
    }
    print_out("  已用系统看图器打开 " + cyan(opened->string()) + "\n");
  }
  return 0;
}

}  // namespace q
