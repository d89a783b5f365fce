#include "base/thread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace merovane {

namespace {

struct Start {
  std::string name;
  ThreadBody body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::size_t default_thread_stack() {
  if (const char* v = std::getenv("MEROVANE_MIN_STACK"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // Trailing characters void the whole value: "2m" falls back to 2 MiB. A plain "0" is accepted
    // here and raised to the system minimum by spawn_thread.
    if (end != nullptr && *end == '\0') return static_cast<std::size_t>(n);
  }
  return 2u * 1024u * 1024u;
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // Overwriting thread_ while it is joinable would leave that thread neither joined nor
    // detached, and its resources would never be reclaimed.
    detach();
    thread_ = other.thread_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

void JoinHandle::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

void JoinHandle::detach() {
  if (!joinable_) return;
  pthread_detach(thread_);
  joinable_ = false;
}

Result<JoinHandle> spawn_thread(std::string_view name, ThreadBody body,
                                std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack = stack_size != 0 ? stack_size : default_thread_stack();
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stack < min_stack) stack = min_stack;
  pthread_attr_setstacksize(&attr, stack);
  // Linux limits thread names to 15 bytes.
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, 15)), std::move(body)});
  pthread_t t{};
  const int rc = pthread_create(&t, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number instead of setting errno. The record is still owned
  // here, so this return frees it.
  if (rc != 0) return errno_error(rc);
  // The new thread owns the record now and may already have freed it, so nothing may read through
  // start from here on.
  start.release();
  return JoinHandle(t);
}

Result<void> spawn_detached(std::string_view name, ThreadBody body,
                            std::size_t stack_size) {
  MEROVANE_ASSIGN_OR_RETURN(auto handle, spawn_thread(name, std::move(body), stack_size));
  handle.detach();
  return {};
}

void fatal(std::string_view message) {
  std::string line = "merovane: ";
  line.append(message);
  line.push_back('\n');
  // After the records that led here, and never held up for long by a
  // reader of standard error that stopped.
  log_flush_at_exit(line);
  std::_Exit(1);
}

}  // namespace merovane
