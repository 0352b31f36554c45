// Form encoding and the decoding of Bot API answers: everything of the
// client that has no network in it.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/tgbot/botapi.h"

namespace services::tgbot {
namespace {

using json = nlohmann::json;

// Deeper JSON than this is refused before it is parsed.
constexpr int kMaxDepth = 64;

// ---- JSON ------------------------------------------------------------------

bool tooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Reads the members the client uses, refusing a member of the wrong type the
// way a typed decoder does; null and absent members leave the zero value.
class Reader {
 public:
  bool failed() const { return !err_.empty(); }
  base::Error error() const { return base::Error("telegram: decoding response: " + err_); }

  const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void integer(const json& obj, const char* key, int64_t& out) {
    const json* v = member(obj, key);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return wrong(key, "number out of range", "int64");
    }
    if (!v->is_number_integer()) return wrong(key, kindName(*v), "int64");
    out = v->get<int64_t>();
  }
  void text(const json& obj, const char* key, std::string& out) {
    const json* v = member(obj, key);
    if (!v) return;
    if (!v->is_string()) return wrong(key, kindName(*v), "string");
    out = v->get_ref<const std::string&>();
  }
  void boolean(const json& obj, const char* key, bool& out) {
    const json* v = member(obj, key);
    if (!v) return;
    if (!v->is_boolean()) return wrong(key, kindName(*v), "bool");
    out = v->get<bool>();
  }
  const json* object(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v && !v->is_object()) {
      wrong(key, kindName(*v), "object");
      return nullptr;
    }
    return v;
  }
  const json* array(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v && !v->is_array()) {
      wrong(key, kindName(*v), "array");
      return nullptr;
    }
    return v;
  }
  void wrong(std::string_view key, std::string_view got, std::string_view want) {
    if (err_.empty()) err_ = fmt::format("cannot read {} as {} (field {})", got, want, key);
  }

 private:
  std::string err_;
};

void readUser(Reader& r, const json& v, User& u) {
  r.integer(v, "id", u.id);
  r.boolean(v, "is_bot", u.isBot);
  r.text(v, "first_name", u.firstName);
  r.text(v, "last_name", u.lastName);
  r.text(v, "username", u.userName);
  r.boolean(v, "can_read_all_group_messages", u.canReadAllGroupMessages);
}

void readMessage(Reader& r, const json& v, Message& m) {
  r.integer(v, "message_id", m.messageID);
  if (const json* from = r.object(v, "from")) readUser(r, *from, m.from.emplace());
  if (const json* chat = r.object(v, "chat")) {
    r.integer(*chat, "id", m.chat.id);
    r.text(*chat, "type", m.chat.type);
    r.text(*chat, "title", m.chat.title);
  }
  r.text(v, "text", m.text);
  if (const json* ents = r.array(v, "entities")) {
    m.entities.reserve(ents->size());
    for (const json& e : *ents) {
      if (!e.is_object()) {
        r.wrong("entities", kindName(e), "object");
        return;
      }
      MessageEntity& me = m.entities.emplace_back();
      r.text(e, "type", me.type);
      r.integer(e, "offset", me.offset);
      r.integer(e, "length", me.length);
    }
  }
}

// The envelope; on success `result` points into `doc`. Without keepResult
// the result is checked as JSON but not built (sendMessage's echo of the
// posted message is never read).
base::Error envelope(std::string_view body, json& doc, const json*& result, bool keepResult = true) {
  if (tooDeep(body)) return base::Error("telegram: decoding response: nested too deeply");
  json::parser_callback_t skipResult = [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && parsed == "result");
  };
  doc = json::parse(body.begin(), body.end(), keepResult ? nullptr : skipResult, false);
  if (doc.is_discarded()) return base::Error("telegram: decoding response: not JSON");
  if (!doc.is_object()) return base::Error("telegram: decoding response: not a JSON object");
  Reader r;
  bool ok = false;
  APIError apiErr;
  r.boolean(doc, "ok", ok);
  r.integer(doc, "error_code", apiErr.code);
  r.text(doc, "description", apiErr.description);
  if (r.failed()) return r.error();
  if (!ok) return base::Error(apiErr.description, &kAPIError).with(apiErr);
  auto it = doc.find("result");
  result = it == doc.end() ? nullptr : &*it;
  return {};
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

base::Error DecodeResponse(std::string_view body) {
  json doc;
  const json* result = nullptr;
  return envelope(body, doc, result, false);
}

base::Result<User> DecodeGetMe(std::string_view body) {
  json doc;
  const json* result = nullptr;
  if (auto err = envelope(body, doc, result); !err.ok()) return err;
  Reader r;
  User u;
  if (result && !result->is_object()) r.wrong("result", kindName(*result), "object");
  if (result && !r.failed()) readUser(r, *result, u);
  if (r.failed()) return r.error();
  return u;
}

base::Result<std::vector<Update>> DecodeGetUpdates(std::string_view body) {
  json doc;
  const json* result = nullptr;
  if (auto err = envelope(body, doc, result); !err.ok()) return err;
  Reader r;
  std::vector<Update> updates;
  if (!result || result->is_null()) return updates;
  if (!result->is_array()) {
    r.wrong("result", kindName(*result), "array");
    return r.error();
  }
  updates.reserve(result->size());
  for (const json& v : *result) {
    if (!v.is_object()) {
      r.wrong("result", kindName(v), "object");
      break;
    }
    Update& u = updates.emplace_back();
    r.integer(v, "update_id", u.updateID);
    if (const json* m = r.object(v, "message")) readMessage(r, *m, u.message.emplace());
    if (r.failed()) break;
  }
  if (r.failed()) return r.error();
  return updates;
}

}  // namespace services::tgbot
