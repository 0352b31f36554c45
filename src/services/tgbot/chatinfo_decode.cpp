// Decoding getChat and getChatMember answers: no network in here.
#include <nlohmann/json.hpp>

#include "services/tgbot/botapi.h"

namespace services::tgbot {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPrefix = "telegram: decoding response: ";

// Reads the members it is asked for; a member of the wrong type is an error,
// null or absent ones keep their zero value.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive this reader.
  explicit Fields(const json& obj) : obj_(obj) {}
  const json* get(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void integer(const char* key, int64_t& out) {
    const json* v = get(key);
    if (!v) return;
    // Fractions are refused, and so are values above INT64_MAX: 9223372036854775808 would turn
    // negative in the conversion.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return wrong(key, "int64");
    }
    out = v->get<int64_t>();
  }
  void text(const char* key, std::string& out) {
    const json* v = get(key);
    if (!v) return;
    if (!v->is_string()) return wrong(key, "string");
    out = v->get<std::string>();
  }
  void boolean(const char* key, bool& out) {
    const json* v = get(key);
    if (!v) return;
    if (!v->is_boolean()) return wrong(key, "bool");
    out = v->get<bool>();
  }
  void wrong(std::string_view key, std::string_view want) {
    // The first error is kept and reading goes on, so callers can read all fields and check
    // error() once at the end.
    if (err_.ok()) err_ = base::Error(fmt::format("{}cannot read field {} as {}", kPrefix, key, want));
  }
  base::Error error() const { return err_; }

 private:
  const json& obj_;
  base::Error err_;
};

// The envelope's error, with ChatMigrated when the answer names the
// supergroup; on success `result` is the result object.
base::Error envelopeOf(std::string_view body, json& doc, const json*& result) {
  // DecodeResponse judges the envelope first; the body is then parsed again to reach members it
  // does not return.
  if (base::Error err = DecodeResponse(body); !err.ok()) {
    if (!err.is(kAPIError)) return err;
    // The envelope parsed, so the body is JSON.
    doc = json::parse(body.begin(), body.end(), nullptr, false);
    int64_t newID = 0;
    if (doc.is_object()) {
      if (auto params = doc.find("parameters"); params != doc.end() && params->is_object()) {
        // This reader's error is dropped on purpose of the fallback: an unreadable id leaves newID
        // at 0 and the plain refusal is returned.
        Fields(*params).integer("migrate_to_chat_id", newID);
      }
    }
    // Keeps the refusal's text and kind, with the original error as its cause.
    if (newID != 0) return base::Error::withCause(err.text(), err, &kAPIError).with(ChatMigrated{newID});
    return err;
  }
  doc = json::parse(body.begin(), body.end(), nullptr, false);
  auto it = doc.find("result");
  if (it == doc.end() || !it->is_object()) return base::Error(std::string(kPrefix) + "result is not an object");
  // Points into doc, so the caller must keep doc alive and unchanged while it uses result.
  result = &*it;
  return {};
}

}  // namespace

base::Result<ChatInfo> DecodeGetChat(std::string_view body) {
  json doc;
  const json* result = nullptr;
  if (base::Error err = envelopeOf(body, doc, result); !err.ok()) return err;
  ChatInfo c;
  Fields f(*result);
  f.integer("id", c.id);
  f.text("type", c.type);
  f.text("title", c.title);
  f.boolean("is_forum", c.isForum);
  // A field of the wrong type fails the whole answer; an absent one, such as a missing title,
  // keeps its default.
  if (!f.error().ok()) return f.error();
  return c;
}

base::Result<ChatMember> DecodeGetChatMember(std::string_view body) {
  json doc;
  const json* result = nullptr;
  if (base::Error err = envelopeOf(body, doc, result); !err.ok()) return err;
  ChatMember m;
  Fields f(*result);
  f.text("status", m.status);
  // Read after status because it depends on it: for "member" the field is ignored and
  // canSendMessages stays true.
  if (m.status == "restricted") f.boolean("can_send_messages", m.canSendMessages);
  // Without a user object m.user keeps its defaults, so its id is 0.
  if (const json* user = f.get("user")) {
    if (!user->is_object()) {
      f.wrong("user", "object");
    } else {
      Fields u(*user);
      u.integer("id", m.user.id);
      u.boolean("is_bot", m.user.isBot);
      u.text("first_name", m.user.firstName);
      u.text("username", m.user.userName);
      // Errors inside user are held by their own reader and must be returned here, as f never sees
      // them.
      if (!u.error().ok()) return u.error();
    }
  }
  if (!f.error().ok()) return f.error();
  return m;
}

}  // namespace services::tgbot
