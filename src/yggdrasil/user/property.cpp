/*
 * Encodes and decodes a property as one tuple of name, value and optional signature. Both
 * directions list the fields in the same order, which the wire format depends on.
 */
#include "yggdrasil/user/property.h"

#include <utility>

namespace yggdrasil::user {

using net::packet::IOResult;

namespace {

// Writes s as a String without copying it.
struct StringRef {
  std::string_view s;
  IOResult WriteTo(net::packet::Builder& w) const {
    IOResult res = net::packet::VarInt(static_cast<int32_t>(s.size())).WriteTo(w);
    w.Write(s);
    // The count starts with the length prefix: five characters after a one-byte prefix give 6.
    res.n += static_cast<int64_t>(s.size());
    return res;
  }
};

}  // namespace

IOResult Property::WriteTo(net::packet::Builder& w) const {
  bool signed_ = !Signature.empty();
  return net::packet::Tuple(StringRef{Name}, StringRef{Value}, net::packet::Boolean(signed_),
                            net::packet::Opt(signed_, StringRef{Signature}))
      .WriteTo(w);
}

IOResult Property::ReadFrom(net::packet::Reader& r) {
  net::packet::String name, value;
  net::packet::Option<net::packet::String> signature;
  IOResult res = net::packet::Tuple(name, value, signature).ReadFrom(r);
  if (!res.ok()) return res;
  Name = std::move(name);
  Value = std::move(value);
  // An absent signature must overwrite the member, or a reused object would keep its earlier one.
  Signature = signature.Has ? std::move(signature.Val) : std::string();
  return res;
}

}  // namespace yggdrasil::user
