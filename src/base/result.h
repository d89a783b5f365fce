/*
 * Carries either a success value or an Error as an ordinary return value. Callers test ok() before
 * reading one side; the accessors check that with assert, which NDEBUG builds drop. MEROVANE_TRY
 * chains calls by moving the error out and returning early, so the enclosing function's Result may
 * hold a different type.
 */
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

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  // The moved-from Error stays in the variant: ok() remains false, but its contents are spent.
  Error&& take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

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
  const Error& error() const { assert(!ok()); return *error_; }
  Error&& take_error() && { assert(!ok()); return std::move(*error_); }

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
