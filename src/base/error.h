// Error values: empty means success; a failure carries its text, an optional
// kind tag, an optional typed detail and the cause it wraps, so that callers
// can match a kind anywhere along the chain (is) and reach a typed detail
// anywhere along it (as).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// A kind tag. Compare by address: every tag is one inline constant.
struct Kind {
  const char* name;
};

// End of data before anything was read.
inline constexpr Kind kEOF{"EOF"};
// End of data in the middle of a fixed-size read.
inline constexpr Kind kUnexpectedEOF{"unexpected EOF"};

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text, const Kind* kind = nullptr);

  // Build "context + cause text", keeping the cause reachable.
  static Error wrap(std::string_view context, Error cause, const Kind* kind = nullptr);
  // An error whose whole text is text and whose cause is cause.
  static Error withCause(std::string text, Error cause, const Kind* kind = nullptr);
  // A copy of this error that also carries a typed detail, found by as<T>().
  template <class T>
  Error with(T detail) const;

  bool ok() const { return rep_ == nullptr; }
  const std::string& text() const;
  const Kind* kind() const;
  const Error& cause() const;

  // True when this error or any error it wraps has the kind.
  bool is(const Kind& k) const;
  // The first detail of type T along the chain, or null.
  template <class T>
  const T* as() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  const Kind* kind = nullptr;
  Error cause;
  std::any detail;
};

inline const Kind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

inline bool is(const Error& e, const Kind& k) { return e.is(k); }

Error eof();            // "EOF" with kind kEOF
Error unexpectedEOF();  // "unexpected EOF" with kind kUnexpectedEOF

// fmt-formatted error text: errorf("length is {}", n).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

template <class T>
Error Error::with(T detail) const {
  auto rep = std::make_shared<Rep>();
  if (rep_) *rep = *rep_;
  rep->detail = std::move(detail);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

template <class T>
const T* Error::as() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.rep_.get()) {
    if (const T* d = std::any_cast<T>(&r->detail)) return d;
  }
  return nullptr;
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
