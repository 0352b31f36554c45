#include "chat/type.h"

#include "net/packet/types.h"

namespace chat {

namespace packet = net::packet;

packet::IOResult Type::ReadFrom(packet::Reader& r) {
  packet::VarInt id;
  packet::IOResult res = id.ReadFrom(r);
  if (!res.ok()) return res;
  ID = id;
  packet::IOResult part = SenderName.ReadFrom(r);
  res.n += part.n;
  if (!part.ok()) {
    res.err = std::move(part.err);
    return res;
  }
  packet::Boolean has;
  part = has.ReadFrom(r);
  res.n += part.n;
  if (!part.ok()) {
    res.err = std::move(part.err);
    return res;
  }
  if (!has) {
    TargetName.reset();
    return res;
  }
  Message target;
  part = target.ReadFrom(r);
  res.n += part.n;
  if (!part.ok()) {
    res.err = std::move(part.err);
    return res;
  }
  TargetName = std::move(target);
  return res;
}

packet::IOResult Type::WriteTo(packet::Builder& w) const {
  packet::IOResult res = packet::VarInt(ID).WriteTo(w);
  packet::IOResult part = SenderName.WriteTo(w);
  res.n += part.n;
  if (!part.ok()) {
    res.err = std::move(part.err);
    return res;
  }
  part = packet::Boolean(TargetName.has_value()).WriteTo(w);
  res.n += part.n;
  if (TargetName) {
    part = TargetName->WriteTo(w);
    res.n += part.n;
    if (!part.ok()) res.err = std::move(part.err);
  }
  return res;
}

Message Type::Decorate(const Message& content, const Decoration& d) const {
  Message m;
  m.Translate = d.TranslationKey;
  m.With.reserve(d.Parameters.size());
  for (const std::string& p : d.Parameters) {
    if (p == "sender") {
      m.With.push_back(SenderName);
    } else if (p == "target") {
      // A chat type that names a target the packet did not send: an empty
      // argument rather than a crash.
      m.With.push_back(TargetName ? *TargetName : Message());
    } else if (p == "content") {
      m.With.push_back(content);
    } else {
      m.With.emplace_back(std::string("<nil>"));
    }
  }
  if (d.Style) {
    const chat::Style& s = *d.Style;
    m.Bold = s.Bold;
    m.Italic = s.Italic;
    m.UnderLined = s.UnderLined;
    m.StrikeThrough = s.StrikeThrough;
    m.Obfuscated = s.Obfuscated;
    m.Font = s.Font;
    m.Color = s.Color;
    m.Insertion = s.Insertion;
  }
  return m;
}

}  // namespace chat
