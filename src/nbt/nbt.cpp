#include "nbt/nbt.h"

#include <cctype>
#include <cmath>
#include <map>

#include "text/fold.h"
#include "text/quote.h"

namespace nbt {

base::Error ErrEND() {
  static const base::Error e("unexpected TAG_End", &kErrEND);
  return e;
}

namespace {

// Names in error paths are cut to this many bytes: every level of a deep
// path repeats the text below it, so unbounded names would make the error
// itself quadratic in the input.
constexpr size_t kMaxQuotedName = 256;

std::string hexTag(uint8_t tag) { return fmt::format("{:#04x}", tag); }

}  // namespace

std::string quoteName(std::string_view name) {
  bool cut = name.size() > kMaxQuotedName;
  std::string out = text::Quote(cut ? name.substr(0, kMaxQuotedName) : name);
  if (cut) out += "...";
  return out;
}

base::Error Decoder::depthError() {
  static const base::Error e(fmt::format("tag nesting deeper than {} levels", kMaxDepth), &kTooDeep);
  return e;
}

base::Error Decoder::readString(std::string_view& s) {
  int16_t n = 0;
  if (auto e = readInt(n); !e.ok()) return e;
  if (n < 0) return base::Error("string length less than 0");
  const uint8_t* p = nullptr;
  if (auto e = take(static_cast<size_t>(n), p); !e.ok()) return e;
  s = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return {};
}

base::Error Decoder::readHeader(uint8_t& tag, std::string_view& name) {
  if (auto e = readByte(tag); !e.ok()) return e;
  if (tag == TagEnd) {
    name = {};
    return {};
  }
  if (tag == 0x1F || tag == 0x78) {
    return base::errorf("unknown Tag {}, which seems like {} header and you should uncompress it first",
                        hexTag(tag), tag == 0x1F ? "gzip" : "zlib");
  }
  return readString(name);
}

base::Error Decoder::skip(uint8_t tag) {
  auto skipN = [this](uint64_t n) -> base::Error {
    if (n > remaining()) {
      auto e = detail::eofFor(remaining());
      p_ = end_;
      return e;
    }
    p_ += n;
    return {};
  };
  auto count = [this](int32_t& n) { return readInt(n); };
  int32_t n = 0;
  switch (tag) {
    case TagByte: return skipN(1);
    case TagShort: return skipN(2);
    case TagInt:
    case TagFloat: return skipN(4);
    case TagLong:
    case TagDouble: return skipN(8);
    case TagByteArray:
      if (auto e = count(n); !e.ok()) return e;
      return n > 0 ? skipN(static_cast<uint64_t>(n)) : base::Error();
    case TagIntArray:
      if (auto e = count(n); !e.ok()) return e;
      return n > 0 ? skipN(static_cast<uint64_t>(n) * 4) : base::Error();
    case TagLongArray:
      if (auto e = count(n); !e.ok()) return e;
      return n > 0 ? skipN(static_cast<uint64_t>(n) * 8) : base::Error();
    case TagString: {
      std::string_view s;
      return readString(s);
    }
    case TagList: {
      uint8_t elem = 0;
      if (auto e = readByte(elem); !e.ok()) return e;
      if (auto e = count(n); !e.ok()) return e;
      if (auto e = enter(); !e.ok()) return e;
      base::Error e;
      if (n > 0) {
        switch (elem) {
          case TagByte: e = skipN(static_cast<uint64_t>(n)); break;
          case TagShort: e = skipN(static_cast<uint64_t>(n) * 2); break;
          case TagInt:
          case TagFloat: e = skipN(static_cast<uint64_t>(n) * 4); break;
          case TagLong:
          case TagDouble: e = skipN(static_cast<uint64_t>(n) * 8); break;
          case TagEnd: return base::Error("unknown to read " + hexTag(elem));
          default:
            for (int32_t i = 0; i < n && e.ok(); i++) e = skip(elem);
        }
      }
      leave();
      return e;
    }
    case TagCompound: {
      if (auto e = enter(); !e.ok()) return e;
      for (;;) {
        uint8_t t = 0;
        std::string_view name;
        if (auto e = readHeader(t, name); !e.ok()) return e;
        if (t == TagEnd) break;
        if (auto e = skip(t); !e.ok()) return e;
      }
      leave();
      return {};
    }
    default:
      return base::Error("unknown to read " + hexTag(tag));
  }
}

base::Error RawMessage::UnmarshalNBT(uint8_t tag, Decoder& d) {
  if (tag == TagEnd) return ErrEND();
  const uint8_t* start = d.position();
  if (auto e = d.skip(tag); !e.ok()) return e;
  Type = tag;
  Data.assign(start, d.position());
  return {};
}

std::string RawMessage::String() const {
  if (Type == TagEnd) return {};
  Decoder d(Data);
  std::string out;
  if (auto e = StringifiedMessage(d, Type, out); !e.ok()) return "<Invalid: " + e.text() + ">";
  return out;
}

// ---- generic tree ----

base::Error decodeGeneric(Decoder& d, uint8_t tag, Value& v) {
  switch (tag) {
    case TagEnd:
      return ErrEND();
    case TagByte: {
      uint8_t b = 0;
      if (auto e = d.readByte(b); !e.ok()) return e;
      v.v = static_cast<int8_t>(b);
      return {};
    }
    case TagShort: {
      int16_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      v.v = x;
      return {};
    }
    case TagInt: {
      int32_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      v.v = x;
      return {};
    }
    case TagLong: {
      int64_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      v.v = x;
      return {};
    }
    case TagFloat: {
      float x = 0;
      if (auto e = d.readFloat(x); !e.ok()) return e;
      v.v = x;
      return {};
    }
    case TagDouble: {
      double x = 0;
      if (auto e = d.readDouble(x); !e.ok()) return e;
      v.v = x;
      return {};
    }
    case TagByteArray: {
      std::vector<uint8_t> x;
      if (auto e = decodeValue(d, tag, x); !e.ok()) return e;
      v.v = std::move(x);
      return {};
    }
    case TagString: {
      std::string_view s;
      if (auto e = d.readString(s); !e.ok()) return e;
      v.v = std::string(s);
      return {};
    }
    case TagList: {
      List x;
      if (auto e = detail::decodeList(d, x); !e.ok()) return e;
      v.v = std::move(x);
      return {};
    }
    case TagCompound: {
      Compound x;
      if (auto e = detail::decodeMap(d, x); !e.ok()) return e;
      v.v = std::move(x);
      return {};
    }
    case TagIntArray: {
      std::vector<int32_t> x;
      if (auto e = decodeValue(d, tag, x); !e.ok()) return e;
      v.v = std::move(x);
      return {};
    }
    case TagLongArray: {
      std::vector<int64_t> x;
      if (auto e = decodeValue(d, tag, x); !e.ok()) return e;
      v.v = std::move(x);
      return {};
    }
    default:
      return detail::unknownTag(tag);
  }
}

base::Error encodeGeneric(std::vector<uint8_t>& out, const Value& v) {
  return std::visit(
      [&](const auto& x) -> base::Error {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::same_as<X, std::monostate>) {
          return base::Error("unsupported type 0x0");
        } else {
          return encodePayload(out, tagOf(x), x);
        }
      },
      v.v);
}

// ---- stringified form ----

namespace {

bool bareChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
         c == '.' || c == '+';
}

void writeSnbtString(std::string& out, std::string_view s) {
  bool bare = true;
  size_t singles = 0, doubles = 0;
  for (char c : s) {
    if (!bareChar(c)) bare = false;
    if (c == '\'') singles++;
    if (c == '"') doubles++;
  }
  if (bare) {
    out.append(s);
    return;
  }
  char q = singles < doubles ? '\'' : '"';
  out.push_back(q);
  for (char c : s) {
    if (c == q || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(q);
}

template <class F>
void writeFixed(std::string& out, F f, char suffix) {
  if (std::isnan(f))
    out += "NaN";
  else if (std::isinf(f))
    out += f > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{:.10f}", f);
  out.push_back(suffix);
}

template <class I>
base::Error writeNumArray(Decoder& d, std::string& out, const char* open, char suffix) {
  int32_t n = 0;
  if (auto e = d.readInt(n); !e.ok()) return e;
  out += open;
  for (int32_t i = 0; i < n; i++) {
    I x;
    if (auto e = d.readInt(x); !e.ok()) return e;
    if (i) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", x);
    out.push_back(suffix);
  }
  out.push_back(']');
  return {};
}

}  // namespace

base::Error StringifiedMessage(Decoder& d, uint8_t tag, std::string& out) {
  switch (tag) {
    case TagByte: {
      uint8_t b = 0;
      if (auto e = d.readByte(b); !e.ok()) return e;
      fmt::format_to(std::back_inserter(out), "{}B", b);
      return {};
    }
    case TagShort: {
      int16_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      fmt::format_to(std::back_inserter(out), "{}S", x);
      return {};
    }
    case TagInt: {
      int32_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      fmt::format_to(std::back_inserter(out), "{}", x);
      return {};
    }
    case TagLong: {
      int64_t x = 0;
      if (auto e = d.readInt(x); !e.ok()) return e;
      fmt::format_to(std::back_inserter(out), "{}L", x);
      return {};
    }
    case TagFloat: {
      float x = 0;
      if (auto e = d.readFloat(x); !e.ok()) return e;
      writeFixed(out, x, 'F');
      return {};
    }
    case TagDouble: {
      double x = 0;
      if (auto e = d.readDouble(x); !e.ok()) return e;
      writeFixed(out, x, 'D');
      return {};
    }
    case TagByteArray:
      return writeNumArray<uint8_t>(d, out, "[B;", 'B');
    case TagIntArray:
      return writeNumArray<int32_t>(d, out, "[I;", 'I');
    case TagLongArray:
      return writeNumArray<int64_t>(d, out, "[L;", 'L');
    case TagString: {
      std::string_view s;
      if (auto e = d.readString(s); !e.ok()) return e;
      writeSnbtString(out, s);
      return {};
    }
    case TagList: {
      uint8_t elem = 0;
      int32_t n = 0;
      if (auto e = d.readByte(elem); !e.ok()) return e;
      if (auto e = d.readInt(n); !e.ok()) return e;
      if (auto e = d.enter(); !e.ok()) return e;
      out.push_back('[');
      for (int32_t i = 0; i < n; i++) {
        if (i) out.push_back(',');
        if (auto e = StringifiedMessage(d, elem, out); !e.ok()) return e;
      }
      out.push_back(']');
      d.leave();
      return {};
    }
    case TagCompound: {
      if (auto e = d.enter(); !e.ok()) return e;
      out.push_back('{');
      for (bool first = true;; first = false) {
        uint8_t t = 0;
        std::string_view name;
        if (auto e = d.readHeader(t, name); !e.ok()) return e;
        if (t == TagEnd) break;
        if (!first) out.push_back(',');
        writeSnbtString(out, name);
        out.push_back(':');
        if (auto e = StringifiedMessage(d, t, out); !e.ok()) return e;
      }
      out.push_back('}');
      d.leave();
      return {};
    }
    default:
      return base::Error("unknown to read " + hexTag(tag));
  }
}

// ---- helpers of the typed codec ----

namespace detail {

base::Error mismatch(const char* tagName, std::string_view target) {
  return base::errorf("cannot parse {} as {}", tagName, target);
}

base::Error unknownTag(uint8_t tag) { return base::Error("unknown Tag " + hexTag(tag)); }

base::Error eofFor(size_t remaining) { return remaining == 0 ? base::eof() : base::unexpectedEOF(); }

base::Error unknownField(std::string_view name) { return base::Error("unknown field " + quoteName(name)); }

base::Error wrapTag(std::string_view name, base::Error cause) {
  return base::Error::wrap("fail to decode tag " + quoteName(name) + ": ", std::move(cause));
}

size_t minPayload(uint8_t tag) {
  switch (tag) {
    case TagShort:
    case TagString:
      return 2;
    case TagInt:
    case TagFloat:
    case TagByteArray:
    case TagIntArray:
    case TagLongArray:
      return 4;
    case TagLong:
    case TagDouble:
      return 8;
    case TagList:
      return 5;
    default:
      return 1;
  }
}

base::Error writeString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.size() > 0xFFFF) return base::errorf("string of {} bytes is too long for NBT", s.size());
  putInt(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

base::Error writeHeader(std::vector<uint8_t>& out, uint8_t tag, std::string_view name) {
  if (tag == TagEnd) {
    out.push_back(TagEnd);
    return {};
  }
  out.push_back(tag);
  return writeString(out, name);
}

const FieldInfo* FieldTable::findFold(std::string_view name) const {
  for (const auto& f : fields) {
    if (text::EqualFold(f.key, name)) return &f;
  }
  return nullptr;
}

void buildTable(std::vector<Candidate> cands, FieldTable& table) {
  // For each key: the shallowest fields; among those a single one, or the
  // single one with a declared key; otherwise the key is dropped.
  std::map<std::string, std::vector<size_t>, std::less<>> byKey;
  for (size_t i = 0; i < cands.size(); i++) byKey[cands[i].key].push_back(i);
  std::vector<bool> keep(cands.size(), false);
  for (auto& [key, idx] : byKey) {
    int minDepth = cands[idx[0]].depth;
    for (size_t i : idx) minDepth = std::min(minDepth, cands[i].depth);
    std::vector<size_t> top;
    for (size_t i : idx) {
      if (cands[i].depth == minDepth) top.push_back(i);
    }
    if (top.size() == 1) {
      keep[top[0]] = true;
      continue;
    }
    size_t tagged = 0, pick = 0;
    for (size_t i : top) {
      if (cands[i].tagged) tagged++, pick = i;
    }
    if (tagged == 1) keep[pick] = true;
  }
  for (size_t i = 0; i < cands.size(); i++) {
    if (!keep[i]) continue;
    table.fields.push_back(FieldInfo{cands[i].key, cands[i].opts, cands[i].ops.get()});
    table.owned.push_back(std::move(cands[i].ops));
  }
}

std::string qualifiedName(std::string_view pretty) {
  // "... [with T = ns::Type; ...]" (g++) or "... [T = ns::Type]" (clang).
  std::string_view s = pretty;
  if (auto p = s.find("T = "); p != std::string_view::npos) s = s.substr(p + 4);
  if (auto p = s.find_first_of(";]"); p != std::string_view::npos) s = s.substr(0, p);
  std::string name(s);
  for (std::string_view anon : {"(anonymous namespace)::", "{anonymous}::"}) {
    for (size_t p; (p = name.find(anon)) != std::string::npos;) name.erase(p, anon.size());
  }
  // Each qualified name keeps its innermost namespace, as "package.Type";
  // template arguments go between square brackets.
  std::string out;
  auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  for (size_t i = 0; i < name.size();) {
    if (!isIdent(name[i])) {
      char c = name[i++];
      out.push_back(c == '<' ? '[' : c == '>' ? ']' : c);
      continue;
    }
    size_t j = i;
    while (j < name.size() && isIdent(name[j])) j++;
    std::string_view q(name.data() + i, j - i);
    size_t last = q.rfind("::");
    if (last != std::string_view::npos) {
      size_t prev = last == 0 ? std::string_view::npos : q.rfind("::", last - 1);
      size_t from = prev == std::string_view::npos ? 0 : prev + 2;
      out.append(q.substr(from, last - from)).append(".").append(q.substr(last + 2));
    } else {
      out.append(q);
    }
    i = j;
  }
  return out;
}

}  // namespace detail
}  // namespace nbt
