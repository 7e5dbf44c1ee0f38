/*
 * Inspects a live X display from outside the program under test. It finds a window by depth-first
 * title search over the window tree, grabs its pixels into packed 8-bit RGB, counts distinct
 * colours and saves PNGs through gdk-pixbuf. It asks a window to close with a WM_DELETE_WINDOW
 * client message. Capture fills the Screenshot that DistinctColours and SavePNG then read.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unordered_set>

namespace shell_test {
namespace {

// Pre-order depth-first: a window's own WM_NAME is compared before its children, so the first
// match in tree order wins.
Window Search(Display* display, Window root, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, root, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return root;
  }
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree overwrites root with the display's root window; the window's own id was already
  // used above. A failed query yields 0.
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  // Stops descending as soon as any child's subtree returns a match.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    found = Search(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::size_t Screenshot::DistinctColours() const {
  std::unordered_set<std::uint32_t> colours;
  // i + 2 < size skips a trailing partial triple; each pixel packs as 0xRRGGBB, so (1, 2, 3)
  // becomes 0x010203.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    colours.insert((std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2]);
  }
  return colours.size();
}

bool Screenshot::SavePNG(const std::string& path) const {
  // The pixbuf borrows rgb's buffer with no destroy callback, so rgb must outlive it; the
  // rowstride is width * 3, meaning rows have no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved != FALSE;
}

Window FindWindowByTitle(Display* display, const std::string& title) {
  return Search(display, DefaultRootWindow(display), title);
}

Screenshot Capture(Display* display, Window window) {
  Screenshot shot;
  XWindowAttributes attributes{};
  // On either failure the Screenshot comes back empty: 0 by 0, with no pixels.
  if (XGetWindowAttributes(display, window, &attributes) == 0) return shot;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  shot.width = attributes.width;
  shot.height = attributes.height;
  shot.rgb.reserve(static_cast<std::size_t>(shot.width) * shot.height * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Each channel is the masked pixel shifted down (red 16 bits, green 8, blue none), keeping
      // its low byte.
      shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

void RequestClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // Sent straight to the window with no event mask, so it reaches the client that created the
  // window; l[0] names the protocol, l[1] the timestamp, and XFlush pushes it out without waiting.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace shell_test
