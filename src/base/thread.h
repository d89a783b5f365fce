#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_function.h"

namespace merovane {

// Default stack of the program's threads; the environment variable
// MEROVANE_MIN_STACK (bytes) replaces it when set to a number.
std::size_t default_thread_stack();

// A started joinable thread. Joining is optional; a handle destroyed without
// join() detaches the thread.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(pthread_t t) : thread_(t), joinable_(true) {}
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// A thread's body; it may own move-only parts outright.
using ThreadBody = UniqueFunction<void()>;

// Starts a thread whose name (at most 15 bytes) shows in
// /proc/PID/task/*/comm. stack_size 0 means default_thread_stack().
// Fails with the system's text when the thread cannot be created.
Result<JoinHandle> spawn_thread(std::string_view name, ThreadBody body,
                                std::size_t stack_size = 0);

// As spawn_thread, then detaches it.
Result<void> spawn_detached(std::string_view name, ThreadBody body,
                            std::size_t stack_size = 0);

// Ends the program at once with `message` on standard error and a failure
// status. For start-up failures that leave nothing to recover.
[[noreturn]] void fatal(std::string_view message);

}  // namespace merovane
