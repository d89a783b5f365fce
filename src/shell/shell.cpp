#include "shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/linux/stale_modules.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "lib/commands/app_state.h"
#include "lib/commands/command_bridge.h"
#include "lib/start_core.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/fonts.h"
#include "shell/glib_ptr.h"
#include "shell/rendering.h"

namespace merovane::shell {
namespace {

constexpr std::string_view kLog = "shell";
constexpr const char* kWindowLabel = "main";
constexpr const char* kMessageHandler = "merovane";
// 8 * 1024 * 1024 bytes; the failure message in run spells the same size as 8MiB, so the two
// change together.
constexpr std::size_t kContextStack = 8388608;

// What is built from the configuration before the application exists.
struct AppContext {
  // Borrowed: serve_asset streams these bytes without copying them, so they must stay in place
  // until the process ends.
  std::span<const Asset> assets;
  GdkPixbuf* icon = nullptr;  // null when the logo is missing or unreadable
};

// Everything but `state` belongs to the main thread.
struct Shell {
  ShellOptions options;
  AppContext context;
  GtkApplication* app = nullptr;
  WebKitWebView* view = nullptr;
  // Registered once by setup_app and kept to the end of the process, since
  // core threads and commands may still use it while the process exits.
  std::atomic<AppState*> state{nullptr};
  // Whether the window can be seen: false while it is minimised or hidden,
  // when previews are not worth handing to the page. Read by the video
  // output thread.
  std::atomic<bool> window_seen{true};
  DropTracker drops;
  // The last drag seen, held so that no later drag can take its address.
  GdkDragContext* held_drag = nullptr;
};

Shell* g_shell = nullptr;

// Work handed to the main loop, oldest first. The jobs travel through a
// lock of ours rather than inside GLib's source: GLib's own hand-off is
// invisible to ThreadSanitizer, which then takes a closure built on a
// worker and destroyed on the main loop for a race.
struct MainLoopJobs {
  Mutex mutex;
  std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
};

// Never destroyed: a job left waiting at exit may hand over more work as it
// goes (a dropped reply releases itself on the main loop).
MainLoopJobs& main_jobs() {
  static auto* jobs = new MainLoopJobs;
  return *jobs;
}

gboolean run_main_jobs(gpointer) {
  MainLoopJobs& q = main_jobs();
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(q.mutex);
      if (q.jobs.empty()) return G_SOURCE_REMOVE;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    job();
  }
}

// Runs `fn` on the main loop, after the work handed over before it; at once
// when called from it with nothing waiting.
void on_main_loop(std::function<void()> fn) {
  {
    MainLoopJobs& q = main_jobs();
    MutexLock lock(q.mutex);
    q.jobs.push_back(std::move(fn));
  }
  g_main_context_invoke(nullptr, run_main_jobs, nullptr);
}

// The application handle the core's callbacks hold: cheap to copy, usable
// from any thread.
class AppHandle {
 public:
  explicit AppHandle(Shell* shell) : shell_(shell) {}

  // Delivery is best effort: a page that is loading or gone misses it.
  void emit(const PageEvent& event) const {
    // The script text is built on the calling thread, so `event` need not outlive this call. The
    // view is looked at only inside the closure, because it may be destroyed between posting and
    // running.
    on_main_loop([shell = shell_, script = event_script(event)] {
      if (shell->view == nullptr) return;
      webkit_web_view_evaluate_javascript(shell->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // Matches the widget name that create_main_window sets, not the visible title, which may follow
  // the page. It walks GTK's own list, so it belongs on the main thread; the list is borrowed and
  // must not be freed.
  GtkWindow* window(const char* label) const {
    for (GList* w = gtk_application_get_windows(shell_->app); w != nullptr; w = w->next) {
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w->data)), label) == 0) return GTK_WINDOW(w->data);
    }
    return nullptr;
  }

 private:
  Shell* shell_;
};

// ---- commands ---------------------------------------------------------------

// The page's pending promise. Lives on the main thread: created there and
// released there (see make_pending); a reply dropped unanswered is rejected.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_.get(), "the command gave no answer");
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const Result<json::Value>& result) {
    if (answered_) return;
    answered_ = true;
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().message().c_str());
      return;
    }
    const std::string text = json::to_string(*result);
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
  };
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
  GObjectPtr<JSCContext> context_;
  bool answered_ = false;
};

std::function<void(Result<json::Value>)> make_answer(WebKitScriptMessageReply* reply,
                                                     JSCContext* context) {
  // The last copy of the answer function may go away on a worker thread. The deleter therefore
  // posts the deletion, so that the WebKit objects are released on the main loop.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), [](PendingReply* p) {
    on_main_loop([p] { delete p; });
  });
  return [pending](Result<json::Value> result) {
    // The posted closure holds its own reference to `pending`, so the rejection in the destructor
    // cannot overtake an answer that is still queued.
    on_main_loop([pending, result = std::move(result)] { pending->answer(result); });
  };
}

// Shared by the worker that waits in pick and the dialog that lives on the main loop. `done` is
// touched only on the main loop and needs no lock; it is there because setting a promise twice
// throws.
struct PickState {
  std::promise<std::optional<std::vector<std::string>>> promise;
  bool done = false;

  void finish(std::optional<std::vector<std::string>> picked) {
    if (done) return;
    done = true;
    promise.set_value(std::move(picked));
  }
};

// The pickers carry no title: one text could not fit every kind of choice,
// and GTK's own buttons already say what is being picked.
std::optional<std::vector<std::string>> pick(GtkFileChooserAction action, bool multiple) {
  // The wait at the end of pick is ended by the main loop itself, so waiting on that loop would
  // hang the program. Callers have to be on a worker.
  if (g_main_context_is_owner(g_main_context_default())) {
    log_warn(kLog, "a file chooser was asked for on the main loop; nothing is picked");
    return std::nullopt;
  }
  auto state = std::make_shared<PickState>();
  auto picked = state->promise.get_future();
  on_main_loop([state, action, multiple] {
    GtkWindow* parent = AppHandle(g_shell).window(kWindowLabel);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The state's last reference goes with the handler, so a dialog that
    // vanishes without a response still lets the waiting worker go.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          // `p` points to a heap-allocated shared_ptr, hence the double dereference: the first
          // gives the pointer, the second the state.
          auto& st = **static_cast<std::shared_ptr<PickState>*>(p);
          std::optional<std::vector<std::string>> files;
          // With any other response, such as cancelling or closing the dialog, `files` stays unset
          // and the worker gets nullopt.
          if (response == GTK_RESPONSE_ACCEPT) {
            files.emplace();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n != nullptr; n = n->next) {
              files->emplace_back(static_cast<const char*>(n->data));
            }
            g_slist_free_full(names, g_free);
            // An accepted dialog can still yield no local file names. Turning that into nullopt
            // keeps the rule that a returned list has at least one entry, which pick_folder relies
            // on.
            if (files->empty()) files.reset();
          }
          st.finish(std::move(files));
          // The dialog is still emitting its response here, so its reference is dropped from an
          // idle callback once the emission is over. That release also destroys the handler's
          // closure and with it the state's holder.
          g_idle_add(+[](gpointer dlg) -> gboolean {
            g_object_unref(dlg);
            return G_SOURCE_REMOVE;
          }, d);
        }),
        new std::shared_ptr<PickState>(state),
        [](gpointer p, GClosure*) {
          // After a response this finish does nothing, since `done` is already set; without one it
          // is what ends the worker's wait.
          auto* st = static_cast<std::shared_ptr<PickState>*>(p);
          (*st)->finish(std::nullopt);
          delete st;
        },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Blocks without a time limit until the user responds or the dialog goes away.
  return picked.get();
}

Result<void> launch_default(const std::string& uri) {
  GErrorSlot error;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return {};
  return Error(error.message("no application opens it"));
}

Result<void> show_in_file_manager(const std::string& path) {
  GErrorSlot error;
  const GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return Error(error.message("cannot name the item"));
  GVariantPtr reply;
  GErrorSlot call_error;
  if (const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, call_error.out())); bus) {
    const gchar* uris[] = {uri.get(), nullptr};
    reply.reset(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                            "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, call_error.out()));
  }
  if (reply) return {};
  log_debug(kLog, "no file manager shows the item: {}", call_error.message());
  const GCharPtr folder(g_path_get_dirname(path.c_str()));
  const GCharPtr folder_uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
  if (!folder_uri) return Error("cannot name the folder of " + path);
  return launch_default(folder_uri.get());
}

class ShellHost final : public CommandHost {
 public:
  // Null until setup_app has finished, so callers must allow for a command without a core.
  AppState* state() override { return g_shell->state.load(); }

  void run_blocking(std::function<void()> job) override {
    // A job that cannot start is dropped; its answer, dropped with it,
    // rejects the page's promise.
    if (auto started = spawn_detached("command", std::move(job)); !started) {
      log_warn(kLog, "a command worker cannot start: {}", started.error().chain());
    }
  }

  std::optional<std::vector<std::string>> pick_files(std::string_view kind) override {
    (void)kind;  // every kind of file may be sent
    return pick(GTK_FILE_CHOOSER_ACTION_OPEN, true);
  }

  std::optional<std::string> pick_folder() override {
    auto picked = pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!picked) return std::nullopt;
    // front() exists because pick never returns an empty list.
    return std::move(picked->front());
  }

  Result<void> open_uri(const std::string& uri) override { return launch_default(uri); }
  Result<void> reveal_file(const std::string& path) override { return show_in_file_manager(path); }
};

ShellHost g_host;

gboolean on_command_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
  auto answer = make_answer(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(Error("a command message must be JSON text"));
    return TRUE;
  }
  const GCharPtr text(jsc_value_to_string(value));
  auto message = parse_command_message(text ? text.get() : "");
  if (!message) {
    answer(message.error());
    return TRUE;
  }
  std::string name = message->name;
  if (!invoke_handler(g_host, CommandCall{message->name, std::move(message->args), answer})) {
    answer(Error("unknown command: " + name));
  }
  return TRUE;
}

// ---- pages ------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = is_app_uri(uri != nullptr ? uri : "")
                           ? find_asset(g_shell->context.assets, path != nullptr ? path : "")
                           : nullptr;
  static constexpr std::string_view kNotFound = "not found";
  const void* data = asset != nullptr ? static_cast<const void*>(asset->bytes.data()) : kNotFound.data();
  const std::size_t size = asset != nullptr ? asset->bytes.size() : kNotFound.size();
  const GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), asset != nullptr ? 200 : 404, nullptr);
  // The Content-Type goes inside the header set: setting the headers drops
  // a type set on its own, and nosniff then refuses scripts and styles.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string mime(asset != nullptr ? asset->mime : "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the embedded pages are shown; a dropped file or a followed link
// would otherwise replace them.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default handling by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation within the view may pass. A request for a new window is refused even for an
  // application URI, since there is just one window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri != nullptr ? uri : "")) {
    return FALSE;
  }
  log_debug(kLog, "navigation to {} refused", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Must run before the tracker is given the drag, because the tracker compares addresses only. The
// same drag seen again returns early and takes no further reference; a new one replaces the old,
// so at most one finished drag is kept alive.
void track_drag(GdkDragContext* drag) {
  if (g_shell->held_drag == drag) return;
  if (g_shell->held_drag != nullptr) g_object_unref(g_shell->held_drag);
  g_shell->held_drag = GDK_DRAG_CONTEXT(g_object_ref(drag));
}

void forward_drop(const std::optional<std::vector<std::string>>& uris) {
  if (uris) AppHandle(g_shell).emit(files_dropped_event(*uris));
}

// WebKit gives the page no file list; the URIs come from GTK's drag data.
void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                  guint, gpointer) {
  std::vector<std::string> list;
  if (const GStrvPtr uris(gtk_selection_data_get_uris(data)); uris) {
    for (gchar** u = uris.get(); *u != nullptr; ++u) list.emplace_back(*u);
  }
  track_drag(drag);
  forward_drop(g_shell->drops.on_data(drag, std::move(list)));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer) {
  track_drag(drag);
  forward_drop(g_shell->drops.on_drop(drag));
  return FALSE;  // WebKit still ends the drag and tells the page
}

// Connected only when window_title_follows_page is set. A missing or empty page title leaves the
// window's current one in place.
void on_page_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  const auto unseen = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
  g_shell->window_seen.store((event->new_window_state & unseen) == 0);
  return FALSE;
}

WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  const GraphicsFacts facts = probe_graphics();
  const Acceleration chosen = choose_acceleration(facts);
  webkit_settings_set_hardware_acceleration_policy(
      settings, chosen == Acceleration::Never ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                              : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  log_debug(kLog, "{} render node(s){}: hardware acceleration {}", facts.render_drivers.size(),
            facts.software_forced ? ", software GL asked for" : "",
            chosen == Acceleration::Never ? "never" : "on demand");
  return settings;
}

void create_main_window(GtkApplication* app) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (g_shell->context.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), g_shell->context.icon);

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "app", serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "app");

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::merovane",
                   G_CALLBACK(on_command_message), nullptr);
  if (!g_shell->options.test_script.empty()) {
    const std::string source(g_shell->options.test_script);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }

  const GObjectPtr<WebKitSettings> settings(view_settings());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings.get(),
                                            "user-content-manager", content.get(), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_shell->view = nullptr; }),
                   nullptr);
  if (g_shell->options.window_title_follows_page) {
    g_signal_connect(view, "notify::title", G_CALLBACK(on_page_title), window);
  }
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_shell->view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(g_shell->options.start_page).c_str());
  gtk_widget_show_all(window);
}

// ---- window mode --------------------------------------------------------------

Result<void> setup_app(AppHandle app) {
  // Only the primary instance gets here, so a live one's modules are safe.
  unload_stale_modules();
  auto started = start_core([app](UiEvent event) { app.emit(page_event(event)); },
                            [app](const std::string& image) {
                              if (g_shell->window_seen.load(std::memory_order_relaxed)) app.emit(preview_event(image));
                            },
                            [app](std::uint32_t width, std::uint32_t height) {
                              app.emit(vcam_changed_event(width, height));
                            });
  if (!started) return std::move(started).take_error();
  auto* state = new AppState;
  state->core = std::move(started->core);
  {
    MutexLock lock(state->mdns_mutex);
    state->mdns = std::move(started->advert);
  }
  g_shell->state.store(state);
  return {};
}

void on_second_instance(AppHandle app) {
  GtkWindow* window = app.window(kWindowLabel);
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

// The window has to exist before setup_app, as its presence is what marks a later activation.
// Setup runs synchronously, so events posted from other threads wait until this handler returns.
void on_activate(GtkApplication* app, gpointer) {
  // A later activation is a second start handing over.
  if (AppHandle(g_shell).window(kWindowLabel) != nullptr) {
    on_second_instance(AppHandle(g_shell));
    return;
  }
  create_main_window(app);
  if (auto ready = setup_app(AppHandle(g_shell)); !ready) {
    fatal("error while setting up Merovane: " + ready.error().message());
  }
}

// The loop is ending: closing is never held up, nothing is waited for.
void on_exit(GApplication*, gpointer) {
  // Null when the loop ends before setup_app has completed; there is then no core to tell. The
  // stop message is only tried, so a full queue cannot delay the exit, and the flag is set whether
  // or not the message was taken.
  if (AppState* state = g_shell->state.load(); state != nullptr) {
    (void)state->core->video_tx.try_send(VideoMsg::stop());
    state->core->close_requested.store(true);
  }
  unload_stale_modules();
}

Result<AppContext> create_context(std::span<const Asset> assets) {
  if (find_asset(assets, "/index.html") == nullptr) {
    return Error("the start page index.html is not among the embedded assets");
  }
  AppContext context{assets, nullptr};
  if (const Asset* logo = find_asset(assets, "/logo.png"); logo != nullptr) {
    const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    gdk_pixbuf_loader_set_size(loader.get(), 32, 32);
    if (gdk_pixbuf_loader_write(loader.get(), logo->bytes.data(), logo->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()); icon != nullptr) {
        context.icon = GDK_PIXBUF(g_object_ref(icon));
      }
    } else {
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }
  return context;
}

}  // namespace

void run(const ShellOptions& options) {
  static Shell shell;
  shell.options = options;
  g_shell = &shell;

  std::optional<Result<AppContext>> context;
  auto thread = spawn_thread("app-context", [&] { context = create_context(options.assets); },
                             kContextStack);
  if (!thread) fatal("unable to create thread with 8MiB stack");
  thread->join();
  if (!context->ok()) {
    log_flush_at_exit("merovane: the application context could not be created: " + context->error().message() +
                      "\n");
    std::_Exit(101);
  }
  shell.context = std::move(**context);
  register_asset_fonts(shell.context.assets);

  if (!gtk_init_check(nullptr, nullptr)) fatal("error while building Merovane: cannot open the display");
  shell.app = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_exit), nullptr);
  // The second start's arguments are not looked at, so none are handed on.
  char name[] = "merovane";
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(shell.app), 1, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The records of the last moments go out first, unless a reader of
  // standard error that stopped would hold the exit up.
  log_flush_at_exit();
  // Core threads are not waited for; the system closes their connections.
  std::_Exit(status);
}

}  // namespace merovane::shell
