// The datasets screen: the corpora found under data/ and how to add or choose one.
#include <fmt/format.h>

#include "cli/handlers.h"
#include "ui/size_text.h"
#include "core/text.h"
#include "data/dataset.h"
#include "ui/screen.h"

namespace q {

int datasets_command(CommandArgs) {
  section_heading("数据集目录 data/");
  const std::vector<DatasetInfo> list = discover_datasets();
  if (list.empty()) print_out("  data/ 下还没有语料。\n");
  for (size_t i = 0; i < list.size(); ++i) {
    // Padded to 32 characters (not columns); longer names stay whole.
    std::string name = terminal_text(list[i].name);
    const size_t chars = utf8_decode(name).size();
    if (chars < 32) name.append(32 - chars, ' ');
    print_out(fmt::format("  {} {} {}\n", cyan(fmt::format("[{}]", i)), name,
                          dim(list[i].kind + " · " + size_text(list[i].total_bytes))));
  }
  print_out("\n  " + dim("提示：") + " 把语料放进 data/<名字>/ 即可被自动发现（支持 JSONL / JSON 数组 / 纯文本）。\n");
  print_out("        省略 " + dim("--data") + " 时用上面第一个；命令行按" + cyan("目录名") + "选，例如 " +
            dim("--data LCCC-base-split") + "；交互菜单里可以输入" + cyan("序号") + "\n");
  return 0;
}

}  // namespace q
