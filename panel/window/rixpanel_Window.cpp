// GTK 3 + WebKitGTK window of the panel.
#include "rixpanel_Window.h"

#include <gtk/gtk.h>

#include <webkit2/webkit2.h>
#include <algorithm>

namespace rix {
namespace {

constexpr char kTitle[] = "Sentrel Plug-in Services";  // window title (string 135)
constexpr char kCss[] =
    ".rix-banner { background-image: linear-gradient(90deg, #0b3d6b, #1f6fb2); }"
    ".rix-banner-title { color: white; font-weight: bold; font-size: 15px; }"
    ".rix-console { background-image: linear-gradient(#2b7bc0, #174f80); color: white;"
    "  font-weight: bold; border-radius: 3px; padding: 2px 12px; }"
    ".rix-console label { color: white; font-weight: bold; }"
    ".rix-console:hover { background-image: linear-gradient(#3c95e0, #1f6fb2); }";

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* banner = nullptr;
  GtkWidget* web = nullptr;
  GtkWidget* exitButton = nullptr;
  GtkWidget* consoleButton = nullptr;
  const RixPanelWindowHooks* hooks = nullptr;
};

// Places the parts by the window's size: the page 0.96 W x 0.7 H below the
// banner, "E_xit" W*87/400 wide at 12/9 px from the right and bottom edges,
// the console button on the banner at 0.7 W, at least 15 px from the right.
void Layout(Window& w, int width, int height) {
  const int bannerHeight = 56;
  gtk_widget_set_size_request(w.banner, width, bannerHeight);
  gtk_fixed_move(GTK_FIXED(w.fixed), w.banner, 0, 0);
  const int pageTop = bannerHeight + 12;
  gtk_widget_set_size_request(w.web, static_cast<int>(0.96 * width),
                              static_cast<int>(0.7 * height));
  gtk_fixed_move(GTK_FIXED(w.fixed), w.web, static_cast<int>(0.02 * width), pageTop);
  // A theme may make buttons taller than 24 px; the button then keeps its
  // minimum, still 9 px above the bottom edge (the window must not grow).
  int minHeight = 0, naturalHeight = 0, minWidth = 0, naturalWidth = 0;
  gtk_widget_set_size_request(w.exitButton, -1, -1);
  gtk_widget_get_preferred_height(w.exitButton, &minHeight, &naturalHeight);
  gtk_widget_get_preferred_width(w.exitButton, &minWidth, &naturalWidth);
  const int exitWidth = std::max(width * 87 / 400, minWidth);
  const int exitHeight = std::max(24, minHeight);
  gtk_widget_set_size_request(w.exitButton, exitWidth, exitHeight);
  gtk_fixed_move(GTK_FIXED(w.fixed), w.exitButton, width - 12 - exitWidth, height - 9 - exitHeight);
  int consoleWidth = 0, natural = 0;
  gtk_widget_get_preferred_width(w.consoleButton, &consoleWidth, &natural);
  int left = static_cast<int>(0.7 * width);
  if (width - (left + natural) < 15) left = width - 15 - natural;
  gtk_fixed_move(GTK_FIXED(w.fixed), w.consoleButton, left, (bannerHeight - 28) / 2);
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  Window& w = *static_cast<Window*>(data);
  static int lastWidth = 0, lastHeight = 0;
  if (event->width != lastWidth || event->height != lastHeight) {
    lastWidth = event->width;
    lastHeight = event->height;
    Layout(w, event->width, event->height);
  }
  return FALSE;
}

gboolean Poll(gpointer data) {
  Window& w = *static_cast<Window*>(data);
  if (w.hooks->stopRequested(w.hooks->context)) {
    gtk_widget_destroy(w.window);
    return G_SOURCE_REMOVE;
  }
  if (w.hooks->showRequested(w.hooks->context)) gtk_window_present(GTK_WINDOW(w.window));
  return G_SOURCE_CONTINUE;
}

void OnConsole(GtkButton*, gpointer data) {
  const Window& w = *static_cast<Window*>(data);
  w.hooks->consoleClicked(w.hooks->context);
}

void OnExit(GtkButton*, gpointer data) { gtk_widget_destroy(static_cast<Window*>(data)->window); }

void OnDestroy(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

int RunWindow(const char* pageUrl, const RixPanelWindowHooks* hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  Window w;
  w.hooks = hooks;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 802, 526);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  w.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w.window), w.fixed);

  w.banner = gtk_event_box_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(w.banner), "rix-banner");
  GtkWidget* title = gtk_label_new("Halvik Sentrel");
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "rix-banner-title");
  gtk_widget_set_halign(title, GTK_ALIGN_START);
  gtk_widget_set_margin_start(title, 16);
  gtk_container_add(GTK_CONTAINER(w.banner), title);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.banner, 0, 0);

  w.web = webkit_web_view_new();
  gtk_fixed_put(GTK_FIXED(w.fixed), w.web, 0, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.web), pageUrl);

  w.exitButton = gtk_button_new_with_mnemonic("E_xit");
  g_signal_connect(w.exitButton, "clicked", G_CALLBACK(OnExit), &w);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.exitButton, 0, 0);

  w.consoleButton = gtk_button_new_with_label("Sentrel Console");
  gtk_style_context_add_class(gtk_widget_get_style_context(w.consoleButton), "rix-console");
  g_signal_connect(w.consoleButton, "clicked", G_CALLBACK(OnConsole), &w);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.consoleButton, 0, 0);

  g_signal_connect(w.window, "configure-event", G_CALLBACK(OnConfigure), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(OnDestroy), nullptr);
  Layout(w, 802, 526);
  g_timeout_add(100, Poll, &w);
  gtk_widget_show_all(w.window);
  gtk_main();
  return 0;
}

}  // namespace rix

int RixPanel_RunWindow(const char* pageUrl, const RixPanelWindowHooks* hooks) {
  if (pageUrl == nullptr || hooks == nullptr) return 1;
  try {
    return rix::RunWindow(pageUrl, hooks);
  } catch (...) {
    return 1;
  }
}
