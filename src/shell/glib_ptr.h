#pragma once

#include <glib-object.h>

#include <memory>

namespace merovane::shell {

// Owners for what GLib, GTK and WebKit hand over with a reference or an
// allocation, so that every return path gives it back exactly once.

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// A GObject reference owned by scope.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
// A string (or other block) from g_malloc.
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
// A NULL-terminated string array from g_malloc.
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The GError slot of a call: pass out(), read message(); freed by scope.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message(const char* otherwise = "") const { return error_ != nullptr ? error_->message : otherwise; }

 private:
  GError* error_ = nullptr;
};

}  // namespace merovane::shell
