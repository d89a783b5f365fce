// window_anchor UI_DIR POLICY: the least a GTK 3 + WebKitGTK window needs to
// show the front end's home page: the files of UI_DIR served as they are
// from app://localhost/, the page's commands answered with one fixed state,
// the window at the program's size. POLICY is WebKit's hardware-acceleration
// policy: never, on-demand or always. The benchmark's anchor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_dir;

// The state a fresh program without a phone answers with, in the form the
// page reads.
constexpr const char* kState =
    R"({"version":"0","site_url":"https://example.invalid/","os":"linux","pc_name":"anchor","port":47000,)"
    R"("pin":"123456","ips":["192.168.1.20"],)"
    R"("qr_svg":"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\"><rect width=\"2\" height=\"2\"/></svg>",)"
    R"("qr_payload":"merovane://pair","session":null,)"
    R"("settings":{"port":47000,"pc_name":"anchor","rotation":0,"mirror":false,"flip":false,"auto_rotate":true,)"
    R"("vcam_enabled":true,"mic_enabled":false,"speaker_enabled":false,"speaker_mirror":false,"vcam_width":1280,)"
    R"("vcam_height":720,"preview_enabled":true,"remember_devices":true,"trusted":[],"onboarding_done":true,)"
    R"("language":"en","receive_dir":""},)"
    R"("vcam":{"ready":false,"detail":"v4l2loopback is not loaded","fix":"linux_setup"},"vcam_device":null,)"
    R"("vcam_error":null,"audio":{"mic_ready":false,"mic_detail":"off","speaker_ready":false,"speaker_detail":"off"}})";
constexpr const char* kTransfers = R"({"connected":false,"items":[],"messages":[],"receive_dir":""})";

const char* mime_of(const std::string& path) {
  const auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = g_dir + webkit_uri_scheme_request_get_path(request);
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
  g_object_unref(stream);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  const char* answer = message.find("\"get_state\"") != std::string::npos        ? kState
                       : message.find("\"transfer_state\"") != std::string::npos ? kTransfers
                                                                                  : "null";
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_anchor UI_DIR never|on-demand|always\n");
    return 2;
  }
  g_dir = argv[1];
  const std::string policy = argv[2];
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "anchor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "app", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "merovane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::merovane", G_CALLBACK(on_command), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, policy == "always"      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                : policy == "on-demand" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
