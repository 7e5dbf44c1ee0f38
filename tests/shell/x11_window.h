#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// Finding, photographing and closing a top-level window on the test display.
namespace shell_test {

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  // Distinct colours; 1 for a blank (single-colour) image.
  std::size_t DistinctColours() const;
  bool SavePNG(const std::string& path) const;
};

// The first window whose WM_NAME is title, or 0.
Window FindWindowByTitle(Display* display, const std::string& title);
Screenshot Capture(Display* display, Window window);
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void RequestClose(Display* display, Window window);

}  // namespace shell_test
