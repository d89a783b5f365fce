#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace merovane {

template <typename Signature>
class UniqueFunction;

// A callable that owns what it captures and may only be moved, so that
// move-only parts (descriptors, channel ends, writers) travel straight into
// it instead of riding in a shared box as std::function would need. Called
// like std::function: through a const handle, with the target free to
// change its own state.
template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}  // NOLINT: as std::function converts from null

  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f)  // NOLINT: converts like std::function
      : target_(std::make_unique<Target<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  explicit operator bool() const { return target_ != nullptr; }

  // Calling an empty one is a programming error, as with std::function.
  R operator()(Args... args) const {
    if (!target_) throw std::bad_function_call();
    return target_->call(std::forward<Args>(args)...);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <typename F>
  struct Target final : Callable {
    template <typename G>
    explicit Target(G&& g) : fn(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(fn, std::forward<Args>(args)...); }
    F fn;
  };

  std::unique_ptr<Callable> target_;
};

}  // namespace merovane
