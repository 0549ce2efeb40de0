// The sample and chat commands: a saved checkpoint turned into text, one
// character at a time, through the key/value cache on the CPU.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/version.h"
#include "core/text.h"
#include "core/char_class.h"
#include "data/vocab.h"
#include "engine/decode.h"
#include "platform/clock.h"
#include "cli/models_table.h"
#include "store/checkpoint.h"
#include "store/default_model.h"
#include "ui/input.h"
#include "ui/screen.h"

namespace q {
namespace {

// The id generation stops after.
constexpr size_t STOP_ID = 3;
// Chat never keeps a context limit below this many positions.
constexpr uint64_t MIN_CTX = 32;

const char* const DEVICE_NOTE = "（生成在主机上：这个规模的模型，一次 GPU 内核启动比一次乘加还贵）";

struct Generator {
  std::string path;
  LoadedCheckpoint loaded;
  Vocab vocab;

  const Model& model() const { return loaded.model; }
  size_t vocab_size() const { return loaded.model.vocab_size; }
};

// The checkpoint of --model, else the newest one that loads (newer files that do
// not are named on the way); prints the load error itself.
std::optional<Generator> load_generator(CommandArgs args) {
  Generator g;
  if (auto named = option_value(args, "--model")) {
    g.path = *named;
    auto loaded = load_checkpoint(g.path);
    if (!loaded) {
      std::fflush(stdout);
      print_err(fmt::format("load checkpoint: {}\n", loaded.error()));
      return std::nullopt;
    }
    g.loaded = std::move(*loaded);
  } else {
    DefaultModel choice = choose_default_model("models");
    std::fflush(stdout);
    for (const SkippedModel& s : choice.skipped)
      print_err(fmt::format("{} 跳过无法载入的 {}：{}\n", yellow("注意"), s.path, s.error));
    if (!choice.loaded) {
      print_err(no_model_message("models", !choice.skipped.empty()) + "\n");
      return std::nullopt;
    }
    g.path = std::move(choice.path);
    g.loaded = std::move(*choice.loaded);
  }
  g.vocab = Vocab::from_itos(g.loaded.checkpoint.vocab_itos);
  return g;
}

// The characters of ids as text; ids outside the vocabulary are left out.
std::string decode_ids(const Vocab& vocab, const std::vector<size_t>& ids) {
  std::string out;
  for (size_t id : ids)
    if (id < vocab.size()) utf8_append(out, vocab.decode(id));
  return out;
}

// The ids of text the model can take: unknown characters become UNK_ID, and ids
// past the model's vocabulary are dropped.
std::vector<size_t> encode_for(const Generator& g, std::string_view text) {
  std::vector<size_t> ids = g.vocab.encode(text);
  std::erase_if(ids, [&](size_t id) { return id >= g.vocab_size(); });
  return ids;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void flush_out() { std::fflush(stdout); }

}  // namespace

int sample_command(CommandArgs args) {
  if (!screen_option_values_or_report("sample", args)) return 1;
  const std::string prompt = option_value(args, "--prompt").value_or("");
  const uint64_t tokens = option_usize_or(args, "--tokens", 40);
  const float temp = option_f32_or(args, "--temp", 0.8f);
  const uint64_t top_k = option_usize_or(args, "--top-k", 20);
  std::optional<Generator> g = load_generator(args);
  if (!g) return 1;
  const Model& m = g->model();
  const Checkpoint& ck = g->loaded.checkpoint;

  print_out(fmt::format("loaded {}\n", g->path));
  print_out(fmt::format("  genome: {}\n", display(ck.genome.root)));
  print_out(fmt::format("  d_model={} vocab={} params≈{} dataset={} trained_val_loss={}\n", m.d_model, m.vocab_size,
                        param_count(m), ck.dataset, f32_option_debug(ck.val_loss)));
  print_out("  生成设备: " + yellow("CPU") + DEVICE_NOTE + "\n");

  std::vector<size_t> input;
  if (prompt.empty())
    input.push_back(m.vocab_size <= 6 ? 6 % std::max<size_t>(m.vocab_size, 1) : 6);
  else
    input = encode_for(*g, prompt);
  if (input.empty()) {
    flush_out();
    print_err("prompt has no in-vocabulary characters for this model\n");
    return 1;
  }

  KvCache cache = new_kv_cache(m);
  Tensor row;
  for (size_t id : input) row = forward_cached(m, id, cache);
  std::vector<size_t> generated;
  for (uint64_t i = 0; i < tokens; ++i) {
    const std::optional<size_t> id = sample_next(row, temp, top_k, EXCLUDED_IDS);
    if (!id) break;
    generated.push_back(*id);
    if (*id == STOP_ID) break;
    row = forward_cached(m, *id, cache);
  }

  section_heading("生成结果");
  const std::string input_text = decode_ids(g->vocab, input);
  print_out("  " + cyan("输入") + " " + input_text + "\n");
  print_out("  " + green("输出") + " " + input_text + bold(decode_ids(g->vocab, generated)) + "\n");
  print_out("\n  " + dim("提示：" + cyan("quorridge chat --model " + g->path) + " 可继续交互生成（多轮记忆）") + "\n");
  return 0;
}

namespace {

struct ChatSettings {
  float temp = 0.8f;
  uint64_t top_k = 20;
  uint64_t tokens = 60;
  uint64_t ctx = 256;
};

const char* const CHAT_HELP =
    "  /clear          清空对话上下文（重新开始）\n"
    "  /info           显示模型与参数\n"
    "  /temp <f>       采样温度（0=贪心，越大越随机）\n"
    "  /topk <n>       top-k 截断\n"
    "  /tokens <n>     每次最多生成多少 token\n"
    "  /ctx <n>        上下文位置上限（超出自动裁剪）\n"
    "  /quit           退出\n";

// The White_Space-separated words of text.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : utf8_decode(text)) {
    if (!is_white_space(c)) {
      utf8_append(cur, c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void print_chat_header(const Generator& g, const ChatSettings& s) {
  const Model& m = g.model();
  const Checkpoint& ck = g.loaded.checkpoint;
  banner_box(fmt::format("Quorridge v{} · 交互生成", kVersion), "多轮上下文 · 增量解码 · 逐字流式输出");
  const std::string loss = ck.val_loss ? fmt::format("{:.4f}", *ck.val_loss) : "—";
  print_out(kv_line("检查点", g.path) + "\n");
  print_out(kv_line("架构", display(ck.genome.root)) + "\n");
  print_out(kv_line("模型", fmt::format("params≈{}  |  词表 {}  |  数据集 {}  |  val_loss {}", param_count(m),
                                        m.vocab_size, ck.dataset, loss)) +
            "\n");
  print_out(kv_line("采样", fmt::format("temp {}  |  top-k {}  |  最多 {} token  |  上下文上限 {}",
                                        f32_display(s.temp), s.top_k, s.tokens, s.ctx)) +
            "\n");
  print_out(kv_line("生成设备", yellow("CPU") + DEVICE_NOTE) + "\n");
  print_out("\n  " + dim("用法：") + " 输入文本回车续写\u3000" + cyan("/help") + " 查看命令\u3000" + cyan("/quit") +
            " 退出\n");
  print_out("  " + dim("注意：这是字符级续写模型，它接着你的文字往下写，不是指令问答") + "\n");
}

// One turn: the line's ids join the context (trimmed first when the turn could
// overflow the limit), then up to s.tokens characters are sampled and streamed.
void chat_turn(const Generator& g, const ChatSettings& s, KvCache& cache, const std::vector<size_t>& ids) {
  const Model& m = g.model();
  const size_t c = kv_cache_length(cache);
  const uint64_t need = saturating_add(ids.size(), s.tokens);
  if (saturating_add(c, need) > s.ctx) {
    trim_kv_cache(cache, s.ctx > need ? s.ctx - need : 0);
    const size_t now = kv_cache_length(cache);
    if (now != c) print_out(fmt::format("(上下文 {} → {} 位置，超出上限 {} 已裁剪最旧部分)\n", c, now, s.ctx));
  }
  print_out(green("模型 ›") + " ");
  flush_out();
  Tensor row;
  for (size_t id : ids) row = forward_cached(m, id, cache);
  const MonoTime start = monotonic_now();
  uint64_t count = 0;
  for (uint64_t i = 0; i < s.tokens; ++i) {
    const std::optional<size_t> id = sample_next(row, s.temp, s.top_k, EXCLUDED_IDS);
    if (!id) break;
    if (*id < g.vocab.size()) {
      std::string ch;
      utf8_append(ch, g.vocab.decode(*id));
      print_out(ch);
      flush_out();
    }
    ++count;
    if (*id == STOP_ID) break;
    row = forward_cached(m, *id, cache);
  }
  const double elapsed = std::max(seconds_since(start), 0.001);
  print_out("\n  " +
            dim(fmt::format("{} tok · {:.1f} tok/s · 上下文 {} 位置", count, static_cast<double>(count) / elapsed,
                            kv_cache_length(cache))) +
            "\n");
}

}  // namespace

int chat_command(CommandArgs args) {
  if (!screen_option_values_or_report("chat", args)) return 1;
  ChatSettings s;
  s.temp = option_f32_or(args, "--temp", 0.8f);
  s.top_k = option_usize_or(args, "--top-k", 20);
  s.tokens = option_usize_or(args, "--tokens", 60);
  s.ctx = std::max(option_usize_or(args, "--ctx", 256), MIN_CTX);
  std::optional<Generator> g = load_generator(args);
  if (!g) return 1;
  print_chat_header(*g, s);

  KvCache cache = new_kv_cache(g->model());
  uint64_t turns = 0;
  while (true) {
    print_out("\n" + cyan("你 ›") + " ");
    flush_out();
    const std::string raw = read_line();
    if (raw.empty()) {
      // End of input ends the chat as /quit does.
      print_out("\n" + dim(fmt::format("再见（本次 {} 轮）", turns)) + "\n");
      return 0;
    }
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;

    if (line.front() == '/') {
      const std::vector<std::string> words = words_of(line.substr(1));
      const std::string word = words.empty() ? std::string() : words[0];
      const std::optional<std::string> arg = words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
      if (word == "help" || word == "h") {
        print_out(CHAT_HELP);
      } else if (word == "clear") {
        clear_kv_cache(cache);
        turns = 0;
        print_out("(上下文已清空)\n");
      } else if (word == "info") {
        print_out(fmt::format("  temp={} top-k={} tokens={} ctx={} 当前上下文={} 位置\u3000生成设备=CPU\n",
                              f32_display(s.temp), s.top_k, s.tokens, s.ctx, kv_cache_length(cache)));
      } else if (word == "temp") {
        const std::optional<float> v = arg ? parse_f32(*arg) : std::nullopt;
        if (v) {
          s.temp = *v;
          print_out(fmt::format("  temp = {}\n", f32_display(s.temp)));
        } else {
          print_out("  用法: /temp 0.8\n");
        }
      } else if (word == "topk" || word == "tokens" || word == "ctx") {
        const std::optional<uint64_t> v = arg ? parse_u64(*arg) : std::nullopt;
        if (!v) {
          print_out(word == "topk" ? "  用法: /topk 20\n" : word == "tokens" ? "  用法: /tokens 60\n" : "  用法: /ctx 256\n");
        } else if (word == "topk") {
          s.top_k = *v;
          print_out(fmt::format("  top-k = {}\n", s.top_k));
        } else if (word == "tokens") {
          s.tokens = *v;
          print_out(fmt::format("  tokens = {}\n", s.tokens));
        } else {
          s.ctx = std::max(*v, MIN_CTX);
          print_out(fmt::format("  ctx = {}\n", s.ctx));
        }
      } else if (word == "quit" || word == "exit" || word == "q") {
        print_out("\n" + dim(fmt::format("再见（本次 {} 轮）", turns)) + "\n");
        return 0;
      } else {
        print_out(fmt::format("  未知命令 /{}（/help 查看可用命令）\n", word));
      }
      continue;
    }

    const std::vector<size_t> ids = encode_for(*g, line);
    if (ids.empty()) {
      print_out("(没有可编码的字符)\n");
      continue;
    }
    chat_turn(*g, s, cache, ids);
    ++turns;
  }
}

}  // namespace q
