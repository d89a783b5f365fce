#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace merovane::testkit {

// The source end of an XDND drag, as a file manager offering file:// URIs
// runs it: its own window owns the drag selection and answers the target's
// requests for "text/uri-list" while the pointer moves. Positions are in
// root-window coordinates. Kept apart from the tests (Xlib's macros clash
// with GoogleTest).
class XdndSource {
 public:
  XdndSource(const std::string& display, std::vector<std::string> uris);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The drag comes over `target` (a top-level window that accepts drops).
  bool enter(unsigned long target);
  // The pointer is at (x, y); true once the target answered the position.
  bool move(int x, int y, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The drag leaves the target without a drop.
  void leave();
  // The button is released over the target; true once it said it finished.
  bool drop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the target said to the last position: whether it would take a drop.
  bool accepted() const { return accepted_; }

 private:
  // Serves the target's requests until a message of `type` arrives.
  bool wait_for(const char* type, std::chrono::milliseconds timeout);
  void send(const char* type, long l1, long l2, long l3, long l4);

  void* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long target_ = 0;
  long version_ = 5;
  bool accepted_ = false;
  std::string uri_list_;
};

}  // namespace merovane::testkit
