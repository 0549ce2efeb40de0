// The sample and chat commands: a saved checkpoint turned into text, one
// character at a time, through the key/value cache on the CPU.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/generation.h"
#include "cli/handlers.h"
#include "core/version.h"
#include "core/text.h"
#include "core/char_class.h"
#include "data/vocab.h"
#include "engine/decode.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "cli/models_table.h"
#include "store/checkpoint.h"
#include "store/default_model.h"
#include "ui/input.h"
#include "ui/screen.h"

namespace q {
namespace {

// --ctx and /ctx never set a context limit below this many positions.
constexpr uint64_t MIN_CTX = 32;

// The context limit: --ctx when given (at least MIN_CTX), else the window
// the model was trained on. Positions further apart than that never met in
// training, so generation keeps within it unless told otherwise.
uint64_t context_limit(CommandArgs args, const Checkpoint& ck) {
  if (option_value(args, "--ctx")) return std::max(option_usize_or(args, "--ctx", UNRECORDED_WINDOW_CTX), MIN_CTX);
  return trained_window(ck).value_or(UNRECORDED_WINDOW_CTX);
}

// Text as the stream writes it: one code point at a time, each wrapped to
// the terminal.
std::string streamed(TerminalStream& stream, std::string_view text) {
  std::string out;
  for (char32_t c : utf8_decode(text)) {
    std::string ch;
    utf8_append(ch, c);
    out += stream.put(ch);
  }
  return out;
}

const char* const DEVICE_NOTE = "（生成在主机上：这个规模的模型，一次 GPU 内核启动比一次乘加还贵）";

// The distinct characters of text that the model cannot read (not in its
// vocabulary, or past the ids its weights cover), in order of first use.
std::vector<char32_t> unknown_characters(const Generator& g, std::string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : utf8_decode(text)) {
    const size_t id = g.vocab.id_of(c);
    const bool known = id != UNK_ID && id < g.vocab_size();
    if (!known && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// The note naming those characters; empty when there are none.
std::string unknown_note(const std::vector<char32_t>& chars) {
  if (chars.empty()) return {};
  std::string list;
  for (char32_t c : chars) {
    if (!list.empty()) list += ' ';
    if (c < 0x20 || c == 0x7F)
      list += fmt::format("U+{:04X}", static_cast<uint32_t>(c));
    else
      list += terminal_text(utf8_encode({c}));
  }
  return fmt::format("{} 模型词表里没有这 {} 个字符，按未知字符输入：{}\n", yellow("注意"), chars.size(), list);
}

// The sampling controls of the command line; a bad --seed was refused by the
// screening, so an absent one is the only none.
void read_sampling_options(CommandArgs args, Sampling& s) {
  s.top_p = option_f32_or(args, "--top-p", 1.0f);
  s.repeat_penalty = option_f32_or(args, "--repeat-penalty", 1.0f);
  if (auto v = option_value(args, "--seed")) s.reseed(parse_u64(*v));
}

// The ranges of the sampling controls: a finite temperature of at least 0,
// top-p in (0, 1], a repeat penalty above 0. Prints "{word}: {message}" and returns false when one is outside.
bool temp_ok(float t) { return t >= 0.0f && std::isfinite(t); }

bool sampling_ranges_ok(std::string_view word, const Sampling& s) {
  std::string message;
  if (!temp_ok(s.temp))
    message = fmt::format("--temp 需要一个不小于 0 的有限小数，收到 '{}'", f32_display(s.temp));
  else if (!(s.top_p > 0.0f && s.top_p <= 1.0f))
    message = fmt::format("--top-p 需要 0 到 1 之间（不含 0）的小数，收到 '{}'", f32_display(s.top_p));
  else if (!(s.repeat_penalty > 0.0f && std::isfinite(s.repeat_penalty)))
    message = fmt::format("--repeat-penalty 需要一个大于 0 的小数，收到 '{}'", f32_display(s.repeat_penalty));
  if (message.empty()) return true;
  print_err(fmt::format("{}: {}\n", word, message));
  return false;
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
  Sampling sampling;
  sampling.temp = option_f32_or(args, "--temp", 0.8f);
  sampling.top_k = option_usize_or(args, "--top-k", 20);
  read_sampling_options(args, sampling);
  if (!sampling_ranges_ok("sample", sampling)) return 1;
  std::optional<Generator> g = load_generator(args);
  if (!g) return 1;
  const Model& m = g->model();
  const Checkpoint& ck = g->loaded.checkpoint;
  // Positions kept while generating: past the limit the oldest are dropped,
  // so a long run costs the same per character throughout.
  const uint64_t ctx = context_limit(args, ck);

  print_out(fmt::format("loaded {}\n", terminal_text(g->path)));
  print_out(fmt::format("  genome: {}\n", display(ck.genome.root)));
  print_out(fit_terminal(fmt::format("  d_model={} vocab={} params≈{} dataset={} trained_val_loss={}", m.d_model,
                                     m.vocab_size, param_count(m), terminal_text(ck.dataset),
                                     f32_option_debug(ck.val_loss)),
                         4) +
            "\n");
  print_out(fit_terminal("  生成设备: " + yellow("CPU") + DEVICE_NOTE, 4) + "\n");
  print_out(g->choice_lines);

  std::vector<size_t> input;
  if (prompt.empty())
    input.push_back(empty_prompt_id(m));
  else
    input = encode_for(*g, prompt);
  if (const std::string note = unknown_note(unknown_characters(*g, prompt)); !note.empty()) {
    flush_out();
    print_err(note);
  }
  if (input.empty()) {
    flush_out();
    print_err("prompt has no in-vocabulary characters for this model\n");
    return 1;
  }

  // The result block is written as the text is generated: the heading and
  // the prompt first, then each character as soon as it is sampled.
  section_heading("生成结果");
  const std::string input_text = terminal_text(decode_ids(g->vocab, input), true);
  print_out(fit_terminal("  " + cyan("输入") + " " + input_text, 7) + "\n");
  // The output line keeps within a terminal, wrapping under its start.
  TerminalStream stream(7, 7);
  print_out("  " + green("输出") + " " + streamed(stream, input_text) + (use_color() ? "\x1b[1m" : ""));
  flush_out();
  InterruptCatch interrupt;
  generate_ids(m, sampling, input, tokens, ctx, [&](size_t id) {
    if (id < g->vocab.size()) {
      std::string ch;
      utf8_append(ch, g->vocab.decode(id));
      print_out(streamed(stream, terminal_text(ch, true)));
      flush_out();
    }
    return !interrupt.requested();
  });
  print_out(std::string(use_color() ? "\x1b[0m" : "") + "\n");
  print_out("\n  " + dim("提示：" + cyan("quorridge chat --model " + terminal_text(g->path)) + " 可继续交互生成（多轮记忆）") + "\n");
  return 0;
}

namespace {

struct ChatSettings {
  Sampling sampling;
  uint64_t tokens = 60;
  uint64_t ctx = UNRECORDED_WINDOW_CTX;
  // The limit is the trained window (no --ctx or /ctx): the context then
  // slides position by position, within a turn too, so that no character is
  // generated over a longer distance than the model was trained on.
  bool window = false;
};

const char* const CHAT_HELP =
    "  /clear          清空对话上下文（重新开始）\n"
    "  /info           显示模型与参数\n"
    "  /temp <f>       采样温度（0=贪心，越大越随机）\n"
    "  /topk <n>       top-k 截断\n"
    "  /tokens <n>     每次最多生成多少 token\n"
    "  /ctx <n>        上下文位置上限（超出自动裁剪）\n"
    "  /quit           退出\n";
// The commands beyond those above, on one line after them.
const char* const CHAT_HELP_MORE = "  /topp /seed /penalty /regen /save  核采样、种子、重复惩罚、重新生成、存对话";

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

// The sampling controls that differ from their neutral values, as
// "  |  top-p 0.9  |  ..." for the header (empty when none differ).
std::string extra_controls(const Sampling& s, std::string_view sep, std::string_view eq) {
  std::string out;
  if (s.top_p < 1.0f) out += fmt::format("{}top-p{}{}", sep, eq, f32_display(s.top_p));
  if (s.repeat_penalty != 1.0f) out += fmt::format("{}repeat-penalty{}{}", sep, eq, f32_display(s.repeat_penalty));
  if (s.seed) out += fmt::format("{}seed{}{}", sep, eq, *s.seed);
  return out;
}

void print_chat_header(const Generator& g, const ChatSettings& s) {
  const Model& m = g.model();
  const Checkpoint& ck = g.loaded.checkpoint;
  banner_box(fmt::format("Quorridge v{} · 交互生成", kVersion), "多轮上下文 · 增量解码 · 逐字流式输出");
  const std::string loss = ck.val_loss ? fmt::format("{:.4f}", *ck.val_loss) : "—";
  print_out(kv_line("检查点", terminal_text(g.path)) + "\n");
  print_out(kv_line("架构", display(ck.genome.root)) + "\n");
  print_out(fit_terminal(kv_line("模型", fmt::format("params≈{}  |  词表 {}  |  数据集 {}  |  val_loss {}",
                                                     param_count(m), m.vocab_size, terminal_text(ck.dataset), loss)),
                         13) +
            "\n");
  print_out(fit_terminal(kv_line("采样", fmt::format("temp {}  |  top-k {}  |  最多 {} token  |  上下文上限 {}{}{}",
                                                     f32_display(s.sampling.temp), s.sampling.top_k, s.tokens, s.ctx,
                                                     s.window ? "（训练窗口）" : "",
                                                     extra_controls(s.sampling, "  |  ", " "))),
                         13) +
            "\n");
  print_out(fit_terminal(kv_line("生成设备", yellow("CPU") + DEVICE_NOTE), 13) + "\n");
  print_out(g.choice_lines);
  print_out("\n  " + dim("用法：") + " 输入文本回车续写\u3000" + cyan("/help") + " 查看命令\u3000" + cyan("/quit") +
            " 退出\n");
  print_out(fit_terminal("  " + dim("注意：这是字符级续写模型，它接着你的文字往下写，不是指令问答"), 8) + "\n");
}

// What was said, for /save: each user line and the reply it got.
struct Exchange {
  std::string line;
  std::string reply;
};

// The state of a chat: the cache, the turns, the transcript, and what /regen
// needs to take the last reply back (the cache and the penalty window as they
// were before that turn, and the turn's ids).
struct ChatState {
  KvCache cache;
  uint64_t turns = 0;
  std::vector<Exchange> transcript;
  std::optional<KvCache> before_last;
  std::vector<size_t> recent_before_last;
  std::vector<size_t> last_ids;
};

// One turn: the line's ids join the context (trimmed first when the turn could
// overflow the limit), then up to s.tokens characters are sampled and streamed.
// A line longer than the limit is fed as sample feeds its prompt, the oldest
// positions giving way one by one, so the cost stays linear in its length.
// Ctrl-C, while the line is fed or the reply generated, ends this turn only.
// Returns the reply's text.
std::string chat_turn(const Generator& g, ChatSettings& s, KvCache& cache, const std::vector<size_t>& ids) {
  // Caught from before the reply's label appears to the end of the turn.
  InterruptCatch interrupt;
  const Model& m = g.model();
  const size_t c = kv_cache_length(cache);
  const uint64_t need = saturating_add(ids.size(), s.tokens);
  if (!s.window && saturating_add(c, need) > s.ctx) {
    trim_kv_cache(cache, s.ctx > need ? s.ctx - need : 0);
    const size_t now = kv_cache_length(cache);
    if (now != c) print_out(fmt::format("(上下文 {} → {} 位置，超出上限 {} 已裁剪最旧部分)\n", c, now, s.ctx));
  }
  print_out(green("模型 ›") + " ");
  flush_out();
  // The reply keeps within a terminal, wrapping under its start.
  TerminalStream stream(7, 7);
  bool stopped = false;
  Tensor row;
  for (size_t id : ids) {
    if (interrupt.requested()) {
      stopped = true;
      break;
    }
    keep_room_for_one(cache, s.ctx);
    row = forward_cached(m, id, cache);
    s.sampling.note(id);
  }
  // A monotonic clock with nanosecond ticks: replies shorter than a
  // millisecond are timed as they are rather than as a whole millisecond.
  const MonoTime start = monotonic_now();
  uint64_t count = 0;
  std::string reply;
  for (uint64_t i = 0; i < s.tokens && !stopped; ++i) {
    if (interrupt.requested()) {
      stopped = true;
      break;
    }
    const std::optional<size_t> id = s.sampling.next(row);
    if (!id) break;
    if (*id < g.vocab.size()) {
      std::string ch;
      utf8_append(ch, g.vocab.decode(*id));
      print_out(streamed(stream, terminal_text(ch, true)));
      flush_out();
      if (*id != STOP_ID) reply += ch;
    }
    ++count;
    if (*id == STOP_ID) break;
    s.sampling.note(*id);
    if (s.window) keep_room_for_one(cache, s.ctx);
    row = forward_cached(m, *id, cache);
  }
  const double elapsed = std::max(seconds_since(start), 1e-6);
  if (stopped) print_out("\n  " + yellow("(已中断)"));
  print_out("\n  " +
            dim(fmt::format("{} tok · {:.1f} tok/s · 上下文 {} 位置", count, static_cast<double>(count) / elapsed,
                            kv_cache_length(cache))) +
            "\n");
  return reply;
}

// Runs a turn for ids, keeping what /regen needs to take it back.
void chat_exchange(const Generator& g, ChatSettings& s, ChatState& st, const std::vector<size_t>& ids) {
  st.before_last = st.cache;
  st.recent_before_last = s.sampling.recent;
  st.last_ids = ids;
  st.transcript.back().reply = chat_turn(g, s, st.cache, ids);
}

// The transcript as plain text: "你 › " and "模型 › " lines, a blank line
// after each exchange.
std::string transcript_text(const std::vector<Exchange>& transcript) {
  std::string out;
  for (const Exchange& e : transcript) out += fmt::format("你 › {}\n模型 › {}\n\n", e.line, e.reply);
  return out;
}

// /save FILE: writes the transcript; an existing file is left alone.
void save_transcript(const std::vector<Exchange>& transcript, const std::optional<std::string>& file) {
  if (!file) {
    print_out("  用法: /save chat.txt\n");
    return;
  }
  if (file_stat(*file)) {
    print_out(fmt::format("  {} 已存在，未覆盖；换一个文件名\n", terminal_text(*file)));
    return;
  }
  if (auto written = write_file_atomic(*file, transcript_text(transcript), Folders::Existing); !written) {
    print_out(fmt::format("  保存失败：{}\n", terminal_text(written.error())));
    return;
  }
  print_out(fmt::format("  已保存 {} 轮对话到 {}\n", transcript.size(), terminal_text(*file)));
}

}  // namespace

int chat_command(CommandArgs args) {
  if (!screen_option_values_or_report("chat", args)) return 1;
  ChatSettings s;
  s.sampling.temp = option_f32_or(args, "--temp", 0.8f);
  s.sampling.top_k = option_usize_or(args, "--top-k", 20);
  read_sampling_options(args, s.sampling);
  if (!sampling_ranges_ok("chat", s.sampling)) return 1;
  s.tokens = option_usize_or(args, "--tokens", 60);
  std::optional<Generator> g = load_generator(args);
  if (!g) return 1;
  s.ctx = context_limit(args, g->loaded.checkpoint);
  s.window = !option_value(args, "--ctx");
  print_chat_header(*g, s);

  ChatState st;
  st.cache = new_kv_cache(g->model());
  PromptInput input;
  auto goodbye = [&] {
    print_out("\n" + dim(fmt::format("再见（本次 {} 轮）", st.turns)) + "\n");
    return 0;
  };
  while (true) {
    print_out("\n");
    const std::optional<std::string> raw = input.read(cyan("你 ›") + " ");
    // End of input ends the chat as /quit does.
    if (!raw) return goodbye();
    const std::string_view line = trim_white_space(*raw);
    if (line.empty()) continue;
    input.remember(line);

    if (line.front() == '/') {
      const std::vector<std::string> words = words_of(line.substr(1));
      const std::string word = words.empty() ? std::string() : words[0];
      const std::optional<std::string> arg = words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
      Sampling& sp = s.sampling;
      if (word == "help" || word == "h") {
        print_out(CHAT_HELP + fit_terminal(CHAT_HELP_MORE, 37) + "\n");
      } else if (word == "clear") {
        clear_kv_cache(st.cache);
        st.turns = 0;
        st.before_last.reset();
        sp.recent.clear();
        print_out("(上下文已清空)\n");
      } else if (word == "info") {
        print_out(fmt::format("  temp={} top-k={} tokens={} ctx={}{} 当前上下文={} 位置\u3000生成设备=CPU\n",
                              f32_display(sp.temp), sp.top_k, s.tokens, s.ctx, extra_controls(sp, " ", "="),
                              kv_cache_length(st.cache)));
      } else if (word == "temp" || word == "topp" || word == "penalty") {
        const std::optional<float> v = arg ? parse_f32(*arg) : std::nullopt;
        // No value reads as NaN, which every range check below refuses.
        const float x = v.value_or(std::numeric_limits<float>::quiet_NaN());
        if (word == "temp" && v && temp_ok(*v)) {
          sp.temp = *v;
          print_out(fmt::format("  temp = {}\n", f32_display(sp.temp)));
        } else if (word == "topp" && x > 0.0f && x <= 1.0f) {
          sp.top_p = x;
          print_out(fmt::format("  top-p = {}\n", f32_display(sp.top_p)));
        } else if (word == "penalty" && x > 0.0f && std::isfinite(x)) {
          sp.repeat_penalty = x;
          print_out(fmt::format("  repeat-penalty = {}\n", f32_display(sp.repeat_penalty)));
        } else {
          print_out(word == "temp" ? "  用法: /temp 0.8\n" : word == "topp" ? "  用法: /topp 0.9（0 到 1 之间）\n"
                                                                             : "  用法: /penalty 1.1（大于 0；1=不惩罚）\n");
        }
      } else if (word == "topk" || word == "tokens" || word == "ctx" || word == "seed") {
        const std::optional<uint64_t> v = arg ? parse_u64(*arg) : std::nullopt;
        if (!v) {
          print_out(word == "topk"     ? "  用法: /topk 20\n"
                    : word == "tokens" ? "  用法: /tokens 60\n"
                    : word == "ctx"    ? "  用法: /ctx 256\n"
                                       : "  用法: /seed 7\n");
        } else if (word == "topk") {
          sp.top_k = *v;
          print_out(fmt::format("  top-k = {}\n", sp.top_k));
        } else if (word == "tokens") {
          s.tokens = *v;
          print_out(fmt::format("  tokens = {}\n", s.tokens));
        } else if (word == "ctx") {
          s.ctx = std::max(*v, MIN_CTX);
          s.window = false;
          print_out(fmt::format("  ctx = {}\n", s.ctx));
        } else {
          sp.reseed(*v);
          print_out(fmt::format("  seed = {}\n", *v));
        }
      } else if (word == "regen") {
        if (!st.before_last) {
          print_out("  (还没有可以重新生成的回复)\n");
        } else {
          // The context goes back to where it was before the last turn, which
          // is then generated again with fresh draws.
          st.cache = *st.before_last;
          sp.recent = st.recent_before_last;
          st.transcript.back().reply = chat_turn(*g, s, st.cache, st.last_ids);
        }
      } else if (word == "save") {
        save_transcript(st.transcript, arg);
      } else if (word == "quit" || word == "exit" || word == "q") {
        return goodbye();
      } else {
        print_out(fmt::format("  未知命令 /{}（/help 查看可用命令）\n", terminal_text(word)));
      }
      continue;
    }

    const std::vector<size_t> ids = encode_for(*g, line);
    print_out(unknown_note(unknown_characters(*g, line)));
    if (ids.empty()) {
      print_out("(没有可编码的字符)\n");
      continue;
    }
    st.transcript.push_back({std::string(line), {}});
    chat_exchange(*g, s, st, ids);
    ++st.turns;
  }
}

}  // namespace q
