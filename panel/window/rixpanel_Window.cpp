// GTK 3 + WebKitGTK window of the panel.
#include "rixpanel_Window.h"

#include <gtk/gtk.h>

#include <webkit2/webkit2.h>
#include <algorithm>
#include <cstdio>

// After GTK and WebKit: Xlib's macros (None, Status, ...) come last.
#include <gdk/gdkx.h>

#include "rixpanel_MainUi.h"

namespace rix {
namespace {

constexpr char kTitle[] = "Sentrel Plug-in Services";  // window title (string 135)
constexpr int kBannerHeight = 56;
constexpr int kTextOffsetX = 30;  // the console caption starts here on its picture
// How long a main user interface started by the console button may take to
// show its window before the panel gives up handing over to it.
constexpr gint64 kLaunchWaitUs = 15 * G_USEC_PER_SEC;
constexpr char kCss[] =
    ".rix-banner { background-image: linear-gradient(90deg, #0b3d6b, #1f6fb2); }"
    ".rix-banner-title { color: white; font-weight: bold; font-size: 15px; }"
    ".rix-console { padding: 0; border: none; min-height: 0; min-width: 0; box-shadow: none;"
    "  background: none; }"
    ".rix-console label { color: white; font-weight: bold; }";

struct PanelWindow {
  GtkWidget* window = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* banner = nullptr;
  GtkWidget* web = nullptr;
  GtkWidget* exitButton = nullptr;
  GtkWidget* consoleButton = nullptr;
  GdkPixbuf* consoleNormal = nullptr;
  GdkPixbuf* consoleHover = nullptr;
  const RixPanelWindowHooks* hooks = nullptr;
  Display* display = nullptr;  // X11 only: the main user interface is found there
  bool mainHidden = false;     // the panel hid the main window and gives it back
  guint poll = 0;              // the watch of the stop and show requests
  guint launchWatch = 0;       // waits for a started main user interface
  gint64 launchDeadline = 0;
  bool ending = false;
};

void Trace(const PanelWindow& w, int level, int line, const char* text) {
  if (w.hooks->trace) w.hooks->trace(w.hooks->context, level, __FILE_NAME__, line, text);
}

int ConsoleHeight(const PanelWindow& w) {
  return w.consoleNormal ? gdk_pixbuf_get_height(w.consoleNormal) : 28;
}

// Places the parts by the window's size: the page 0.96 W x 0.7 H below the
// banner, "E_xit" W*87/400 wide at 12/9 px from the right and bottom edges,
// the console button on the banner at 0.7 W, at least 15 px from the right.
void Layout(PanelWindow& w, int width, int height) {
  gtk_widget_set_size_request(w.banner, width, kBannerHeight);
  gtk_fixed_move(GTK_FIXED(w.fixed), w.banner, 0, 0);
  const int pageTop = kBannerHeight + 12;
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
  gtk_fixed_move(GTK_FIXED(w.fixed), w.consoleButton, left, (kBannerHeight - ConsoleHeight(w)) / 2);
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  PanelWindow& w = *static_cast<PanelWindow*>(data);
  static int lastWidth = 0, lastHeight = 0;
  if (event->width != lastWidth || event->height != lastHeight) {
    lastWidth = event->width;
    lastHeight = event->height;
    Layout(w, event->width, event->height);
  }
  return FALSE;
}

// --- The main user interface's window (X11) --------------------------------

::Window PanelXid(const PanelWindow& w) {
  GdkWindow* window = gtk_widget_get_window(w.window);
  return window ? GDK_WINDOW_XID(window) : None;
}

// Puts the panel onto `outer` (a frame like `frame` around it).
void PlacePanel(PanelWindow& w, const mainui::Rect& outer, const mainui::FrameExtents& frame) {
  const mainui::Rect request = mainui::RequestFor(outer, frame);
  Layout(w, request.width, request.height);
  gtk_window_move(GTK_WINDOW(w.window), request.x, request.y);
  gtk_window_resize(GTK_WINDOW(w.window), request.width, request.height);
}

// The panel's own place; false when it is not shown.
bool PanelPlace(const PanelWindow& w, mainui::Rect* outer) {
  const ::Window panel = PanelXid(w);
  return panel != None && gtk_widget_get_visible(w.window) &&
         mainui::ReadOuterRect(w.display, panel, outer);
}

// At the start: the panel takes the main window's place (its restored place
// when it is minimised) and hides it; without one the panel is centred.
void TakeMainUiPlace(PanelWindow& w) {
  const ::Window main = w.display ? mainui::FindMainUiWindow(w.display) : None;
  mainui::Rect outer;
  if (main == None || !mainui::ReadOuterRect(w.display, main, &outer)) {
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    return;
  }
  PlacePanel(w, outer, mainui::ReadFrameExtents(w.display, main));
  w.mainHidden = mainui::Hide(w.display, main);
}

// A second start asked for the panel: it hides the main window and, when that
// was visible, takes its place; then it shows itself.
void ShowPanel(PanelWindow& w) {
  const ::Window main = w.display ? mainui::FindMainUiWindow(w.display) : None;
  if (main != None) {
    mainui::Rect outer;
    const bool known = mainui::ReadOuterRect(w.display, main, &outer);
    if (mainui::Hide(w.display, main)) {
      w.mainHidden = true;
      if (known) PlacePanel(w, outer, mainui::ReadFrameExtents(w.display, main));
    }
  }
  gtk_widget_show(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
}

// The console button's hand-over: the main window (restored first when it is
// minimised) moves onto the panel's place and shows; the panel hides and runs
// on until it is closed or a second start shows it again.
void HandOver(PanelWindow& w, ::Window main) {
  mainui::Rect place;
  if (!PanelPlace(w, &place)) return;
  if (mainui::IsIconic(w.display, main)) {
    mainui::Rect own;
    if (mainui::ReadOuterRect(w.display, main, &own)) mainui::ShowAt(w.display, main, own);
    mainui::Hide(w.display, main);
  }
  if (!mainui::ShowAt(w.display, main, place)) return;
  gtk_widget_hide(w.window);
  w.mainHidden = false;
}

void TraceLaunchFailed(const PanelWindow& w, unsigned error) {
  char text[96];
  std::snprintf(text, sizeof text, "Launching DarEZ failed!! errno = %d", static_cast<int>(error));
  Trace(w, 2, __LINE__, text);
}

// Waits (bounded) for the window of a main user interface the console button
// started, then hands over to it.
gboolean WatchLaunch(gpointer data) {
  PanelWindow& w = *static_cast<PanelWindow*>(data);
  const ::Window main = mainui::FindMainUiWindow(w.display);
  if (main != None) {
    w.launchWatch = 0;
    HandOver(w, main);
    return G_SOURCE_REMOVE;
  }
  if (g_get_monotonic_time() < w.launchDeadline) return G_SOURCE_CONTINUE;
  w.launchWatch = 0;
  TraceLaunchFailed(w, 0);
  return G_SOURCE_REMOVE;
}

void OnConsole(GtkButton*, gpointer data) {
  PanelWindow& w = *static_cast<PanelWindow*>(data);
  // Looked for afresh: the main user interface may have started or ended since.
  const ::Window main = w.display ? mainui::FindMainUiWindow(w.display) : None;
  if (main != None) {
    HandOver(w, main);
    return;
  }
  // Missing: started, once per click.
  const unsigned error = w.hooks->startMainUi(w.hooks->context);
  if (error != 0) {
    TraceLaunchFailed(w, error);
    return;
  }
  if (!w.display) return;
  w.launchDeadline = g_get_monotonic_time() + kLaunchWaitUs;
  if (w.launchWatch == 0) w.launchWatch = g_timeout_add(100, WatchLaunch, &w);
}

// Before the panel ends: a close posts the main window its command; a main
// window the panel hid is shown again in the panel's place.
void EndPanel(PanelWindow& w, bool closed) {
  if (w.ending) return;
  w.ending = true;
  if (w.launchWatch != 0) g_source_remove(w.launchWatch);
  w.launchWatch = 0;
  if (!w.display) return;
  const ::Window main = mainui::FindMainUiWindow(w.display);
  if (main == None) return;
  if (closed) mainui::PostCommand(w.display, main, mainui::kCloseCommand);
  mainui::Rect place;
  if (w.mainHidden && !mainui::IsShown(w.display, main) && PanelPlace(w, &place)) {
    mainui::ShowAt(w.display, main, place);
  }
  w.mainHidden = false;
  XFlush(w.display);
}

// --- The window -----------------------------------------------------------

gboolean Poll(gpointer data) {
  PanelWindow& w = *static_cast<PanelWindow*>(data);
  if (w.hooks->stopRequested(w.hooks->context)) {
    w.poll = 0;
    EndPanel(w, false);
    gtk_widget_destroy(w.window);
    return G_SOURCE_REMOVE;
  }
  if (w.hooks->showRequested(w.hooks->context)) ShowPanel(w);
  return G_SOURCE_CONTINUE;
}

// The console button is drawn by the panel: its normal picture, or the hover
// picture while the pointer is on it (not while it is pressed), and the white
// bold caption over it.
gboolean OnConsoleDraw(GtkWidget* button, cairo_t* cr, gpointer data) {
  const PanelWindow& w = *static_cast<PanelWindow*>(data);
  const GtkStateFlags state = gtk_widget_get_state_flags(button);
  const bool hover = (state & GTK_STATE_FLAG_PRELIGHT) && !(state & GTK_STATE_FLAG_ACTIVE);
  GdkPixbuf* picture = hover && w.consoleHover ? w.consoleHover : w.consoleNormal;
  if (picture == nullptr) return FALSE;  // no pictures: the theme draws it
  gdk_cairo_set_source_pixbuf(cr, picture, 0, 0);
  cairo_paint(cr);
  gtk_container_propagate_draw(GTK_CONTAINER(button), gtk_bin_get_child(GTK_BIN(button)), cr);
  return TRUE;
}

void OnExit(GtkButton*, gpointer data) {
  PanelWindow& w = *static_cast<PanelWindow*>(data);
  EndPanel(w, true);
  gtk_widget_destroy(w.window);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  EndPanel(*static_cast<PanelWindow*>(data), true);
  return FALSE;  // and the window is destroyed
}

void OnDestroy(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

int RunWindow(const char* pageUrl, const RixPanelWindowHooks* hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  PanelWindow w;
  w.hooks = hooks;
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) w.display = GDK_DISPLAY_XDISPLAY(display);
  w.consoleNormal = gdk_pixbuf_new_from_resource("/rix/panel/console_normal.png", nullptr);
  w.consoleHover = gdk_pixbuf_new_from_resource("/rix/panel/console_hover.png", nullptr);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 802, 526);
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

  // The page talks only to the panel's own listener, which takes connections
  // of the panel's account alone: a proxy of the desktop's settings must not
  // carry the clicks (it would be the peer, and another machine or account).
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(webkit_web_context_get_default()),
      WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  w.web = webkit_web_view_new();
  gtk_fixed_put(GTK_FIXED(w.fixed), w.web, 0, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.web), pageUrl);

  w.exitButton = gtk_button_new_with_mnemonic("E_xit");
  g_signal_connect(w.exitButton, "clicked", G_CALLBACK(OnExit), &w);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.exitButton, 0, 0);

  w.consoleButton = gtk_button_new_with_label("Sentrel Console");
  gtk_style_context_add_class(gtk_widget_get_style_context(w.consoleButton), "rix-console");
  GtkWidget* caption = gtk_bin_get_child(GTK_BIN(w.consoleButton));
  gtk_widget_set_halign(caption, GTK_ALIGN_START);
  gtk_widget_set_valign(caption, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(caption, kTextOffsetX);
  if (w.consoleNormal) {  // the button takes its picture's size
    gtk_widget_set_size_request(w.consoleButton, gdk_pixbuf_get_width(w.consoleNormal),
                                gdk_pixbuf_get_height(w.consoleNormal));
  }
  g_signal_connect(w.consoleButton, "draw", G_CALLBACK(OnConsoleDraw), &w);
  g_signal_connect(w.consoleButton, "clicked", G_CALLBACK(OnConsole), &w);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.consoleButton, 0, 0);

  g_signal_connect(w.window, "configure-event", G_CALLBACK(OnConfigure), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(OnDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(OnDestroy), nullptr);
  // Shown before the first layout: a hidden widget tells no size.
  gtk_widget_show_all(w.fixed);
  Layout(w, 802, 526);
  TakeMainUiPlace(w);
  w.poll = g_timeout_add(100, Poll, &w);
  gtk_widget_show_all(w.window);
  gtk_main();
  if (w.poll != 0) g_source_remove(w.poll);
  if (w.launchWatch != 0) g_source_remove(w.launchWatch);
  if (w.consoleNormal) g_object_unref(w.consoleNormal);
  if (w.consoleHover) g_object_unref(w.consoleHover);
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
