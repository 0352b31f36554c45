// JSON decoding and encoding of chat components. A hand-written reader: it
// decodes straight into the component tree, keeps hover contents as the exact
// bytes they were sent as, and bounds the nesting of components.
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "chat/message.h"
#include "net/packet/types.h"
#include "text/fold.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace chat {

namespace {

constexpr std::string_view kTooDeep = "chat: component nested deeper than 512 levels";

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as a quoted character for error texts: 'x', or '\x01' when it is
// not printable ASCII (a byte from the middle of a UTF-8 sequence included).
std::string quoteChar(char c) { return text::Quote(std::string_view(&c, 1), '\''); }

// The text for a bad first character, which has long read this way: the byte
// taken as a code point (U+0000 to U+00FF), so a stray 0xC3 shows as "Ã" and
// the text stays valid UTF-8.
std::string unknownTypeText(char c) {
  std::string s = "unknown chat message type: '";
  text::AppendUTF8(s, static_cast<unsigned char>(c));
  s += '\'';
  return s;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class FieldID {
  kUnknown, kText, kBold, kItalic, kUnderLined, kStrikeThrough, kObfuscated, kFont, kColor,
  kInsertion, kClickEvent, kHoverEvent, kTranslate, kFallback, kWith, kExtra,
  // keys of the events
  kAction, kValue, kContents,
};

// The key names all differ in more than letter case, so matching without
// regard to case also finds every exact match.
struct KeyName {
  std::string_view name;
  FieldID id;
};
constexpr KeyName kMessageKeys[] = {
    {"text", FieldID::kText},           {"bold", FieldID::kBold},
    {"italic", FieldID::kItalic},       {"underlined", FieldID::kUnderLined},
    {"strikethrough", FieldID::kStrikeThrough}, {"obfuscated", FieldID::kObfuscated},
    {"font", FieldID::kFont},           {"color", FieldID::kColor},
    {"insertion", FieldID::kInsertion}, {"clickEvent", FieldID::kClickEvent},
    {"hoverEvent", FieldID::kHoverEvent}, {"translate", FieldID::kTranslate},
    {"fallback", FieldID::kFallback},   {"with", FieldID::kWith},
    {"extra", FieldID::kExtra},
};
constexpr KeyName kClickKeys[] = {{"action", FieldID::kAction}, {"value", FieldID::kValue}};
constexpr KeyName kHoverKeys[] = {
    {"action", FieldID::kAction}, {"contents", FieldID::kContents}, {"value", FieldID::kValue}};

template <size_t N>
FieldID matchKey(std::string_view key, const KeyName (&keys)[N]) {
  for (const auto& k : keys) {
    if (text::EqualFold(key, k.name)) return k.id;
  }
  return FieldID::kUnknown;
}

class Parser {
 public:
  Parser(const char* p, const char* end) : p_(p), end_(end) {}

  base::Error& error() { return err_; }
  bool syntaxError() const { return syntax_; }
  const char* pos() const { return p_; }

  void skipWS() {
    while (p_ < end_ && isWS(*p_)) ++p_;
  }
  bool atEnd() const { return p_ == end_; }

  // Fails with the syntax error for the byte at the current position.
  bool syntax(std::string_view context) {
    syntax_ = true;
    if (p_ == end_) {
      err_ = base::Error("chat: unexpected end of JSON input", &kDecodeError);
    } else {
      err_ = base::Error(fmt::format("chat: invalid character {} {}", quoteChar(*p_), context),
                         &kDecodeError);
    }
    return false;
  }
  bool fail(std::string text) {
    err_ = base::Error(std::move(text), &kDecodeError);
    return false;
  }

  // One component value at the current (non-blank) position.
  bool component(Message& m, int depth) {
    if (depth > kMaxDepth) return fail(std::string(kTooDeep));
    if (p_ == end_) return syntax("looking for beginning of value");
    switch (*p_) {
      case '"':
        m.Text.clear();
        return string(m.Text);
      case '[':
        return componentArray(m.Extra, depth);
      case '{':
        return object(m, depth);
      default:
        return fail(unknownTypeText(*p_));
    }
  }

  // Validates one JSON value without keeping it. Iterative, so any nesting
  // depth is safe.
  bool skipValue() {
    std::string stack;  // one '{' or '[' per open container
    for (;;) {
      // A value is expected here.
      skipWS();
      if (p_ == end_) return syntax("looking for beginning of value");
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        skipWS();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;  // an empty container is a whole value
        } else {
          stack += c;
          if (c == '{' && !objectKey()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close containers or go on to the next element.
      for (;;) {
        if (stack.empty()) return true;
        skipWS();
        if (p_ == end_) return syntax("");
        char top = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{' && !objectKey()) return false;
          break;
        }
        if (*p_ == (top == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return syntax(top == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  // A JSON string at the current position, decoded and appended to out.
  // Invalid UTF-8 and lone surrogates become U+FFFD.
  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return syntax("");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax("in string literal");
      if (c >= 0x80) {
        char32_t cp;
        size_t n = text::DecodeUTF8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
        if (n == 0) {
          out += kReplacement;
          ++p_;
        } else {
          out.append(p_, n);
          p_ += n;
        }
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) return syntax("");
      switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++p_;
          int cp = hex4();
          if (cp < 0) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with an immediately following low one.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              int lo = hex4();
              if (lo < 0) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                text::AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                    (static_cast<uint32_t>(lo) - 0xDC00));
                continue;
              }
              p_ = save;  // the second escape stands on its own
            }
            out += kReplacement;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out += kReplacement;
          } else {
            text::AppendUTF8(out, static_cast<char32_t>(cp));
          }
          continue;
        }
        default:
          return syntax("in string escape code");
      }
      ++p_;
    }
  }

  // Four hexadecimal digits of a \u escape.
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = p_ == end_ ? -1 : hexVal(*p_);
      if (h < 0) {
        syntax("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++p_;
    }
    return v;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_ || *p_ != c) return syntax(fmt::format("in literal {}", word));
      ++p_;
    }
    return true;
  }

  bool number() {
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (!digit()) return syntax("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++p_;
    }
    return true;
  }

  // A string, number or literal at the current position.
  bool scalar() {
    switch (*p_) {
      case '"': {
        scratch_.clear();
        return string(scratch_);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return syntax("looking for beginning of value");
    }
  }

  // Inside an object, before a key: the key, blanks and the colon.
  bool objectKey() {
    skipWS();
    if (p_ == end_ || *p_ != '"') return syntax("looking for beginning of object key string");
    scratch_.clear();
    if (!string(scratch_)) return false;
    skipWS();
    if (p_ == end_ || *p_ != ':') return syntax("after object key");
    ++p_;
    skipWS();
    return true;
  }

  // The kind of the JSON value at the current position, for type errors; a
  // byte that starts no value is a syntax error.
  bool typeError(std::string_view key, std::string_view want) {
    std::string_view kind;
    switch (*p_) {
      case '"': kind = "string"; break;
      case '{': kind = "object"; break;
      case '[': kind = "array"; break;
      case 't': case 'f': kind = "bool"; break;
      case 'n': kind = "null"; break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          kind = "number";
          break;
        }
        return syntax("looking for beginning of value");
    }
    return fail(fmt::format("chat: cannot decode {} into \"{}\" of type {}", kind, key, want));
  }

  bool stringField(std::string& out, std::string_view key) {
    if (p_ == end_) return syntax("looking for beginning of value");
    if (*p_ == '"') {
      out.clear();
      return string(out);
    }
    if (*p_ == 'n') return literal("null");  // null leaves the field as it was
    return typeError(key, "string");
  }

  bool boolField(bool& out, std::string_view key) {
    if (p_ == end_) return syntax("looking for beginning of value");
    switch (*p_) {
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return typeError(key, "bool");
    }
  }

  // "[" elements "]" into list, each element a component one level deeper.
  bool componentArray(std::vector<Message>& list, int depth) {
    ++p_;
    list.clear();
    skipWS();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipWS();
      list.emplace_back();
      if (!component(list.back(), depth + 1)) return false;
      skipWS();
      if (p_ == end_) return syntax("");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return syntax("after array element");
    }
  }

  bool listField(std::vector<Message>& list, int depth, std::string_view key) {
    if (p_ == end_) return syntax("looking for beginning of value");
    if (*p_ == '[') return componentArray(list, depth);
    if (*p_ == 'n') {
      list.clear();
      return literal("null");
    }
    return typeError(key, "[]chat.Message");
  }

  // Walks the members of an object at the current position, calling
  // member(key id, key text) positioned at each value.
  template <size_t N, class F>
  bool members(const KeyName (&keys)[N], F&& member) {
    ++p_;  // the opening brace
    skipWS();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!objectKey()) return false;
      FieldID id = matchKey(scratch_, keys);
      if (!member(id)) return false;
      skipWS();
      if (p_ == end_) return syntax("");
      if (*p_ == ',') {
        ++p_;
        skipWS();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return syntax("after object key:value pair");
    }
  }

  bool clickEvent(chat::ClickEvent& ev) {
    return members(kClickKeys, [&](FieldID id) {
      switch (id) {
        case FieldID::kAction: return stringField(ev.Action, "action");
        case FieldID::kValue: return stringField(ev.Value, "value");
        default: return skipValue();
      }
    });
  }

  bool hoverEvent(chat::HoverEvent& ev, int depth) {
    return members(kHoverKeys, [&](FieldID id) {
      switch (id) {
        case FieldID::kAction:
          return stringField(ev.Action, "action");
        case FieldID::kContents: {
          const char* start = p_;
          if (!skipValue()) return false;
          // null is kept as "no contents", which is written back as null.
          std::string_view raw(start, static_cast<size_t>(p_ - start));
          if (raw == "null") {
            ev.Contents.clear();
          } else {
            ev.Contents.assign(raw);
          }
          return true;
        }
        case FieldID::kValue:
          return component(ev.Value, depth + 1);
        default:
          return skipValue();
      }
    });
  }

  bool object(Message& m, int depth) {
    return members(kMessageKeys, [&](FieldID id) {
      switch (id) {
        case FieldID::kText: return stringField(m.Text, "text");
        case FieldID::kBold: return boolField(m.Bold, "bold");
        case FieldID::kItalic: return boolField(m.Italic, "italic");
        case FieldID::kUnderLined: return boolField(m.UnderLined, "underlined");
        case FieldID::kStrikeThrough: return boolField(m.StrikeThrough, "strikethrough");
        case FieldID::kObfuscated: return boolField(m.Obfuscated, "obfuscated");
        case FieldID::kFont: return stringField(m.Font, "font");
        case FieldID::kColor: return stringField(m.Color, "color");
        case FieldID::kInsertion: return stringField(m.Insertion, "insertion");
        case FieldID::kTranslate: return stringField(m.Translate, "translate");
        case FieldID::kFallback: return stringField(m.Fallback, "fallback");
        case FieldID::kWith: return listField(m.With, depth, "with");
        case FieldID::kExtra: return listField(m.Extra, depth, "extra");
        case FieldID::kClickEvent:
          if (p_ < end_ && *p_ == '{') {
            if (!m.ClickEvent) m.ClickEvent.emplace();
            return clickEvent(*m.ClickEvent);
          }
          if (p_ < end_ && *p_ == 'n') {
            m.ClickEvent.reset();
            return literal("null");
          }
          if (p_ == end_) return syntax("looking for beginning of value");
          return typeError("clickEvent", "chat.ClickEvent");
        case FieldID::kHoverEvent:
          if (p_ < end_ && *p_ == '{') {
            if (!m.HoverEvent) m.HoverEvent.emplace();
            return hoverEvent(*m.HoverEvent, depth);
          }
          if (p_ < end_ && *p_ == 'n') {
            m.HoverEvent.reset();
            return literal("null");
          }
          if (p_ == end_) return syntax("looking for beginning of value");
          return typeError("hoverEvent", "chat.HoverEvent");
        default:
          return skipValue();
      }
    });
  }

  const char* p_;
  const char* end_;
  base::Error err_;
  bool syntax_ = false;
  std::string scratch_;  // the current object key, or a skipped string
};

bool isTrimmed(char c) { return isWS(c) || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// The syntax error of text as a whole JSON document, or success.
base::Error validate(std::string_view s) {
  Parser v(s.data(), s.data() + s.size());
  v.skipWS();
  if (!v.skipValue()) return std::move(v.error());
  v.skipWS();
  if (!v.atEnd()) {
    v.syntax("after top-level value");
    return std::move(v.error());
  }
  return {};
}

// Decodes json into m. With wholeFirst, the text must be one well-formed
// JSON value before its meaning is looked at, so a syntax error anywhere wins
// over any other error; without it (a direct UnmarshalJSON) the first
// character alone decides an unknown type, as the game's readers do.
base::Error decode(Message& m, std::string_view json, bool wholeFirst) {
  std::string_view s = trim(json);
  if (s.empty()) {
    if (wholeFirst) return base::Error("chat: unexpected end of JSON input", &kDecodeError);
    return base::Error::wrap("", base::eof(), &kDecodeError);
  }
  char c = s.front();
  if (c != '"' && c != '[' && c != '{') {
    if (wholeFirst) {
      if (base::Error e = validate(s); !e.ok()) return e;
    }
    return base::Error(unknownTypeText(c), &kDecodeError);
  }
  Parser p(s.data(), s.data() + s.size());
  bool ok = p.component(m, 1);
  if (ok) {
    p.skipWS();
    if (p.atEnd()) return {};
    p.syntax("after top-level value");
  }
  if (!p.syntaxError()) {
    if (base::Error e = validate(s); !e.ok()) return e;
  }
  return std::move(p.error());
}

// JSON string writing: JSON's short escapes; "<", ">", "&", the other
// controls and U+2028/U+2029 as \u00XX-style escapes, so the text is safe
// inside HTML and script text too; invalid UTF-8 becomes \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  constexpr std::string_view kShortFrom = "\"\\\n\r\t\b\f", kShortTo = "\"\\nrtbf";
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && !std::strchr("\"\\<>&", c); };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.substr(run, i - run));
    if (i == s.size()) break;
    char32_t cp;
    size_t n = text::DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (size_t k = cp < 0x80 ? kShortFrom.find(static_cast<char>(cp)) : std::string_view::npos;
               k != std::string_view::npos) {
      out += '\\';
      out += kShortTo[k];
    } else if (cp < 0x80 || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

base::Error appendJSON(const Message& m, std::string& out) {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (m.Translate.empty() || !m.Text.empty()) {
    key("text");
    appendJSONString(out, m.Text);
  }
  if (m.Bold) key("bold"), out += "true";
  if (m.Italic) key("italic"), out += "true";
  if (m.UnderLined) key("underlined"), out += "true";
  if (m.StrikeThrough) key("strikethrough"), out += "true";
  if (m.Obfuscated) key("obfuscated"), out += "true";
  if (!m.Font.empty()) key("font"), appendJSONString(out, m.Font);
  if (!m.Color.empty()) key("color"), appendJSONString(out, m.Color);
  if (!m.Insertion.empty()) key("insertion"), appendJSONString(out, m.Insertion);
  if (m.ClickEvent) {
    key("clickEvent");
    out += "{\"action\":";
    appendJSONString(out, m.ClickEvent->Action);
    out += ",\"value\":";
    appendJSONString(out, m.ClickEvent->Value);
    out += '}';
  }
  if (m.HoverEvent) {
    key("hoverEvent");
    out += "{\"action\":";
    appendJSONString(out, m.HoverEvent->Action);
    out += ",\"contents\":";
    const std::string& raw = m.HoverEvent->Contents;
    if (raw.empty()) {
      out += "null";
    } else {
      if (base::Error e = validate(raw); !e.ok()) {
        return base::Error::wrap("chat: hover contents are not JSON: ", e, &kDecodeError);
      }
      out += raw;
    }
    out += ",\"value\":";
    if (base::Error e = appendJSON(m.HoverEvent->Value, out); !e.ok()) return e;
    out += '}';
  }
  if (!m.Translate.empty()) key("translate"), appendJSONString(out, m.Translate);
  if (!m.Fallback.empty()) key("fallback"), appendJSONString(out, m.Fallback);
  auto list = [&](std::string_view k, const std::vector<Message>& l) -> base::Error {
    if (l.empty()) return {};
    key(k);
    out += '[';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += ',';
      if (base::Error e = appendJSON(l[i], out); !e.ok()) return e;
    }
    out += ']';
    return {};
  };
  if (base::Error e = list("with", m.With); !e.ok()) return e;
  if (base::Error e = list("extra", m.Extra); !e.ok()) return e;
  out += '}';
  return {};
}

}  // namespace

base::Error Message::UnmarshalJSON(std::string_view json) { return decode(*this, json, false); }

base::Result<Message> ParseJSON(std::string_view json) {
  Message m;
  if (base::Error e = decode(m, json, true); !e.ok()) return e;
  return m;
}

base::Error Message::AppendJSON(std::string& out) const { return appendJSON(*this, out); }

base::Result<std::string> Message::MarshalJSON() const {
  std::string out;
  if (base::Error e = appendJSON(*this, out); !e.ok()) return e;
  return out;
}

net::packet::IOResult Message::ReadFrom(net::packet::Reader& r) {
  int32_t n = 0;
  net::packet::IOResult res = net::packet::DecodeVarInt(r.Current(), r.Current() + r.Remaining(), n);
  r.Skip(static_cast<size_t>(res.n));
  if (!res.ok()) return res;
  if (n < 0) {
    res.err = net::packet::detail::negativeLength("String", n);
    return res;
  }
  auto len = static_cast<size_t>(n);
  if (base::Error e = r.ShortReadError(len); !e.ok()) {
    res.n += static_cast<int64_t>(r.Skip(len));
    res.err = std::move(e);
    return res;
  }
  std::string_view json(reinterpret_cast<const char*>(r.Current()), len);
  r.Skip(len);
  res.n += n;
  // Decoded into a fresh component, so that a target reused packet after
  // packet holds exactly the received component, and keeps its old value
  // when the JSON is rejected.
  Message m;
  if (base::Error e = decode(m, json, true); !e.ok()) {
    res.err = std::move(e);
    return res;
  }
  *this = std::move(m);
  return res;
}

net::packet::IOResult Message::WriteTo(net::packet::Builder& w) const {
  std::string json;
  if (base::Error e = appendJSON(*this, json); !e.ok()) return {0, std::move(e)};
  net::packet::IOResult res = net::packet::VarInt(static_cast<int32_t>(json.size())).WriteTo(w);
  if (!res.ok()) return res;
  w.Write(std::string_view(json));
  res.n += static_cast<int64_t>(json.size());
  return res;
}

bool Message::operator==(const Message& o) const {
  auto hoverEq = [](const Box<chat::HoverEvent>& a, const Box<chat::HoverEvent>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  };
  return Text == o.Text && Bold == o.Bold && Italic == o.Italic && UnderLined == o.UnderLined &&
         StrikeThrough == o.StrikeThrough && Obfuscated == o.Obfuscated && Font == o.Font &&
         Color == o.Color && Insertion == o.Insertion && ClickEvent == o.ClickEvent &&
         hoverEq(HoverEvent, o.HoverEvent) && Translate == o.Translate && Fallback == o.Fallback && With == o.With &&
         Extra == o.Extra;
}

}  // namespace chat
