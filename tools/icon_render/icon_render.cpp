// Writes the application icon into a hicolor tree for the package: the 256 × 256 drawing of
// the window icon, and each smaller size scaled down from it.
//   icon-render OUTDIR  ->  OUTDIR/<N>x<N>/apps/tovra-remote-access.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/window_icon.h"

namespace {

// Every output size is scaled from one drawing made at this size, including the 256 entry, which
// is rescaled to its own size.
constexpr int kSourceSize = 256;
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Creates the size folder first. A directory error is reported with its own message and skips the
// save; a save failure is reported with its GError, which is freed here.
bool Save(GdkPixbuf* pixbuf, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  GError* error = nullptr;
  if (ec || !gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    std::fprintf(stderr, "icon-render: cannot write %s: %s\n", file.c_str(),
                 error != nullptr ? error->message : ec.message().c_str());
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    // Exit code 2 means wrong usage; 1 means drawing the icon or any write failed.
    return 2;
  }
  const std::filesystem::path out = argv[1];
  GdkPixbuf* source = shell::NewWindowIcon(kSourceSize);
  if (source == nullptr) {
    std::fprintf(stderr, "icon-render: drawing the icon failed\n");
    return 1;
  }
  bool ok = true;
  for (const int size : kSizes) {
    GdkPixbuf* icon = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    // ok comes last in the chain, so one failure does not skip saving the remaining sizes; a
    // failed scale also counts as a failure.
    ok = icon != nullptr && Save(icon, out / folder / "apps" / "tovra-remote-access.png") && ok;
    // Each scaled pixbuf is released after its save, and the source is released once after the
    // loop.
    if (icon != nullptr) g_object_unref(icon);
  }
  g_object_unref(source);
  return ok ? 0 : 1;
}
