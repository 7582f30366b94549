// The main user interface's window on X11 (see rixpanel_MainUi.h).
#include "rixpanel_MainUi.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

namespace rix::mainui {
namespace {

// Traps the X errors of the calls made while it lives (a window may vanish
// between two calls); error() tells whether one occurred. Only on the thread
// that owns the display; nests with the handler it replaces.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    errors_ = 0;
    previous_ = XSetErrorHandler(&ErrorTrap::Count);
  }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  bool error() {
    XSync(display_, False);
    return errors_ != 0;
  }

 private:
  static int Count(Display*, XErrorEvent*) {
    ++errors_;
    return 0;
  }
  static inline int errors_ = 0;
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

// A property's items of `type` (format 8 or 32), or nothing.
struct Property {
  unsigned char* data = nullptr;
  unsigned long count = 0;
  int format = 0;
  ~Property() {
    if (data) XFree(data);
  }
};

bool ReadProperty(Display* display, ::Window window, const char* name, Atom type, Property* out) {
  Atom actualType = None;
  unsigned long after = 0;
  const Atom property = XInternAtom(display, name, False);
  return XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType,
                            &out->format, &out->count, &after, &out->data) == Success &&
         actualType == type && out->data != nullptr;
}

// The title: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string ReadTitle(Display* display, ::Window window) {
  Property name;
  if (ReadProperty(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False),
                   &name) &&
      name.format == 8) {
    return std::string(reinterpret_cast<char*>(name.data), name.count);
  }
  char* text = nullptr;
  std::string title;
  if (XFetchName(display, window, &text) && text) {
    title = text;
    XFree(text);
  }
  return title;
}

// Looks at `window` and, while it carries no WM_CLASS (a window manager's
// frame), at its children.
::Window Search(Display* display, ::Window window, int depth) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    const bool match = IsMainUiWindow(hint.res_class, ReadTitle(display, window).c_str());
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match ? window : None;
  }
  if (depth == 0) return None;
  ::Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
  ::Window found = None;
  for (unsigned int i = count; i-- > 0 && found == None;) {  // topmost first
    found = Search(display, children[i], depth - 1);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool IsMainUiWindow(const char* resClass, const char* title) {
  return resClass && title && std::strcmp(resClass, kMainUiClass) == 0 &&
         std::strcmp(title, kMainUiTitle) == 0;
}

Rect OuterRect(const Rect& client, const FrameExtents& frame) {
  return {client.x - frame.left, client.y - frame.top, client.width + frame.left + frame.right,
          client.height + frame.top + frame.bottom};
}

Rect RequestFor(const Rect& outer, const FrameExtents& frame) {
  const int width = outer.width - frame.left - frame.right;
  const int height = outer.height - frame.top - frame.bottom;
  return {outer.x, outer.y, width > 1 ? width : 1, height > 1 ? height : 1};
}

Rect CentredRect(int screenWidth, int screenHeight, int width, int height) {
  return {(screenWidth - width) / 2, (screenHeight - height) / 2, width, height};
}

::Window FindMainUiWindow(Display* display) {
  if (!display) return None;
  ErrorTrap trap(display);
  // Top-level windows are the root's children, or one level below a frame.
  // A window that vanishes during the walk is skipped; later calls on the one
  // found report failure when it is gone by then.
  return Search(display, DefaultRootWindow(display), 3);
}

FrameExtents ReadFrameExtents(Display* display, ::Window window) {
  FrameExtents frame;
  ErrorTrap trap(display);
  Property extents;
  if (ReadProperty(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL, &extents) &&
      extents.format == 32 && extents.count == 4) {
    const long* v = reinterpret_cast<const long*>(extents.data);
    frame = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
             static_cast<int>(v[3])};
  }
  return frame;
}

bool ReadOuterRect(Display* display, ::Window window, Rect* outer) {
  ErrorTrap trap(display);
  ::Window root = None, child = None;
  int x = 0, y = 0, rootX = 0, rootY = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) ||
      !XTranslateCoordinates(display, window, root, 0, 0, &rootX, &rootY, &child) || trap.error()) {
    return false;
  }
  *outer = OuterRect({rootX, rootY, static_cast<int>(width), static_cast<int>(height)},
                     ReadFrameExtents(display, window));
  return true;
}

bool IsShown(Display* display, ::Window window) {
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && !trap.error() &&
         attributes.map_state == IsViewable;
}

bool IsIconic(Display* display, ::Window window) {
  ErrorTrap trap(display);
  Property state;
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  return ReadProperty(display, window, "WM_STATE", wmState, &state) && state.format == 32 &&
         state.count >= 1 && reinterpret_cast<const long*>(state.data)[0] == IconicState;
}

bool Hide(Display* display, ::Window window) {
  const bool wasVisible = IsShown(display, window) || IsIconic(display, window);
  ErrorTrap trap(display);
  XWithdrawWindow(display, window, DefaultScreen(display));
  XFlush(display);
  return wasVisible;
}

bool ShowAt(Display* display, ::Window window, const Rect& outer) {
  const Rect request = RequestFor(outer, ReadFrameExtents(display, window));
  ErrorTrap trap(display);
  // The position is the user's choice, so a window manager keeps it.
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  if (hints) {
    XGetWMNormalHints(display, window, hints, &supplied);
    hints->flags |= USPosition | USSize;
    hints->x = request.x;
    hints->y = request.y;
    hints->width = request.width;
    hints->height = request.height;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
  }
  XMoveResizeWindow(display, window, request.x, request.y, static_cast<unsigned>(request.width),
                    static_cast<unsigned>(request.height));
  XMapRaised(display, window);
  // Once more after the map: a window manager places a window it manages anew.
  XMoveResizeWindow(display, window, request.x, request.y, static_cast<unsigned>(request.width),
                    static_cast<unsigned>(request.height));
  return !trap.error();
}

bool PostCommand(Display* display, ::Window window, long command) {
  ErrorTrap trap(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, kCommandAtom, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = command;
  XSendEvent(display, window, False, NoEventMask, &event);
  return !trap.error();
}

}  // namespace rix::mainui
