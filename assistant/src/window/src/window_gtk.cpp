// The native window on Linux: GTK 3 with a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "rudix/window/window.h"

namespace rudix::window {

namespace {

std::atomic<bool> g_running{false};

gboolean quit_on_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Keeps WebKit's own user agent (sites and the page see a normal browser) and adds
// our product token to it.
void mark_user_agent(WebKitSettings* settings, std::string_view version) {
  const std::string product(kUserAgentProduct);
  const std::string v(user_agent_version(version));
  webkit_settings_set_user_agent_with_application_details(settings, product.c_str(), v.c_str());
}

// The page's window.close() reaches us as the view's "close" signal; without this
// handler WebKit ignores it.
void close_window(WebKitWebView*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

// Start-up tracing: the page's load milestones, then the moment the first screen's
// primary button has been drawn (checked from here every few milliseconds, so the
// page carries nothing for it).
constexpr guint kPaintProbeMs = 10;
// Once drawn, it also reports where the stage's mascot and its ring were laid out, so a
// test can check the native view sizes the drawing as a browser does.
constexpr const char* kPaintProbe =
    "if (!document.querySelector('.primary-slot button.primary')) return '';"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const box = (s) => { const r = document.querySelector(s)?.getBoundingClientRect();"
    "  return r ? [r.left, r.top, r.width, r.height].map(Math.round) : null; };"
    "return JSON.stringify({ mascot: box('.ring .mascot'), ring: box('.ring') });";

struct Tracer {
  const WindowSpec* spec;
  WebKitWebView* view;
  bool painted = false;
};

gboolean probe_paint(gpointer data);

void probed(GObject* view, GAsyncResult* result, gpointer data) {
  auto* tracer = static_cast<Tracer*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, &error);
  std::string layout;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    layout = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (!layout.empty()) {
    tracer->painted = true;
    trace(*tracer->spec, "first screen painted");
    trace(*tracer->spec, "layout " + layout);
    return;
  }
  g_timeout_add(kPaintProbeMs, probe_paint, tracer);
}

gboolean probe_paint(gpointer data) {
  auto* tracer = static_cast<Tracer*>(data);
  webkit_web_view_call_async_javascript_function(tracer->view, kPaintProbe, -1, nullptr, nullptr,
                                                 nullptr, nullptr, probed, tracer);
  return G_SOURCE_REMOVE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* tracer = static_cast<Tracer*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED: trace(*tracer->spec, "page load started"); break;
    case WEBKIT_LOAD_COMMITTED: trace(*tracer->spec, "page committed"); break;
    case WEBKIT_LOAD_FINISHED:
      trace(*tracer->spec, "page loaded");
      if (!tracer->painted) g_timeout_add(kPaintProbeMs, probe_paint, tracer);
      break;
    default: break;
  }
}

}  // namespace

std::string native_user_agent(std::string_view version) {
  if (!gtk_init_check(nullptr, nullptr)) return "";
  WebKitSettings* settings = webkit_settings_new();
  mark_user_agent(settings, version);
  std::string agent = webkit_settings_get_user_agent(settings);
  g_object_unref(settings);
  return agent;
}

bool native_available() {
  return true;
}

base::Status run_native(const std::string& url, const WindowSpec& spec) {
  trace(spec, "window starting");
  // The page is a form with a few drawings and needs no GPU compositing, whose set-up
  // (a GL display for the view and in the web process) cost about a fifth of the time
  // to the first paint under Xvfb (native_paint_bench). WebKitGTK's own switch turns it
  // off for this process and the web process it starts; a value the user set stays.
  // (The settings' hardware acceleration policy alone did not shorten the start.)
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return base::Error("no display for the window");
  trace(spec, "toolkit ready");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, spec.label.c_str());
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // An ephemeral context: nothing the page stores (its session cookie included)
  // outlives this launch.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  mark_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), spec.version);
  trace(spec, "web view created");
  g_signal_connect(view, "close", G_CALLBACK(close_window), win);
  Tracer tracer{&spec, WEBKIT_WEB_VIEW(view)};
  if (spec.trace) g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &tracer);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);

  g_running = true;
  gtk_main();
  g_running = false;
  return base::Ok();
}

void quit() {
  if (g_running) g_idle_add(quit_on_main, nullptr);
}

}  // namespace rudix::window
