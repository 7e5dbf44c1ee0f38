#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell {

// The application icon, drawn at size × size pixels. The caller owns the reference.
GdkPixbuf* NewWindowIcon(int size);

}  // namespace shell
