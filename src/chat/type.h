// The chat-type reference that player chat and disguised chat packets carry,
// and the building of the displayed message from a chat type's decoration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "net/packet/io.h"

namespace chat {

// The style of a decoration; every key is optional in the registry codec.
struct Style {
  bool Bold = false;
  bool Italic = false;
  bool UnderLined = false;
  bool StrikeThrough = false;
  bool Obfuscated = false;
  std::string Color;
  std::string Insertion;
  std::string Font;

  bool operator==(const Style&) const = default;
};

// A chat type's recipe for the displayed message: a translation key and which
// of "sender", "target" and "content" fill its placeholders.
struct Decoration {
  std::string TranslationKey;
  std::vector<std::string> Parameters;
  std::optional<chat::Style> Style;

  bool operator==(const Decoration&) const = default;
};

struct Type {
  int32_t ID = 0;
  Message SenderName;
  std::optional<Message> TargetName;

  static constexpr std::string_view kTypeName = "chat.Type";
  // A VarInt, a String and a Boolean at the least.
  static constexpr size_t kMinWireSize = 3;

  // VarInt ID, the sender name, a Boolean, and the target name when the
  // Boolean is true. Reading stops at the first failing part.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;

  // The displayed message: the decoration's key translated with one argument
  // per parameter ("sender", "target", "content"; any other name gives the
  // text "<nil>", and "target" without a target name an empty component),
  // styled by the decoration's style.
  Message Decorate(const Message& content, const Decoration& d) const;
};

}  // namespace chat
