// A profile property: name, value and an optional signature.
#pragma once

#include <string>
#include <string_view>

#include "net/packet/packet.h"

namespace yggdrasil::user {

struct Property {
  std::string Name;
  std::string Value;
  std::string Signature;  // empty when the property is unsigned

  static constexpr std::string_view kTypeName = "user.Property";
  static constexpr size_t kMinWireSize = 3;

  // Name, Value, then the signature as an optional String that is present
  // exactly when Signature is not empty.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  // The same three fields as a tuple; an absent signature reads as empty.
  // On failure the property keeps its old value.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);

  bool operator==(const Property&) const = default;
};

}  // namespace yggdrasil::user
