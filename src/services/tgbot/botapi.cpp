#include "services/tgbot/botapi.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace services::tgbot {
namespace {

using json = nlohmann::json;

// A Bot API answer holds at most 100 updates; anything far larger is not one.
constexpr std::size_t kMaxBody = 8 << 20;
// Deeper JSON than this is refused before it is parsed.
constexpr int kMaxDepth = 64;

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

std::string queryEscape(std::string_view s) {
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
  r.text(v, "username", u.userName);
}

void readMessage(Reader& r, const json& v, Message& m) {
  r.integer(v, "message_id", m.messageID);
  if (const json* from = r.object(v, "from")) readUser(r, *from, m.from.emplace());
  if (const json* chat = r.object(v, "chat")) {
    r.integer(*chat, "id", m.chat.id);
    r.text(*chat, "type", m.chat.type);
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

// The envelope; on success `result` points into `doc`.
base::Error envelope(std::string_view body, json& doc, const json*& result) {
  if (tooDeep(body)) return base::Error("telegram: decoding response: nested too deeply");
  doc = json::parse(body.begin(), body.end(), nullptr, false);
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

// ---- curl ------------------------------------------------------------------

std::once_flag curlInit;

struct Sink {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

base::Error DecodeResponse(std::string_view body) {
  json doc;
  const json* result = nullptr;
  return envelope(body, doc, result);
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

// ---- the client ------------------------------------------------------------

struct BotAPI::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  Sink sink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

std::shared_ptr<BotAPI> BotAPI::New(Options opts) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<BotAPI>(new BotAPI(std::move(opts)));
}

BotAPI::BotAPI(Options opts) : opts_(std::move(opts)), proxy_(CurlProxyFor(opts_.proxy)) {
  while (!opts_.baseURL.empty() && opts_.baseURL.back() == '/') opts_.baseURL.pop_back();
  if (!opts_.proxy.password.empty()) secrets_.push_back(opts_.proxy.password);
}

BotAPI::~BotAPI() = default;

std::string BotAPI::Mask(std::string_view text) const {
  std::string out(text);
  const std::string& token = opts_.token;
  replaceAll(out, token, kTokenPlaceholder);
  // The token as it looks inside an escaped URL or form.
  if (std::string escaped = queryEscape(token); escaped != token) {
    replaceAll(out, escaped, kTokenPlaceholder);
  }
  for (const std::string& s : secrets_) {
    replaceAll(out, s, "xxxxx");
    if (std::string escaped = queryEscape(s); escaped != s) replaceAll(out, escaped, "xxxxx");
  }
  return out;
}

User BotAPI::Self() const {
  std::lock_guard lock(mu_);
  return self_;
}

std::unique_ptr<BotAPI::Handle> BotAPI::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return nullptr;
  CURL* c = h->curl;
  const CurlProxy& p = *proxy_;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, p.type);
  // No host is exempt from the proxy, whatever no_proxy says.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (p.hasUser) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Without this curl waits for "100 Continue" before sending a large form.
  h->headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h->sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf.data());
  return h;
}

void BotAPI::give(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

template <class Decode>
base::Error BotAPI::post(std::string_view method, Form form, Decode&& decode) {
  std::string url = fmt::format("{}/bot{}/{}", opts_.baseURL, opts_.token, method);
  auto fail = [&](std::string_view what) {
    return base::Error(Mask(fmt::format("Post \"{}\": {}", url, what)));
  };
  if (!proxy_) return fail(proxy_.error().text());
  std::unique_ptr<Handle> h = take();
  if (!h) return fail("cannot create a curl handle");
  std::string fields = EncodeForm(std::move(form));
  h->sink.body.clear();
  h->sink.tooLarge = false;
  h->errbuf[0] = '\0';
  curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->curl, CURLOPT_POSTFIELDS, fields.c_str());
  curl_easy_setopt(h->curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
  CURLcode rc = curl_easy_perform(h->curl);
  base::Error err;
  if (h->sink.tooLarge) {
    err = fail("response body too large");
  } else if (rc != CURLE_OK) {
    err = fail(h->errbuf[0] ? h->errbuf.data() : curl_easy_strerror(rc));
  } else {
    err = decode(std::string_view(h->sink.body));
    if (!err.ok() && !err.is(kAPIError)) {
      long status = 0;
      curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
      err = fail(fmt::format("HTTP {}: {}", status, err.text()));
    } else if (!err.ok()) {
      std::string masked = Mask(err.text());
      if (masked != err.text()) err = base::Error(std::move(masked), &kAPIError).with(*err.as<APIError>());
    }
  }
  if (h->sink.body.capacity() > kMaxBody / 8) {
    h->sink.body = std::string();  // a rare huge buffer is not kept in the pool
  }
  give(std::move(h));
  return err;
}

base::Result<User> BotAPI::GetMe() {
  User me;
  base::Error err = post("getMe", {}, [&](std::string_view body) {
    auto u = DecodeGetMe(body);
    if (!u) return u.error();
    me = std::move(*u);
    return base::Error();
  });
  if (!err.ok()) return err;
  std::lock_guard lock(mu_);
  self_ = me;
  return me;
}

base::Result<std::vector<Update>> BotAPI::GetUpdates(int64_t offset, int timeoutSeconds) {
  Form form{{"timeout", std::to_string(timeoutSeconds)}, {"allowed_updates", "null"}};
  if (offset != 0) form.emplace_back("offset", std::to_string(offset));
  std::vector<Update> updates;
  base::Error err = post("getUpdates", std::move(form), [&](std::string_view body) {
    auto u = DecodeGetUpdates(body);
    if (!u) return u.error();
    updates = std::move(*u);
    return base::Error();
  });
  if (!err.ok()) return err;
  return updates;
}

base::Error BotAPI::SendMessage(int64_t chatID, std::string_view text) {
  Form form{{"entities", "null"}};
  if (chatID != 0) form.emplace_back("chat_id", std::to_string(chatID));
  if (!text.empty()) form.emplace_back("text", std::string(text));
  return post("sendMessage", std::move(form), [](std::string_view body) { return DecodeResponse(body); });
}

}  // namespace services::tgbot
