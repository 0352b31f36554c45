// Result<T>: a value or an Error. The subset of std::expected this project
// uses; our own because clang 14 (the compiler of the fuzz build) cannot use
// libstdc++'s <expected>.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit like expected
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return *value_; }
  const T& value() const& { assert(has_value()); return *value_; }
  T&& value() && { assert(has_value()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
