// The main user interface's window on X11: the geometry rules, and finding,
// hiding, showing and messaging real windows on an Xvfb server of the test's
// own (windows created here with Xlib; a frame window stands for a window
// manager's).
#include <gtest/gtest.h>

#include "xvfb_support.h"

// After GoogleTest: Xlib's macros (None, ...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "rixpanel_MainUi.h"

namespace rix::mainui {
namespace {

TEST(MainUiGeometry, ClassAndTitleMustBothMatch) {
  struct Case {
    const char* resClass;
    const char* title;
    bool match;
  } cases[] = {
      {"VUVERAvariVuva", "Halvik Sentrel", true},
      {"VUVERAvariVuva", "Halvik Sentrel - Status", false},
      {"vuveravarivuva", "Halvik Sentrel", false},
      {"Other", "Halvik Sentrel", false},
      {"VUVERAvariVuva", "", false},
      {nullptr, "Halvik Sentrel", false},
      {"VUVERAvariVuva", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMainUiWindow(c.resClass, c.title), c.match)
        << (c.resClass ? c.resClass : "(null)") << " / " << (c.title ? c.title : "(null)");
  }
}

TEST(MainUiGeometry, FramesAreAddedAndTakenOff) {
  const FrameExtents frame{4, 6, 24, 8};
  const Rect client{104, 124, 700, 500};
  const Rect outer = OuterRect(client, frame);
  EXPECT_EQ(outer, (Rect{100, 100, 710, 532}));
  // A window with the same frame, asked to fill `outer`: its frame at the
  // corner, its client the size it had.
  EXPECT_EQ(RequestFor(outer, frame), (Rect{100, 100, 700, 500}));
  // Without a frame the rectangle is the request.
  EXPECT_EQ(RequestFor(outer, {}), outer);
  // A frame larger than the place still leaves a window.
  EXPECT_EQ(RequestFor({0, 0, 10, 10}, {20, 20, 20, 20}), (Rect{0, 0, 1, 1}));
  EXPECT_EQ(CentredRect(1024, 768, 802, 526), (Rect{111, 121, 802, 526}));
}

class MainUiX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready());
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // A top-level window (below `parent`, the root by default) with class and
  // title, mapped or not.
  ::Window Make(const char* resClass, const char* title, Rect place, bool mapped = true,
                ::Window parent = None) {
    if (parent == None) parent = DefaultRootWindow(display_);
    const ::Window window =
        XCreateSimpleWindow(display_, parent, place.x, place.y, static_cast<unsigned>(place.width),
                            static_cast<unsigned>(place.height), 0, 0, 0);
    if (resClass) {
      std::string name = "test", klass = resClass;
      XClassHint hint{name.data(), klass.data()};
      XSetClassHint(display_, window, &hint);
    }
    if (title) XStoreName(display_, window, title);
    if (mapped) XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  rix_test::XvfbServer xvfb_;
  Display* display_ = nullptr;
};

TEST_F(MainUiX11Test, FindsOnlyTheMainWindowAlsoHiddenOrBelowAFrame) {
  EXPECT_EQ(FindMainUiWindow(display_), static_cast<::Window>(None));
  Make("VUVERAvariVuva", "Halvik Sentrel - Log", {0, 0, 50, 50});
  Make("Other", "Halvik Sentrel", {0, 0, 50, 50});
  Make(nullptr, "Halvik Sentrel", {0, 0, 50, 50});
  EXPECT_EQ(FindMainUiWindow(display_), static_cast<::Window>(None));

  // Hidden: still found (it is only hidden, not gone).
  const ::Window hidden = Make("VUVERAvariVuva", "Halvik Sentrel", {10, 10, 60, 60}, false);
  EXPECT_EQ(FindMainUiWindow(display_), hidden);
  XDestroyWindow(display_, hidden);
  XSync(display_, False);
  EXPECT_EQ(FindMainUiWindow(display_), static_cast<::Window>(None));

  // Below a frame, with the frame's extents: its place is the frame's.
  const ::Window frame = Make(nullptr, nullptr, {50, 40, 710, 532});
  const ::Window client = Make("VUVERAvariVuva", "Halvik Sentrel", {4, 24, 700, 500}, true, frame);
  const long extents[4] = {4, 6, 24, 8};
  XChangeProperty(display_, client, XInternAtom(display_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
  XSync(display_, False);
  EXPECT_EQ(FindMainUiWindow(display_), client);
  Rect outer;
  ASSERT_TRUE(ReadOuterRect(display_, client, &outer));
  EXPECT_EQ(outer, (Rect{50, 40, 710, 532}));
  EXPECT_TRUE(IsShown(display_, client));
  EXPECT_FALSE(IsIconic(display_, client));
}

TEST_F(MainUiX11Test, HidesShowsAtAPlaceAndPostsTheCommand) {
  const ::Window main = Make("VUVERAvariVuva", "Halvik Sentrel", {100, 80, 700, 500});
  ASSERT_EQ(FindMainUiWindow(display_), main);
  EXPECT_TRUE(IsShown(display_, main));
  EXPECT_TRUE(Hide(display_, main));  // it was shown
  EXPECT_FALSE(IsShown(display_, main));
  EXPECT_FALSE(Hide(display_, main));  // it was hidden already

  ASSERT_TRUE(ShowAt(display_, main, {20, 30, 640, 480}));
  EXPECT_TRUE(IsShown(display_, main));
  Rect place;
  ASSERT_TRUE(ReadOuterRect(display_, main, &place));
  EXPECT_EQ(place, (Rect{20, 30, 640, 480}));

  // The command reaches the window as a client message.
  ASSERT_TRUE(PostCommand(display_, main, kCloseCommand));
  XSync(display_, False);
  XEvent event{};
  ASSERT_TRUE(XCheckTypedWindowEvent(display_, main, ClientMessage, &event));
  EXPECT_EQ(event.xclient.message_type, XInternAtom(display_, kCommandAtom, False));
  EXPECT_EQ(event.xclient.format, 32);
  EXPECT_EQ(event.xclient.data.l[0], kCloseCommand);

  // Minimised (as a window manager marks it): told apart, and hiding it
  // reports it was visible.
  const long iconic[2] = {IconicState, None};
  const Atom wmState = XInternAtom(display_, "WM_STATE", False);
  XChangeProperty(display_, main, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(iconic), 2);
  XUnmapWindow(display_, main);
  XSync(display_, False);
  EXPECT_TRUE(IsIconic(display_, main));
  EXPECT_TRUE(Hide(display_, main));
}

TEST_F(MainUiX11Test, AWindowThatIsGoneFailsQuietly) {
  const ::Window main = Make("VUVERAvariVuva", "Halvik Sentrel", {0, 0, 100, 100});
  XDestroyWindow(display_, main);
  XSync(display_, False);
  Rect place;
  EXPECT_FALSE(ReadOuterRect(display_, main, &place));
  EXPECT_FALSE(IsShown(display_, main));
  EXPECT_FALSE(IsIconic(display_, main));
  EXPECT_FALSE(Hide(display_, main));
  EXPECT_FALSE(ShowAt(display_, main, {0, 0, 10, 10}));
  EXPECT_FALSE(PostCommand(display_, main, kCloseCommand));
  // The display is still usable.
  EXPECT_EQ(FindMainUiWindow(display_), static_cast<::Window>(None));
}

}  // namespace
}  // namespace rix::mainui
