#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace merovane {

// A value or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  // The alternative is picked by position, so index 0 means success whatever T is.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    if (ok()) result_misuse("error() of a Result that holds a value");
    return std::get<1>(v_);
  }
  Error&& take_error() && {
    if (ok()) result_misuse("take_error() of a Result that holds a value");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // An empty optional means success, which is why `return {};` reports it.
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Asked of a success, both end the process (result_misuse): there is no
  // error to give.
  const Error& error() const {
    if (ok()) result_misuse("error() of a successful Result<void>");
    return *error_;
  }
  Error&& take_error() && {
    if (ok()) result_misuse("take_error() of a successful Result<void>");
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok_result() { return {}; }

}  // namespace merovane

// Returns the error of `expr` (a Result) from the enclosing function.
#define MEROVANE_TRY(expr)                                 \
  do {                                                     \
    auto merovane_try_r_ = (expr);                         \
    if (!merovane_try_r_.ok())                             \
      return std::move(merovane_try_r_).take_error();      \
  } while (0)

// `lhs` (a declaration such as `auto x` or a variable) takes the value of
// the Result expression that follows, or the enclosing function returns its
// error.
#define MEROVANE_ASSIGN_OR_RETURN(lhs, ...) \
  MEROVANE_ASSIGN_OR_RETURN_(MEROVANE_RESULT_CONCAT_(merovane_aor_, __LINE__), lhs, (__VA_ARGS__))
#define MEROVANE_RESULT_CONCAT_(a, b) MEROVANE_RESULT_CONCAT2_(a, b)
#define MEROVANE_RESULT_CONCAT2_(a, b) a##b
#define MEROVANE_ASSIGN_OR_RETURN_(tmp, lhs, expr)   \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  lhs = std::move(tmp).value()
