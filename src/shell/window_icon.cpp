/*
 * Draws the application icon with cairo onto a size-by-size ARGB surface and copies the result
 * into a pixbuf: a blue rounded square, then two white arcs and a filled dot sharing one centre.
 * Every length scales with size.
 */
#include "shell/window_icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <numbers>

namespace shell {

// A rounded blue square with a white relay arc and a dot: legible from 16 to 256 pixels.
GdkPixbuf* NewWindowIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  // The corner radius is a fifth of the side, so at 256 pixels r is 51.2; the four corner arcs,
  // joined by closing the path, outline the square.
  const double r = s * 0.2;
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -pi / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, pi / 2);
  cairo_arc(cr, r, s - r, r, pi / 2, pi);
  cairo_arc(cr, r, r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.13, 0.35, 0.80);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s * 0.08);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, s * 0.5, s * 0.62, s * 0.28, pi * 1.15, pi * 1.85);
  cairo_stroke(cr);
  cairo_arc(cr, s * 0.5, s * 0.62, s * 0.14, pi * 1.15, pi * 1.85);
  cairo_stroke(cr);
  cairo_arc(cr, s * 0.5, s * 0.62, s * 0.05, 0, 2 * pi);
  cairo_fill(cr);

  cairo_destroy(cr);
  // The pixbuf gets its own copy of the pixels, so the surface can be destroyed right after.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace shell
