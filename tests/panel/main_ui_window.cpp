// Stands in for the main user interface: one top-level window of its class
// and title at a given place, until it is killed or its display closes. Every
// command the panel posts to it is appended to the log file.
//
// Usage: panel_main_ui <x> <y> <width> <height> [<command log>]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: panel_main_ui <x> <y> <width> <height> [<command log>]\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned height = static_cast<unsigned>(std::atoi(argv[4]));
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0x3060a0);
  char name[] = "darez", klass[] = "VUVERAvariVuva";
  XClassHint hint{name, klass};
  XSetClassHint(display, window, &hint);
  const char title[] = "Halvik Sentrel";
  XStoreName(display, window, title);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize;
  size->x = x;
  size->y = y;
  size->width = static_cast<int>(width);
  size->height = static_cast<int>(height);
  XSetWMNormalHints(display, window, size);
  XFree(size);
  XMapWindow(display, window);
  XFlush(display);
  const Atom command = XInternAtom(display, "RIX_WM_COMMAND", False);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);  // ends the program when the display closes
    if (event.type == ClientMessage && event.xclient.message_type == command && argc > 5) {
      if (FILE* log = std::fopen(argv[5], "a")) {
        std::fprintf(log, "command %ld\n", event.xclient.data.l[0]);
        std::fclose(log);
      }
    }
  }
}
