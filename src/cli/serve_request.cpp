// Reading serve's request bodies with the project's JSON reader: the whole
// document is validated first (so a malformed one is refused as a whole), then
// the members are read with their types checked.
#include "cli/serve_request.h"

#include <cmath>

#include <fmt/format.h>

#include "core/json_number.h"
#include "core/char_class.h"
#include "store/json_read.h"

namespace q {
namespace {

namespace od = simdjson::ondemand;
using jsonread::for_each_element;
using jsonread::for_each_member;

// Nesting a request needs: an object of messages of content parts.
constexpr size_t kRequestDepth = 16;

// The first problem met while reading; reading stops there.
struct Reader {
  const RequestLimits& limits;
  std::optional<RequestError> error;

  simdjson::error_code refuse(std::string message, std::string_view param) {
    if (!error) error = RequestError{400, std::move(message), std::string(param)};
    return simdjson::INCORRECT_TYPE;
  }

  // A failing is_null() counts as not null, so the typed getter that follows reports the value
  // with the member's own message.
  static bool is_null(od::value& v) {
    bool null = false;
    return !v.is_null().get(null) && null;
  }

  // The view from get_string lives only as long as the parser's buffers, so it is copied into out
  // before the parser goes away.
  simdjson::error_code text(od::value v, std::string_view param, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return refuse(fmt::format("'{}' must be a string", param), param);
    out.assign(s);
    return simdjson::SUCCESS;
  }

  simdjson::error_code boolean(od::value v, std::string_view param, bool& out) {
    if (v.get_bool().get(out)) return refuse(fmt::format("'{}' must be true or false", param), param);
    return simdjson::SUCCESS;
  }

  // A JSON null leaves out unset, the same as leaving the member out, so the request's default
  // applies; anything get_uint64 refuses, such as a negative number, is reported with the full 0
  // to 2^64−1 range.
  simdjson::error_code count(od::value v, std::string_view param, std::optional<uint64_t>& out) {
    if (is_null(v)) return simdjson::SUCCESS;
    uint64_t n = 0;
    if (v.get_uint64().get(n))
      return refuse(fmt::format("'{}' must be a whole number from 0 to 18446744073709551615", param), param);
    out = n;
    return simdjson::SUCCESS;
  }

  // The raw number token is handed to json_number_to_f32 instead of going through a double; an
  // empty or non-finite result is refused as out of range, so NaN or infinity never reaches the
  // range checks in read_completion_request.
  simdjson::error_code decimal(od::value v, std::string_view param, std::optional<float>& out) {
    if (is_null(v)) return simdjson::SUCCESS;
    od::json_type type;
    std::string_view token;
    if (v.type().get(type) || type != od::json_type::number)
      return refuse(fmt::format("'{}' must be a number", param), param);
    // raw_json_token keeps the white space after the number, so it is trimmed before conversion.
    token = v.raw_json_token();
    const std::optional<float> f = json_number_to_f32(trim_json_token(token));
    if (!f || !std::isfinite(*f)) return refuse(fmt::format("'{}' is out of range", param), param);
    out = *f;
    return simdjson::SUCCESS;
  }

  // Takes one string or a list of strings; an empty text is dropped rather than refused, so
  // "stop": "" leaves r.stop empty.
  simdjson::error_code stops(od::value v, std::vector<std::string>& out) {
    if (is_null(v)) return simdjson::SUCCESS;
    auto one = [&](od::value s) {
      std::string t;
      if (auto e = text(s, "stop", t)) return e;
      // refuse records only the first problem; the sentinel code it returns lets each caller pass
      // the failure up with `if (auto e = ...) return e;`, and read_completion_request reports
      // rd.error ahead of that code, so the client sees this message rather than a simdjson one.
      if (t.size() > limits.max_stop_bytes)
        return refuse(fmt::format("a 'stop' text may hold at most {} bytes", limits.max_stop_bytes), "stop");
      if (!t.empty()) out.push_back(std::move(t));
      return simdjson::SUCCESS;
    };
    od::json_type type;
    if (v.type().get(type)) return refuse("'stop' must be a string or a list of strings", "stop");
    if (type == od::json_type::string) return one(v);
    od::array arr;
    if (type != od::json_type::array || v.get_array().get(arr))
      return refuse("'stop' must be a string or a list of strings", "stop");
    // n counts every element, including empty ones that one() drops, so with max_stops 4 the list
    // ["", "", "", "", "x"] is refused at its fifth element.
    size_t n = 0;
    return for_each_element(arr, [&](od::value s) {
      if (++n > limits.max_stops) return refuse(fmt::format("'stop' may hold at most {} texts", limits.max_stops), "stop");
      return one(s);
    });
  }

  // A completion's prompt: a string, or a list of exactly one string.
  simdjson::error_code prompt(od::value v, std::string& out) {
    // When type() fails or the value is not a string, it is tried as an array, and anything that
    // is not an array gets the plain "must be a string" message.
    od::json_type type;
    if (!v.type().get(type) && type == od::json_type::string) return text(v, "prompt", out);
    od::array arr;
    if (v.get_array().get(arr)) return refuse("'prompt' must be a string", "prompt");
    size_t n = 0;
    if (auto e = for_each_element(arr, [&](od::value s) {
          if (++n > 1) return refuse("'prompt' may hold one text only", "prompt");
          return text(s, "prompt", out);
        }))
      return e;
    // An empty list is refused with the same message, so a completion never runs on a missing
    // prompt.
    if (n == 0) return refuse("'prompt' may hold one text only", "prompt");
    return simdjson::SUCCESS;
  }

  // A message's content: a string, or a list of text parts.
  simdjson::error_code content(od::value v, std::string& out) {
    // Errors here name "messages" as the parameter because content only occurs inside a message.
    od::json_type type;
    if (v.type().get(type)) return refuse("'content' must be a string or a list of text parts", "messages");
    // A null content adds nothing but still counts as a message.
    if (type == od::json_type::null) return simdjson::SUCCESS;
    if (type == od::json_type::string) return text(v, "content", out);
    od::array arr;
    if (type != od::json_type::array || v.get_array().get(arr))
      return refuse("'content' must be a string or a list of text parts", "messages");
    // Parts are joined with no separator, e.g. parts "ab" and "cd" give "abcd"; a part whose
    // "type" is missing leaves kind empty and is refused like an image part.
    return for_each_element(arr, [&](od::value part) {
      od::object obj;
      if (part.get_object().get(obj)) return refuse("a content part must be an object", "messages");
      std::string kind, piece;
      if (auto e = for_each_member(obj, [&](std::string_view key, od::value m) {
            if (key == "type") return text(m, "type", kind);
            if (key == "text") return text(m, "text", piece);
            return simdjson::SUCCESS;
          }))
        return e;
      if (kind != "text") return refuse("only text content parts can be read by this model", "messages");
      out += piece;
      return simdjson::SUCCESS;
    });
  }

  // The messages as continuation text: each one's content in order, the lines
  // of the user (and of the system) trimmed of white space as chat trims a
  // typed line, the assistant's replies as they are.
  simdjson::error_code messages(od::value v, std::string& out, size_t& count) {
    // count belongs to the caller, so read_completion_request can still refuse a list that held no
    // message.
    od::array arr;
    if (v.get_array().get(arr)) return refuse("'messages' must be a list of messages", "messages");
    return for_each_element(arr, [&](od::value msg) {
      if (++count > limits.max_messages)
        return refuse(fmt::format("'messages' may hold at most {} messages", limits.max_messages), "messages");
      od::object obj;
      if (msg.get_object().get(obj)) return refuse("each message must be an object", "messages");
      std::string role, said;
      bool has_role = false;
      // A fresh KeySet per message refuses a repeated role or content inside one message while
      // letting each message have its own.
      jsonread::KeySet keys;
      if (auto e = for_each_member(obj, [&](std::string_view key, od::value m) {
            if (!keys.insert(key)) return refuse(fmt::format("a message repeats '{}'", key), "messages");
            if (key == "role") {
              has_role = true;
              return text(m, "role", role);
            }
            if (key == "content") return content(m, said);
            return simdjson::SUCCESS;
          }))
        return e;
      // The role is judged after all members are read, so "content" may come before "role" in the
      // object.
      if (!has_role) return refuse("each message needs a 'role'", "messages");
      // Messages are appended with no separator; a user's "  hi \n" adds "hi", while an
      // assistant's " hi" keeps its leading space.
      if (role == "assistant")
        out += said;
      else if (role == "user" || role == "system" || role == "developer")
        out += trim_white_space(said);
      else
        return refuse(fmt::format("unknown message role '{}'", role), "messages");
      // Checking after each message stops a long conversation at the message that first crosses
      // max_prompt_bytes, instead of building the whole text first.
      if (out.size() > limits.max_prompt_bytes) return too_long();
      return simdjson::SUCCESS;
    });
  }

  // When nothing has been refused yet, the parameter named is "prompt".
  simdjson::error_code too_long() {
    return refuse(fmt::format("the prompt may hold at most {} bytes", limits.max_prompt_bytes),
                  error ? error->param : "prompt");
  }
};

}  // namespace

std::expected<CompletionRequest, RequestError> read_completion_request(std::string_view body, bool chat,
                                                                       const RequestLimits& limits) {
  // The empty param marks a fault in the body as a whole rather than in one member.
  auto malformed = [](std::string why) {
    return std::unexpected(RequestError{400, "the body is not valid JSON: " + why, ""});
  };
  // The structure and its nesting, capped at kRequestDepth, are checked before any parsing, so
  // deeper bodies are refused up front.
  if (auto shape = jsonread::check_structure(body, kRequestDepth); !shape) return malformed(shape.error());
  // The copy exists to be padded: the on-demand parser may read past the end of its input, so the
  // JSON's own length goes in as len and the grown string's size as the capacity.
  std::string text(body);
  const size_t len = jsonread::pad(text);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text.data(), len, text.size()).get(doc)) return malformed(jsonread::message(e));
  // Validating walks the entire document, so a fault anywhere is refused before any member is
  // applied; at() adds the position of the fault to the message.
  if (auto e = jsonread::validate_document(doc)) return malformed(jsonread::message(e) + jsonread::at(doc, text.data()));
  // Validation consumed the document; without rewind the object could not be read again.
  doc.rewind();
  od::object top;
  if (doc.get_object().get(top))
    return std::unexpected(RequestError{400, "the body must be a JSON object", ""});

  CompletionRequest r;
  r.chat = chat;
  Reader rd{limits, std::nullopt};
  bool has_messages = false;
  size_t message_count = 0;
  // Only a key that repeats exactly is refused: "max_tokens" and "max_completion_tokens" are
  // different keys that fill the same field, so in {"max_tokens":5,"max_completion_tokens":9} the
  // later one, 9, wins.
  jsonread::KeySet keys;
  // n is read only to be checked below; CompletionRequest has no field for it.
  std::optional<uint64_t> n;
  const simdjson::error_code e = for_each_member(top, [&](std::string_view key, od::value v) {
    if (!keys.insert(key)) return rd.refuse(fmt::format("the body repeats '{}'", key), key);
    if (key == "stream") return rd.boolean(v, key, r.stream);
    if (key == "max_tokens" || key == "max_completion_tokens") return rd.count(v, key, r.max_tokens);
    if (key == "temperature") return rd.decimal(v, key, r.temperature);
    if (key == "top_p") return rd.decimal(v, key, r.top_p);
    if (key == "top_k") return rd.count(v, key, r.top_k);
    if (key == "repetition_penalty") return rd.decimal(v, key, r.repetition_penalty);
    if (key == "seed") return rd.count(v, key, r.seed);
    if (key == "n") return rd.count(v, key, n);
    if (key == "stop") return rd.stops(v, r.stop);
    // model is checked to be a string and then dropped.
    if (key == "model") {
      std::string ignored;
      return rd.text(v, key, ignored);
    }
    // Each kind of request reads only its own text member; a prompt in a chat body or messages in
    // a completion body is skipped like any unknown member.
    if (!chat && key == "prompt") return rd.prompt(v, r.prompt);
    if (chat && key == "messages") {
      has_messages = true;
      return rd.messages(v, r.prompt, message_count);
    }
    return simdjson::SUCCESS;
  });
  // rd.error comes first because refuse also sets e; an e with no rd.error is a parse error met
  // while reading.
  if (rd.error) return std::unexpected(*rd.error);
  if (e) return malformed(jsonread::message(e));

  auto refuse = [](std::string message, std::string param) {
    return std::unexpected(RequestError{400, std::move(message), std::move(param)});
  };
  if (chat && (!has_messages || message_count == 0)) return refuse("'messages' must hold at least one message", "messages");
  // A chat prompt was already capped message by message; this check is what caps a completion's
  // prompt.
  if (r.prompt.size() > limits.max_prompt_bytes)
    return refuse(fmt::format("the prompt may hold at most {} bytes", limits.max_prompt_bytes), chat ? "messages" : "prompt");
  if (r.max_tokens && *r.max_tokens > limits.max_tokens)
    return refuse(fmt::format("'max_tokens' may be at most {}", limits.max_tokens), "max_tokens");
  // Only n absent, null or 1 passes.
  if (n && *n != 1) return refuse("this service gives one choice per request ('n' must be 1)", "n");
  // A temperature of 0 is allowed; only negatives are refused.
  if (r.temperature && *r.temperature < 0.0f) return refuse("'temperature' must be 0 or more", "temperature");
  // Written as a negated range, so that top_p 0 is refused and 1 is accepted.
  if (r.top_p && !(*r.top_p > 0.0f && *r.top_p <= 1.0f))
    return refuse("'top_p' must be above 0 and at most 1", "top_p");
  if (r.repetition_penalty && !(*r.repetition_penalty > 0.0f))
    return refuse("'repetition_penalty' must be above 0", "repetition_penalty");
  return r;
}

}  // namespace q
