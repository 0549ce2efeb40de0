#!/usr/bin/python3
# Command entry: the help screen, the version forms, option screening and
# unknown commands, checked on standard output, standard error and exit status.
import unittest

from harness import Workdir, make_env, run

VERSION_LINE = "quorridge 1.0.0\n"

COMMAND_ROWS = [
    ("quorridge", "进入交互菜单"),
    ("quorridge evolve", "架构进化（不训练权重，改结构）"),
    ("quorridge train", "训练 / 继续训练 / 用进化架构训练"),
    ("quorridge chat", "交互对话（多轮记忆 + 流式输出）"),
    ("quorridge sample", "从检查点一次性生成"),
    ("quorridge models", "列出已保存的模型（最新的在最上面）"),
    ("quorridge datasets", "列出 data/ 下的数据集"),
    ("quorridge inspect", "查看基因组 / 检查点内容"),
    ("quorridge gpu", "显示 CUDA 设备"),
    ("quorridge demo", "内置快速演示"),
    ("quorridge thanks", "显示赞赏二维码；--open 用系统看图器打开原图"),
    ("quorridge version", "显示版本"),
]

TRAIN_ROWS = [
    ("--model FILE", "继续训练该检查点（沿用架构与词表）"),
    ("--genome FILE", "用该 genome 的架构从头训练"),
    ("--data NAME", "data/ 下的数据集（省略则用第一个；quorridge datasets 可查看）"),
    ("--steps N", "优化步数（默认 300；给了 --epochs 时忽略）"),
    ("--epochs N", "跑 N 遍整个训练池（0=关闭，按 --steps 计）"),
    ("--batch N", "每步样本数（默认 16；实测 batch 4 的每样本成本是它的 3 倍）"),
    ("--lr F", "学习率（默认 0.06；继续训练时 0.02）"),
    ("--seq N", "序列长度（默认 32）"),
    ("--d-model/--layers/--heads", "新建种子架构的形状"),
    ("--eval-every N", "每 N 步验证（默认 10）"),
    ("--save-every N", "周期性存档间隔（默认 0=仅存最优）"),
    ("--patience N", "连续 N 次验证无改进则早停（0=关闭）"),
    ("--min-delta F", "算作改进的最小验证损失下降（默认 1e-4）"),
    ("--samples N", "训练样本数上限；0（默认）= 用整个语料，超出内存预算时整文件均匀抽样"),
    ("--keep N", "每个数据集+架构保留的检查点数（默认 1，0=全留）"),
    ("--seed N", "初始化种子（默认固定值：与步数/批大小/学习率无关，便于横向对比）"),
    ("--out FILE", "最优检查点路径（默认按下面的规范命名写入 models/）"),
    ("--no-gpu / --gpu-only", "强制 CPU / 禁止回退，失败即报错"),
]

EVOLVE_ROWS = [
    ("--pop --gens --elite", "种群大小 / 代数 / 精英数（pop 至少 1，gens 至少 1，elite 必须小于 pop）"),
    ("--steps N", "每个个体训练步数"),
    ("--d-model N", "种子架构宽度（必须能被 --seed-heads 整除）"),
    ("--seed-layers/--seed-heads", "种子架构的层数与头数（默认 2 / 4）"),
    ("--lambda F", "复杂度惩罚系数（默认 0.02）"),
    ("--seed N", "随机种子（决定初始化与采样）"),
    ("--pool-train/--pool-val N", "适应度池 / 验证池的记录数（默认 400 / 40）；验证池越大，冠军排名越不像噪声"),
    ("--out FILE", "冠军模型路径（默认按命名规范写入 models/）"),
    ("--no-gpu / --gpu-only", "同上"),
]

CHAT_ROWS = [
    ("--model FILE", "检查点路径"),
    ("--prompt TEXT", "初始文本（sample）"),
    ("--tokens N", "最多生成多少 token"),
    ("--temp F", "采样温度，0=贪心（默认 0.8）"),
    ("--top-k N", "top-k 截断（默认 20；0 等同于 1，也就是只留最大项）"),
    ("--ctx N", "上下文位置上限（chat，默认 256）"),
]

# Commands and options added beyond the sections above, in the order of
# extension_rows(); the section "扩展" is drawn only when there are some.
EXTENSION_ROWS = [
    ("--resume FILE", "（evolve）从日志（models/journals/）接着跑停下的搜索；设置取自日志，只可再给 --out、--log 与 --mpi"),
    ("--top-p F", "（chat / sample）核采样：只在累计概率达到 F 的最可能字符里抽（默认 1=关闭）"),
    ("--seed N", "（chat / sample）采样种子：同一模型、提示与种子生成同样的文字（默认不设，每次不同）"),
    ("--repeat-penalty F", "（chat / sample）压低最近 64 个字符的再次出现（默认 1=关闭；常用 1.1）"),
    ("--ctx N", "（chat / sample）不给时上下文上限是检查点训练时的窗口（inspect 的“窗口”）；sample 生成更长时丢弃最旧的位置"),
    ("--data NAME", "（train --model）省略时沿用检查点训练时的语料；语料过半字符不在检查点词表里时不续训"),
    ("/topp /seed /regen", "（chat）/topp F 核采样、/seed N 重设种子、/penalty F 重复惩罚、/regen 重新生成上一条回复、/save FILE 把对话存成文本"),
    ("--keep-spaces", "（train / evolve）把空格（U+0020）保留为一个字符（新词表；默认去掉所有空白）"),
    ("--log FILE", "（train / evolve）把进度、验证、每个个体与每代汇总逐行追加为 JSON Lines 指标记录（默认关闭）"),
    ("--sample-every N", "（train）每 N 次验证打印一段贪心续写（提示取验证集第一个窗口的开头）"),
    ("plot FILE", "（新命令）在终端画出指标记录的损失 / 适应度曲线；--svg OUT 另存为 SVG"),
    ("--mpi", "（evolve）在 mpirun 启动的多个进程间分配个体评分：0 号进程负责搜索与文件，结果与单进程相同"),
    ("--mpi-timeout S", "（evolve --mpi）等待其他进程回复的最短秒数（默认 300）；超时或已退出的进程不再使用"),
    ("--budget T", "（evolve）按算力预算搜索，如 10m 或 5000steps：候选像 train --recipe fast 那样训练、同等算力逐轮淘汰，"
                   "最后与默认架构在 3 个种子上对比并给出结论"),
    ("--optim NAME", "（train）优化器：sgd（默认）或 adamw（默认学习率 0.003；CPU 与 GPU 都可训练，动量存在检查点旁的 .moments 文件，续训时接上）"),
    ("--time T", "（train）按时间训练，如 90s、5m、1h：先实测几步再规划步数、warmup、衰减与验证，到时停止并保存最优权重"),
    ("--eval-windows N", "（train）定期验证只用固定抽取的 N 个验证窗口（默认全部）；结束时用全部窗口确认最优权重"),
    ("--recipe fast", "（train）实测学得最快的设置：--optim adamw --lr 0.003 --d-model 64 --layers 2 --heads 4 --batch 16 --seq 32；同时给出的选项优先；"
                      "配合 --time 且未给 --d-model、--layers 时，模型随预算变大"),
    ("serve", "（新命令）本地 HTTP 服务：补全与对话补全 API（含流式）、/v1/models、/health 和网页 /；--model FILE 选模型（默认同 chat）"),
    ("--port N", "（serve）监听端口（默认 8080；0=由系统挑一个空闲端口）"),
    ("--host ADDR", "（serve）监听地址（默认 127.0.0.1，只有本机能连）"),
    ("--force", "（plot --svg）替换已有的 SVG 文件（默认不覆盖已有文件）"),
]


def heading(title_cols, title, avail=78):
    return "\n── " + title + " " + "─" * max(4, avail - (title_cols + 4)) + "\n"


def expected_help(avail=78):
    """The uncoloured help screen; avail is the heading width (78 at 80 columns)."""
    # the box is as wide as the subtitle (41 columns) plus 2 needs, at least
    o = max(avail - 4, 43)
    box = ("╔" + "═" * (o + 2) + "╗\n"
           "║   Quorridge v1.0.0" + " " * (o - 18) + " ║\n"
           "║   递归自我进化的 Transform 架构 · Tarn 谱系" + " " * (o - 43) + " ║\n"
           "╚" + "═" * (o + 2) + "╝\n")
    out = box
    out += heading(4, "命令", avail)
    out += "".join(f"  {c:<22}  {d}\n" for c, d in COMMAND_ROWS)
    out += heading(4, "训练", avail)
    out += "".join(f"  {c:<18}  {d}\n" for c, d in TRAIN_ROWS)
    out += "\n  训练中： S 立即存档一份当前权重，Q 停止训练并同样存档（都不覆盖最优检查点）。\n"
    out += heading(4, "进化", avail)
    out += "".join(f"  {c:<18}  {d}\n" for c, d in EVOLVE_ROWS)
    out += ("\n  进化中： S 立即把当前冠军（架构 + 权重 + 词表）存成 manual，Q 保存并停止；\n"
            "           两者都在每代结束时响应，停止时照常写出冠军与最优 genome。\n")
    out += heading(11, "对话 / 采样", avail)
    out += "".join(f"  {c:<18}  {d}\n" for c, d in CHAT_ROWS)
    out += "\n  chat 命令： /help /clear /info /temp F /topk N /tokens N /ctx N /quit\n"
    out += heading(4, "输出", avail)
    out += ("  所有产物都写在 models/ 下（目录不存在会自动创建），文件名自带类别、数据集、架构和时间戳：\n"
            "    quorridge-<类别>-<数据集>-<架构>[-stepN]-<YYYYMMDD-HHMMSS>.json\n"
            "    类别： trained  从零训练\n"
            "          finetuned  续训已有检查点\n"
            "          manual  训练中按 S / Q 存档\n"
            "          snapshot  --save-every 周期存档\n"
            "          champion  进化冠军（含权重）\n"
            "          genome  冠军架构（纯 genome，体积很小）\n"
            "\n"
            "  trained 与 finetuned 每个数据集+架构只留验证损失最优的那个（--keep 可改，0=全留）；\n"
            "  手动存档、周期存档、冠军与 genome 都按原样保留，不会被清理。\n"
            "\n"
            "  时间戳在最末位，所以按名字排序即按时间排序：quorridge models 列出全部，\n"
            "  chat / sample / inspect 不指定 --model 时自动载入最新的一个。\n"
            "\n"
            "  检查点内含架构 + 权重 + 词表，因此采样 / 对话无需再指定 --data。\n"
            "\n"
            "  环境变量： NO_COLOR=1 可关闭ansi色，QUORRIDGE_ASCII=1 改用 ASCII 进度条，QUORRIDGE_FORCE_TTY=1 强制实时进度条。\n")
    if EXTENSION_ROWS:
        out += heading(4, "扩展", avail)
        out += "".join(f"  {c:<18}  {d}\n" for c, d in EXTENSION_ROWS)
    out += "\n"
    return out


def unknown_option(name, close=None):
    hint = f"（是不是 --{close}？）" if close else ""
    return f"错误 未知参数 --{name}{hint}；quorridge --help 可查看全部参数\n"


def switch_with_value(name):
    return f"错误 --{name} 是开关，不接受取值（写成 --{name}）\n"


class HelpAndVersion(unittest.TestCase):
    def test_help_screen_at_width_80(self):
        want = expected_help()
        self.assertEqual(want.splitlines()[0], "╔" + "═" * 76 + "╗")  # the box is 78 columns
        for args in (["help"], ["-h"], ["--help"],
                     # the help scan looks at every argument, option values included
                     ["train", "--steps", "5", "-h"], ["sample", "--prompt", "--help"],
                     ["foo", "--bogus", "-h"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.stdout, r.stderr, r.status), (want, "", 0))

    def test_width_settings_shape_the_screen(self):
        cases = [
            ({"QUORRIDGE_WIDTH": "30"}, 44),
            ({"QUORRIDGE_WIDTH": "+60"}, 58),
            ({"QUORRIDGE_WIDTH": "abc", "COLUMNS": "60"}, 58),
            ({"COLUMNS": "500"}, 78),
            ({"QUORRIDGE_WIDTH": "5"}, 44),
        ]
        for env, avail in cases:
            with self.subTest(env=env):
                r = run(["help"], env=make_env(**env))
                self.assertEqual((r.stdout, r.status), (expected_help(avail), 0))

    def test_version_forms(self):
        for word in ("version", "--version", "-V"):
            with self.subTest(word=word):
                r = run([word])
                self.assertEqual((r.stdout, r.stderr, r.status), (VERSION_LINE, "", 0))
        # After another command word, --version is just an unknown option.
        r = run(["train", "--version"])
        self.assertEqual((r.stdout, r.stderr, r.status), ("", unknown_option("version"), 1))


class Screening(unittest.TestCase):
    def check(self, args, stderr, status=1, stdout=""):
        r = run(args)
        self.assertEqual((r.stdout, r.stderr, r.status), (stdout, stderr, status), args)

    def test_entry_screening_errors(self):
        cases = [
            # a close option is named
            (["train", "--stpes"], unknown_option("stpes", "steps")),
            (["train", "--stpes=3"], unknown_option("stpes", "steps")),
            (["sample", "--topk", "3"], unknown_option("topk", "top-k")),
            (["train", "--cpu=1"], switch_with_value("cpu")),
            (["models", "--score=yes"], switch_with_value("score")),
            (["thanks", "--open="], switch_with_value("open")),
            (["gpu", "--selftest=no"], switch_with_value("selftest")),
            # every option is screened before any switch
            (["train", "--cpu=1", "--bogus"], unknown_option("bogus")),
            # commands without options accept none
            (["datasets", "--dir", "x"], unknown_option("dir")),
            (["data", "--x"], unknown_option("x")),
            (["demo", "--steps", "3"], unknown_option("steps")),
            (["version", "--x"], unknown_option("x")),
            (["menu", "--x"], unknown_option("x")),
            # a lone "--" is an option with an empty name
            (["train", "--"], unknown_option("")),
            # options are screened before the command word is looked up
            (["foo", "--x"], unknown_option("x")),
            # an accepted option of another command
            (["chat", "--prompt", "hi"], unknown_option("prompt")),
            (["模型", "--keep", "1"], unknown_option("keep")),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                self.check(args, stderr)

    def test_handler_value_screening_errors(self):
        follow = "train: --data 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 --data=值\n"
        cases = [
            (["train", "--steps"], "train: --steps 缺少取值\n"),
            (["train", "--data", "--steps", "5"], follow),
            (["train", "--steps=abc"], "train: --steps 需要一个非负整数，收到 'abc'\n"),
            (["train", "--steps=-5"], "train: --steps 需要一个非负整数，收到 '-5'\n"),
            (["train", "--steps="], "train: --steps 需要一个非负整数，收到 ''\n"),
            (["train", "--lr", "fast"], "train: --lr 需要一个小数，收到 'fast'\n"),
            (["sample", "--temp", "x"], "sample: --temp 需要一个小数，收到 'x'\n"),
            (["chat", "--ctx"], "chat: --ctx 缺少取值\n"),
            (["evolve", "--pop", "-1"], "evolve: --pop 需要一个非负整数，收到 '-1'\n"),
            (["models", "--dir"], "models: --dir 缺少取值\n"),
            (["list", "--dir", "--score"],
             "models: --dir 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 --dir=值\n"),
            (["inspect", "--model"], "inspect: --model 缺少取值\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                self.check(args, stderr)

    def test_accepted_values_pass_screening(self):
        # These get past every check of the entry and of the handler's value
        # screening; what the command then does is its own business.
        for args in (["train", "--data=--x"], ["train", "--steps=+5"], ["train", "--steps", "5", "positional"],
                     ["train", "--data", "-x", "--cpu"], ["sample", "--temp=1e-4", "--prompt="]):
            with self.subTest(args=args):
                r = run(args)
                for screening_message in ("未知参数", "是开关", "缺少取值", "需要一个非负整数", "需要一个小数"):
                    self.assertNotIn(screening_message, r.stderr)

    def test_unknown_command_prints_error_then_help(self):
        # A word close to a command names it; the help screen follows either way.
        for word, hint in (("foo", ""), ("Train", "（是不是 train？）"), ("evolve2", "（是不是 evolve？）"), ("-x", ""),
                           ("trian", "（是不是 train？）"), ("smaple", "（是不是 sample？）")):
            with self.subTest(word=word):
                self.check([word, "positional"], f"错误 未知命令: {word}{hint}\n", stdout=expected_help())

    def test_menu_words_reach_the_same_handler(self):
        with Workdir() as w:
            results = [w.run(args) for args in ([], ["menu"], ["ui"])]
        first = results[0]
        for r in results[1:]:
            self.assertEqual((r.stdout, r.stderr, r.status), (first.stdout, first.stderr, first.status))


if __name__ == "__main__":
    unittest.main()
