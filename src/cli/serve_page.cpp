// The page of serve's GET /: everything inline, nothing fetched but the
// service's own completions.
#include "cli/serve_api.h"

namespace q {

// The script posts the prompt and four settings to /v1/completions with stream set, shows the
// prompt greyed before the generated text, and reads the event stream by cutting at blank lines,
// skipping events not starting with "data: ", and appending each chunk's choices[0].text.
// max_tokens is always sent, 60 by default, so the server's default of 40 never applies here. A
// refused request shows the error body's message or the HTTP status; Stop aborts the fetch, and
// that abort is not shown as an error.
std::string_view serve_page() {
  return R"PAGE(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorridge serve</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 46rem; margin: 2rem auto; padding: 0 1rem; color: #222; }
h1 { font-size: 1.3rem; }
.note { color: #666; font-size: 0.9rem; }
textarea { width: 100%; min-height: 5rem; font: inherit; box-sizing: border-box; }
.settings { display: flex; flex-wrap: wrap; gap: 0.8rem; margin: 0.6rem 0; }
.settings label { display: flex; flex-direction: column; font-size: 0.85rem; }
.settings input { width: 6rem; }
#output { white-space: pre-wrap; border: 1px solid #ccc; border-radius: 4px; padding: 0.8rem; min-height: 4rem; }
#output .prompt { color: #888; }
#status { color: #a33; font-size: 0.9rem; min-height: 1.2rem; }
</style>
</head>
<body>
<h1>Quorridge · 续写</h1>
<p class="note">字符级续写模型：它接着你的文字往下写，不是指令问答。</p>
<textarea id="prompt" placeholder="输入开头的文字"></textarea>
<div class="settings">
<label>temperature <input id="temperature" type="number" value="0.8" min="0" step="0.1"></label>
<label>top-k <input id="top_k" type="number" value="20" min="0" step="1"></label>
<label>top-p <input id="top_p" type="number" value="1" min="0.01" max="1" step="0.05"></label>
<label>tokens <input id="max_tokens" type="number" value="60" min="0" step="1"></label>
</div>
<button id="go">生成</button> <button id="halt" disabled>停止</button>
<p id="status"></p>
<div id="output"></div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let controller = null;
function num(id) { return Number($(id).value); }
async function generate() {
  const out = $("output");
  out.textContent = "";
  const shown = document.createElement("span");
  shown.className = "prompt";
  shown.textContent = $("prompt").value;
  const text = document.createElement("span");
  text.id = "generated";
  out.append(shown, text);
  $("status").textContent = "";
  $("go").disabled = true;
  $("halt").disabled = false;
  controller = new AbortController();
  try {
    const res = await fetch("/v1/completions", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ prompt: $("prompt").value, stream: true, temperature: num("temperature"),
                             top_k: num("top_k"), top_p: num("top_p"), max_tokens: num("max_tokens") }),
      signal: controller.signal,
    });
    if (!res.ok) {
      const body = await res.json().catch(() => null);
      $("status").textContent = body && body.error ? body.error.message : ("HTTP " + res.status);
      return;
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = pending.indexOf("\n\n")) >= 0) {
        const event = pending.slice(0, cut);
        pending = pending.slice(cut + 2);
        if (!event.startsWith("data: ")) continue;
        const data = event.slice(6);
        if (data === "[DONE]") { $("status").textContent = ""; break; }
        const chunk = JSON.parse(data);
        text.textContent += chunk.choices[0].text;
      }
    }
    out.dataset.done = "1";
  } catch (e) {
    if (e.name !== "AbortError") $("status").textContent = String(e);
  } finally {
    $("go").disabled = false;
    $("halt").disabled = true;
    out.dataset.done = "1";
  }
}
$("go").addEventListener("click", generate);
$("halt").addEventListener("click", () => controller && controller.abort());
</script>
</body>
</html>
)PAGE";
}

}  // namespace q
