// The main user interface's window on X11: found by its class and title, its
// place read and taken, the window hidden and shown again. Used by the panel's
// window module; plain Xlib, so it can be tested without GTK.
//
// Places are outer rectangles in root coordinates: the window's client area
// grown by the frame a window manager draws around it (_NET_FRAME_EXTENTS;
// none without a window manager). All calls run on the thread that owns the
// display and survive a window that vanishes meanwhile (its X errors are
// trapped and the call reports failure).
#pragma once

#include <X11/Xlib.h>

namespace rix::mainui {

inline constexpr char kMainUiClass[] = "VUVERAvariVuva";
inline constexpr char kMainUiTitle[] = "Halvik Sentrel";
// Posted to the main window when the panel is closed; its meaning lies with
// the main user interface. Sent as a ClientMessage of type kCommandAtom,
// format 32, data.l[0] the command.
inline constexpr long kCloseCommand = 32824;
inline constexpr char kCommandAtom[] = "RIX_WM_COMMAND";

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// True for the main user interface's class (the WM_CLASS class part) and title.
bool IsMainUiWindow(const char* resClass, const char* title);

// The outer rectangle of a window whose client area is `client`.
Rect OuterRect(const Rect& client, const FrameExtents& frame);

// What to request (the frame's origin and the client size, as a window
// manager reads a move of a window with north-west gravity) so that a window
// with `frame` fills `outer`.
Rect RequestFor(const Rect& outer, const FrameExtents& frame);

// A `width` x `height` rectangle centred on a screen of the given size.
Rect CentredRect(int screenWidth, int screenHeight, int width, int height);

// The main user interface's top-level window, shown or hidden, also below a
// window manager's frame; None when there is none.
::Window FindMainUiWindow(Display* display);

// The frame the window manager put around `window` (all 0 without one).
FrameExtents ReadFrameExtents(Display* display, ::Window window);

// The outer rectangle of `window`; false when it is gone.
bool ReadOuterRect(Display* display, ::Window window, Rect* outer);

// Mapped and visible (not only its ancestors mapped).
bool IsShown(Display* display, ::Window window);

// Minimised (ICCCM WM_STATE IconicState).
bool IsIconic(Display* display, ::Window window);

// Hides (withdraws) `window`; true when it was shown or minimised before.
bool Hide(Display* display, ::Window window);

// Moves `window` onto `outer` and shows it (a minimised window is restored).
bool ShowAt(Display* display, ::Window window, const Rect& outer);

// Posts `command` to `window` (see kCommandAtom).
bool PostCommand(Display* display, ::Window window, long command);

}  // namespace rix::mainui
