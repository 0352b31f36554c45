/*
 * Builds and walks chains of errors. A failure points to a shared Rep that is filled first and
 * then held as const, so copies of an Error share it; success is a null pointer. Each Rep holds
 * its cause as another Error, and is() follows these until it meets the null one.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text, const Kind* kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep_ = std::move(rep);
}

Error Error::wrap(std::string_view context, Error cause, const Kind* kind) {
  auto rep = std::make_shared<Rep>();
  rep->text.reserve(context.size() + cause.text().size());
  rep->text.append(context).append(cause.text());
  rep->kind = kind;
  // Moved only after its text was copied above.
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::withCause(std::string text, Error cause, const Kind* kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::text() const {
  // Static, so the returned reference stays valid after a success value is gone.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return rep_ ? rep_->cause : none;
}

bool Error::is(const Kind& k) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.rep_.get()) {
    if (r->kind == &k) return true;
  }
  return false;
}

Error eof() {
  static const Error e("EOF", &kEOF);
  return e;
}

Error unexpectedEOF() {
  static const Error e("unexpected EOF", &kUnexpectedEOF);
  return e;
}

}  // namespace base
