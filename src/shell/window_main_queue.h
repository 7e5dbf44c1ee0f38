#pragma once

// Work for the GTK thread, handed over by any thread. Included by the window module and its
// tests only: it needs GLib.
#include <glib.h>

#include <utility>

namespace shell {

// Queues fn on the default main context, always. g_main_context_invoke would run it at once on
// the calling thread whenever no thread owns the context, as after gtk_main has returned, and
// the replies it carries touch WebKit and JSC objects that belong to the GTK thread.
template <typename Fn>
void QueueOnMainContext(Fn fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      static_cast<gpointer>(new Fn(std::move(fn))),
      [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Runs what is queued on the default main context, on the calling thread (the GTK thread), until
// nothing is left.
inline void DrainMainContext() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace shell
