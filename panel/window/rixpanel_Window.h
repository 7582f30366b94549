// The panel's window as a loadable module (librixpanel_window.so): rixpanel
// loads it only to show the window, after it has set up its signal handling,
// so the threads GTK and WebKit start inherit that set-up.
//
// RixPanel_RunWindow shows the page at `pageUrl` with the banner, "E_xit" and
// the console button and runs the GTK main loop until the window is closed,
// "E_xit" is pressed or hooks->stopRequested returns non-zero (polled every
// 100 ms; hooks->showRequested presents the window). On X11 the window takes
// the place of the main user interface's window and gives it back (see
// docs/panel.md). Returns 0, or 1 when no display could be opened. Never
// throws.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct RixPanelWindowHooks {
  void* context;
  int (*stopRequested)(void* context);
  int (*showRequested)(void* context);
  // Starts the main user interface; 0, or the system error.
  unsigned (*startMainUi)(void* context);
  // Writes a trace line (level, source file and line of the call).
  void (*trace)(void* context, int level, const char* file, int line, const char* text);
};

typedef int (*RixPanelRunWindowFn)(const char* pageUrl, const struct RixPanelWindowHooks* hooks);

__attribute__((visibility("default"))) int RixPanel_RunWindow(
    const char* pageUrl, const struct RixPanelWindowHooks* hooks);

#ifdef __cplusplus
}
#endif
