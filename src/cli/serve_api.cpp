// The routes of serve. Completions run sample's generation on the request's
// own cache (the weights are shared read-only), so concurrent requests never
// see each other's text and a seeded request gives sample --seed's text.
#include "cli/serve_api.h"

#include <memory>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/text.h"
#include "store/default_model.h"

namespace q {
namespace {

// sample's defaults: the settings a request leaves out.
constexpr float kDefaultTemp = 0.8f;
constexpr uint64_t kDefaultTopK = 20;
// max_tokens when a text completion leaves it out; chat completions use kChatTokens instead.
constexpr uint64_t kCompletionTokens = 40;
// chat's default reply length, for chat completions.
constexpr uint64_t kChatTokens = 60;

// Both texts are sent by /v1/models so a client can read what kind of model it is talking to.
const char* const kModelKind = "character-level continuation model";
const char* const kModelNote =
    "This model continues the text it is given, one character at a time; it does not follow instructions. "
    "A chat request is continued as one text: the messages' contents in order.";

// Hands back the JSON built in out; if the writer reports an error on finishing, an API error body
// with that message is returned in its place.
std::string finished(JsonWriter& w, std::string& out) {
  if (auto r = w.finish(); !r) return api_error_body(500, r.error());
  return std::move(out);
}

HttpResponse json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// param names the request field at fault; an empty param is written as null by api_error_body.
HttpResponse error(int status, std::string_view message, std::string_view param = {}) {
  return json(status, api_error_body(status, message, param));
}

// Splits text into its UTF-8 characters (the chunks of a stream).
template <class F>
bool each_character(std::string_view text, F&& f) {
  // A byte whose top two bits are 10 (0x80 to 0xBF) continues the character before it, so each
  // piece is a lead byte plus its continuation bytes, e.g. "aé" gives "a" then the two bytes of
  // "é". Returns false as soon as f does.
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    if (!f(text.substr(i, n))) return false;
    i += n;
  }
  return true;
}

// Holds back generated text that could be the start of a stop text, and ends
// the text where a stop text first appears (the stop text left out).
class StopFilter {
 public:
  // Keeps a reference to stops, so the list must outlive the filter; run_job's filter refers to
  // its job's request.
  explicit StopFilter(const std::vector<std::string>& stops) : stops_(stops) {}

  // Adds a character; returns the text that can now be released.
  std::string push(std::string_view ch) {
    text_ += ch;
    size_t first = std::string::npos;
    // Searches only from emitted_ and keeps the earliest start over all stop texts; the hold below
    // ensures no stop text can begin inside already released text.
    for (const std::string& s : stops_) first = std::min(first, text_.find(s, emitted_));
    // On a hit everything before the stop text is released, and the stop text and all after it are
    // never released.
    if (first != std::string::npos) {
      hit_ = true;
      return release(first);
    }
    // hold becomes the longest tail of the unreleased text that is a proper prefix of some stop
    // text. Example: stop "END", unreleased "abcEN": k = 2 matches "EN", so "abc" is released and
    // "EN" waits for the next character.
    size_t hold = 0;
    for (const std::string& s : stops_)
      for (size_t k = std::min(s.size() - 1, text_.size() - emitted_); k > hold; --k)
        if (std::string_view(text_).substr(text_.size() - k) == std::string_view(s).substr(0, k)) {
          hold = k;
          break;
        }
    return release(text_.size() - hold);
  }
  // The held text once the generation has ended without a stop text.
  std::string rest() { return hit_ ? std::string() : release(text_.size()); }
  bool hit() const { return hit_; }

 private:
  // Gives out text_[emitted_, end) and moves emitted_ to end; end is never below emitted_.
  std::string release(size_t end) {
    std::string out = text_.substr(emitted_, end - emitted_);
    emitted_ = end;
    return out;
  }
  const std::vector<std::string>& stops_;
  std::string text_;
  size_t emitted_ = 0;
  bool hit_ = false;
};

// Held by a shared pointer so a streamed answer, produced after complete has returned, still owns
// its request and prompt ids.
struct Job {
  CompletionRequest request;
  std::vector<size_t> ids;
  std::string id;
};

// Runs a job's generation; text gets each released piece and returns false to
// end the generation. Returns the finish reason and the number of ids drawn.
std::pair<std::string_view, uint64_t> run_job(ServeState& st, Job& job,
                                              const std::function<bool(std::string_view)>& text) {
  const Generator& g = *st.generator;
  const CompletionRequest& rq = job.request;
  Sampling sampling;
  // Settings a request leaves out take sample's defaults; top_p 1 and repetition penalty 1 are the
  // neutral values.
  sampling.temp = rq.temperature.value_or(kDefaultTemp);
  sampling.top_k = rq.top_k.value_or(kDefaultTopK);
  sampling.top_p = rq.top_p.value_or(1.0f);
  sampling.repeat_penalty = rq.repetition_penalty.value_or(1.0f);
  sampling.reseed(rq.seed);
  const uint64_t tokens = rq.max_tokens.value_or(rq.chat ? kChatTokens : kCompletionTokens);
  StopFilter filter(rq.stop);
  uint64_t drawn = 0;
  bool open = true;
  // Positions kept while generating: sample's default, the trained window.
  const uint64_t context = trained_window(g.loaded.checkpoint).value_or(UNRECORDED_WINDOW_CTX);
  // drawn counts every id, including STOP_ID and ids past the vocabulary; those give no text and
  // the callback returns true for them, leaving the decision to generate_ids.
  const TextEnd end = generate_ids(g.model(), sampling, job.ids, tokens, context, [&](size_t id) {
    ++drawn;
    if (id == STOP_ID || id >= g.vocab.size()) return true;
    std::string ch;
    utf8_append(ch, g.vocab.decode(id));
    const std::string out = filter.push(ch);
    // The consumer refuses text when, for instance, a stream write fails; open then turns false,
    // the generation ends, and the held text is not sent.
    if (!out.empty() && !text(out)) open = false;
    // Returning false ends the generation: after a refused write, at a stop text, or when the
    // service is stopping.
    return open && !filter.hit() && !st.stopping.load();
  });
  if (open) {
    if (const std::string out = filter.rest(); !out.empty()) text(out);
  }
  // The service total counts every drawn id, sent or not.
  st.characters += drawn;
  // "length" only when generate_ids ended at the length limit and no stop text cut the text; every
  // other ending reports "stop".
  return {end == TextEnd::Length && !filter.hit() ? "length" : "stop", drawn};
}

// Counts are ids: prompt ids and drawn ids, with their sum as the total.
void usage(JsonWriter& w, uint64_t prompt, uint64_t completion) {
  w.key("usage").begin_object();
  w.key("prompt_tokens").uint(prompt).key("completion_tokens").uint(completion);
  w.key("total_tokens").uint(prompt + completion).end_object();
}

void head(JsonWriter& w, const ServeState& st, const Job& job, std::string_view object) {
  w.key("id").string(job.id).key("object").string(object).key("created").sint(st.created);
  w.key("model").string(st.model_id);
}

// One server-sent event holding a chunk of a streamed answer.
std::string chunk_event(const ServeState& st, const Job& job, std::string_view text, bool role,
                        std::optional<std::string_view> finish) {
  std::string out = "data: ";
  JsonWriter w(out);
  w.begin_object();
  head(w, st, job, job.request.chat ? "chat.completion.chunk" : "text_completion");
  w.key("choices").begin_array().begin_object().key("index").uint(0);
  if (job.request.chat) {
    w.key("delta").begin_object();
    if (role) w.key("role").string("assistant");
    if (role || !finish) w.key("content").string(text);
    w.end_object();
  } else {
    w.key("text").string(text);
  }
  w.key("logprobs").null();
  if (finish) w.key("finish_reason").string(*finish);
  else w.key("finish_reason").null();
  w.end_object().end_array().end_object();
  if (!w.finish()) return {};
  out += "\n\n";
  return out;
}

HttpResponse complete(ServeState& st, std::string_view body, bool chat) {
  auto read = read_completion_request(body, chat, st.limits);
  if (!read) return error(read.error().status, read.error().message, read.error().param);
  const Generator& g = *st.generator;
  auto job = std::make_shared<Job>();
  job->request = std::move(*read);
  // The id carries the request count as it stands now, after serve_request has raised it for this
  // request.
  job->id = fmt::format("{}-{}", chat ? "chatcmpl" : "cmpl", st.requests.load());
  // Only an empty text prompt gets the model's empty-prompt id; anything else, an empty chat
  // prompt included, is encoded, and a prompt that gives no ids is refused with 400.
  if (job->request.prompt.empty() && !chat)
    job->ids.push_back(empty_prompt_id(g.model()));
  else
    job->ids = encode_for(g, job->request.prompt);
  if (job->ids.empty())
    return error(400, "the prompt has no characters this model can read", chat ? "messages" : "prompt");

  if (job->request.stream) {
    HttpResponse r;
    r.content_type = "text/event-stream";
    // The server calls this later to write the body; st is captured by reference, so the state
    // must outlive the response, while job is kept alive by its shared pointer.
    r.stream = [&st, job](const HttpChunkWriter& write) {
      // A failed write of the opening chat event ends the stream before any generation.
      if (job->request.chat && !write(chunk_event(st, *job, "", true, std::nullopt))) return;
      // Each released piece is split into single UTF-8 characters, one event each; a failed write
      // returns false and ends the generation.
      const auto [finish, drawn] = run_job(st, *job, [&](std::string_view text) {
        return each_character(text, [&](std::string_view ch) {
          return write(chunk_event(st, *job, ch, false, std::nullopt));
        });
      });
      // The closing [DONE] line is sent only if the event with the finish reason was written.
      if (write(chunk_event(st, *job, "", false, finish))) write("data: [DONE]\n\n");
    };
    return r;
  }

  std::string text;
  const auto [finish, drawn] = run_job(st, *job, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  head(w, st, *job, chat ? "chat.completion" : "text_completion");
  w.key("choices").begin_array().begin_object().key("index").uint(0);
  if (chat)
    w.key("message").begin_object().key("role").string("assistant").key("content").string(text).end_object();
  else
    w.key("text").string(text);
  w.key("logprobs").null().key("finish_reason").string(finish).end_object().end_array();
  // prompt_tokens is the number of prompt ids; completion_tokens counts drawn ids, stop and
  // unknown ids included.
  usage(w, job->ids.size(), drawn);
  w.end_object();
  return json(200, finished(w, out));
}

// A list holding the one loaded model, with its kind, note, training corpus, sizes and recorded
// validation loss.
HttpResponse models(const ServeState& st) {
  const Generator& g = *st.generator;
  const Checkpoint& ck = g.loaded.checkpoint;
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("object").string("list").key("data").begin_array().begin_object();
  w.key("id").string(st.model_id).key("object").string("model").key("created").sint(st.created);
  w.key("owned_by").string("quorridge");
  w.key("kind").string(kModelKind).key("note").string(kModelNote);
  w.key("corpus").string(ck.dataset).key("parameters").uint(param_count(g.model()));
  w.key("vocabulary").uint(g.vocab_size()).key("d_model").uint(g.model().d_model);
  w.key("val_loss").opt_f32(ck.val_loss);
  w.end_object().end_array().end_object();
  return json(200, finished(w, out));
}

HttpResponse health() {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("status").string("ok").end_object();
  return json(200, finished(w, out));
}

}  // namespace

std::string api_error_body(int status, std::string_view message, std::string_view param) {
  std::string out;
  JsonWriter w(out);
  // 500 and above give server_error, 404 not_found_error, every other status (405 included)
  // invalid_request_error.
  const std::string_view type = status >= 500 ? "server_error" : status == 404 ? "not_found_error" : "invalid_request_error";
  w.begin_object().key("error").begin_object();
  w.key("message").string(message).key("type").string(type);
  if (param.empty()) w.key("param").null();
  else w.key("param").string(param);
  w.key("code").null().end_object().end_object();
  (void)w.finish();
  return out;
}

HttpResponse serve_request(ServeState& st, const HttpRequest& rq) {
  // Counted before routing, so refused and unknown requests count too.
  ++st.requests;
  struct Route {
    std::string_view method, path;
  };
  static constexpr Route kRoutes[] = {{"GET", "/"},
                                      {"GET", "/health"},
                                      {"GET", "/v1/models"},
                                      {"POST", "/v1/completions"},
                                      {"POST", "/v1/chat/completions"}};
  const Route* route = nullptr;
  bool path_known = false;
  // A known path asked with another method gives 405 rather than 404, e.g. POST /health.
  for (const Route& r : kRoutes) {
    if (r.path != rq.path) continue;
    path_known = true;
    if (r.method == rq.method) route = &r;
  }
  if (!route) {
    if (path_known) return error(405, "this path does not answer that method");
    return error(404, "no such path");
  }
  if (route->path == "/") {
    HttpResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = serve_page();
    return r;
  }
  if (route->path == "/health") return health();
  if (route->path == "/v1/models") return models(st);
  // Only the two POST routes remain here.
  return complete(st, rq.body, route->path == "/v1/chat/completions");
}

}  // namespace q
