// Chat components: the styled text trees the game sends as JSON, their JSON and
// packet-field forms, and their rendering to text (with ANSI escape sequences,
// or plain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/packet/io.h"

namespace data::lang {
class Language;
}

namespace chat {

// Every failure to decode a component (syntax, wrong kind of value, unknown
// top-level type, nesting too deep) carries this kind.
inline constexpr base::Kind kDecodeError{"chat: decoding error"};

// Components nested deeper than this fail to decode.
inline constexpr int kMaxDepth = 512;

// An owning pointer that copies its pointee: lets a component hold a record
// that itself holds a component, with value semantics.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct ClickEvent {
  std::string Action;
  std::string Value;
};

struct HoverEvent;

struct Message {
  std::string Text;
  bool Bold = false;
  bool Italic = false;
  bool UnderLined = false;
  bool StrikeThrough = false;
  bool Obfuscated = false;
  std::string Font;
  std::string Color;
  std::string Insertion;
  std::optional<chat::ClickEvent> ClickEvent;
  Box<chat::HoverEvent> HoverEvent;
  std::string Translate;
  // The format shown when no language table has Translate (key "fallback").
  std::string Fallback;
  std::vector<Message> With;
  std::vector<Message> Extra;

  static constexpr std::string_view kTypeName = "chat.Message";
  // On the wire a component is a String: at least its one-byte length.
  static constexpr size_t kMinWireSize = 1;

  Message() = default;
  // A plain text run.
  explicit Message(std::string text);

  // Fills the component from one JSON value (a string, an array or an
  // object). Keys absent from an object leave their fields as they were.
  base::Error UnmarshalJSON(std::string_view json);
  // The JSON form: keys in declaration order, no white space. Fails only for
  // hover contents that a program set to text that is not JSON.
  base::Result<std::string> MarshalJSON() const;
  // Appends the JSON form to out (the same rules and failure as MarshalJSON;
  // on failure out holds a partial text).
  base::Error AppendJSON(std::string& out) const;

  // The packet field: a String holding the JSON.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;

  // The rendering with ANSI escape sequences for colours and styles.
  // Translations come from lang over the built-in English table (null:
  // English alone).
  std::string String(const data::lang::Language* lang = nullptr) const;
  void AppendString(std::string& out, const data::lang::Language* lang = nullptr) const;
  // The plain rendering.
  std::string ClearString(const data::lang::Language* lang = nullptr) const;
  void AppendClearString(std::string& out, const data::lang::Language* lang = nullptr) const;

  // A copy whose Extra has the given components appended in order.
  template <class... M>
  Message Append(M&&... components) const;
  // A copy whose Color is color.
  Message SetColor(std::string color) const;

  bool operator==(const Message&) const;
};

struct HoverEvent {
  std::string Action;
  // Any JSON value, kept verbatim; empty when there is none (written as null).
  std::string Contents;
  Message Value;

  bool operator==(const HoverEvent&) const = default;
};

// Defined here, where HoverEvent is complete: they copy or destroy a
// component.
inline Message::Message(std::string text) : Text(std::move(text)) {}

template <class... M>
Message Message::Append(M&&... components) const {
  Message m = *this;
  (m.Extra.emplace_back(std::forward<M>(components)), ...);
  return m;
}

inline Message Message::SetColor(std::string color) const {
  Message m = *this;
  m.Color = std::move(color);
  return m;
}

inline bool operator==(const ClickEvent& a, const ClickEvent& b) {
  return a.Action == b.Action && a.Value == b.Value;
}

// Decodes a component the way a packet carries it, but from JSON text: the
// text must be one well-formed JSON value (malformed JSON is a syntax error
// whatever its first character).
base::Result<Message> ParseJSON(std::string_view json);

// Converts the legacy "§" formatting codes of text: with ansi each known code
// becomes ESC "[" code "m", without it the code is removed; unknown codes
// (upper-case letters, "k") are left as they are. The flag is true when a code
// was turned into an escape sequence.
std::pair<std::string, bool> TransCtrlSeq(std::string_view text, bool ansi);
// Appends the conversion to out; returns the flag.
bool AppendTransCtrlSeq(std::string& out, std::string_view text, bool ansi);

}  // namespace chat
