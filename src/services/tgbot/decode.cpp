// Form encoding and the decoding of Bot API answers: everything of the
// client that has no network in it.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/tgbot/botapi.h"
#include "text/json_depth.h"

namespace services::tgbot {
namespace {

using json = nlohmann::json;

// Deeper JSON than this is refused before it is parsed.
constexpr int kMaxDepth = 64;

// ---- JSON ------------------------------------------------------------------

bool tooDeep(std::string_view body) { return text::JSONNestedDeeperThan(body, kMaxDepth); }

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
  r.integer(v, "date", m.date);
  r.integer(v, "message_thread_id", m.threadID);
  r.boolean(v, "is_topic_message", m.isTopicMessage);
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

base::Error checkEnvelope(const json& doc, const json*& result);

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
  return checkEnvelope(doc, result);
}

base::Error checkEnvelope(const json& doc, const json*& result) {
  if (!doc.is_object()) return base::Error("telegram: decoding response: not a JSON object");
  Reader r;
  bool ok = false;
  APIError apiErr;
  r.boolean(doc, "ok", ok);
  r.integer(doc, "error_code", apiErr.code);
  r.text(doc, "description", apiErr.description);
  if (const json* params = r.object(doc, "parameters")) {
    r.integer(*params, "retry_after", apiErr.retryAfter);
    r.integer(*params, "migrate_to_chat_id", apiErr.migrateTo);
  }
  if (r.failed()) return r.error();
  if (!ok) return base::Error(apiErr.description, &kAPIError).with(apiErr);
  auto it = doc.find("result");
  result = it == doc.end() ? nullptr : &*it;
  return {};
}


// One element of getUpdates' result. Only an element whose update_id cannot
// be read is an error; a message that cannot be read is kept as the
// update's own error.
base::Error readUpdate(const json& v, Update& u) {
  Reader r;
  if (!v.is_object()) {
    r.wrong("result", kindName(v), "object");
    return r.error();
  }
  r.integer(v, "update_id", u.updateID);
  if (r.failed()) return r.error();
  Reader m;
  if (const json* msg = m.object(v, "message")) readMessage(m, *msg, u.message.emplace());
  if (m.failed()) {
    u.message.reset();
    u.error = base::Error(fmt::format("telegram: decoding update {}: {}", u.updateID,
                                      m.error().text().substr(std::string_view("telegram: decoding response: ").size())));
  }
  return {};
}

// ---- cutting JSON text without parsing it ------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at s[i], or npos. Strings are
// skipped by their quotes alone, so a bad escape inside does not matter.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (std::size_t k = i; k < s.size(); ++k) {
    char c = s[k];
    if (inString) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return k + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return k;  // the end of a scalar before its container closes
      if (--depth == 0) return k + 1;
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      return k;
    }
  }
  return depth == 0 && !inString ? s.size() : std::string_view::npos;
}

// Calls f(key, value) for each member of the object that starts at s[i]
// (keys raw, without their quotes). False when the text is not an object.
template <class F>
bool eachMember(std::string_view s, F&& f) {
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    std::size_t keyEnd = valueEnd(s, i);
    if (keyEnd == std::string_view::npos) return false;
    std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    std::size_t end = valueEnd(s, i);
    if (end == std::string_view::npos || end == i) return false;
    f(key, s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == '}') return true;
    if (i >= s.size() || s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
}

// Calls f(element) for each element of the array text s.
template <class F>
bool eachElement(std::string_view s, F&& f) {
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return false;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return true;
  for (;;) {
    std::size_t end = valueEnd(s, i);
    if (end == std::string_view::npos || end == i) return false;
    if (!f(s.substr(i, end - i))) return false;
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ']') return true;
    if (i >= s.size() || s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
}

// getUpdates whose body is not valid JSON as a whole: the envelope without
// its result, then every update on its own. An update that is not JSON keeps
// its update_id, read from its text, and an error.
base::Result<std::vector<Update>> decodeUpdatesOneByOne(std::string_view body) {
  const base::Error notJSON("telegram: decoding response: not JSON");
  std::string_view resultText;
  std::size_t resultAt = std::string_view::npos;
  if (!eachMember(body, [&](std::string_view key, std::string_view value) {
        if (key == "result") {
          resultText = value;
          resultAt = static_cast<std::size_t>(value.data() - body.data());
        }
      }) ||
      resultAt == std::string_view::npos) {
    return notJSON;
  }
  std::string rest(body);
  rest.replace(resultAt, resultText.size(), "null");
  json doc = json::parse(rest, nullptr, false);
  if (doc.is_discarded()) return notJSON;
  const json* ignored = nullptr;
  if (auto err = checkEnvelope(doc, ignored); !err.ok()) return err;

  std::vector<Update> updates;
  base::Error batchErr;
  bool ok = eachElement(resultText, [&](std::string_view text) {
    json v = json::parse(text, nullptr, false);
    Update& u = updates.emplace_back();
    if (!v.is_discarded()) {
      batchErr = readUpdate(v, u);
      return batchErr.ok();
    }
    bool haveID = false;
    eachMember(text, [&](std::string_view key, std::string_view value) {
      if (key != "update_id") return;
      json id = json::parse(value, nullptr, false);
      if (id.is_number_integer() && !(id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(INT64_MAX))) {
        u.updateID = id.get<int64_t>();
        haveID = true;
      }
    });
    if (!haveID) return false;
    u.error = base::Error(fmt::format("telegram: decoding update {}: not JSON", u.updateID));
    return true;
  });
  if (!batchErr.ok()) return batchErr;
  if (!ok) return notJSON;
  return updates;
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
  if (tooDeep(body)) return base::Error("telegram: decoding response: nested too deeply");
  doc = json::parse(body.begin(), body.end(), nullptr, false);
  // One update that is not valid JSON (a lone surrogate escape, say) must
  // not take its batch down: the batch is cut into its updates first.
  if (doc.is_discarded()) return decodeUpdatesOneByOne(body);
  if (auto err = checkEnvelope(doc, result); !err.ok()) return err;
  std::vector<Update> updates;
  if (!result || result->is_null()) return updates;
  if (!result->is_array()) {
    Reader r;
    r.wrong("result", kindName(*result), "array");
    return r.error();
  }
  updates.reserve(result->size());
  for (const json& v : *result) {
    if (auto err = readUpdate(v, updates.emplace_back()); !err.ok()) return err;
  }
  return updates;
}

}  // namespace services::tgbot
