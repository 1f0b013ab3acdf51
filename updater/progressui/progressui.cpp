// SPDX-License-Identifier: MIT
#include "updater/progressui/progressui.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/errors.h"
#include "common/ini_reader.h"

namespace {

// The two values the worker hands to the window. Each is a single 32-bit
// word; no ordering between them is needed, a late view only delays the
// display or the closing by one timer tick.
std::atomic<float> progress_percent{0.0f};
std::atomic<int> quit_requested{0};
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Main thread only. The strings and the icon are read before the update
// starts: the update may be replacing those very files (updater.ini is part
// of the installation) when the window is built, and a window that depends
// on how far the worker got with them would show or not by chance.
bool gtk_available = false;
bool strings_read = false;
ProgressStrings strings;
GdkPixbuf* icon = nullptr;
GtkWidget* window = nullptr;
GtkWidget* label = nullptr;
GtkWidget* progress_bar = nullptr;
guint timer_id = 0;

constexpr int kFileNameSize = 4096;
constexpr useconds_t kShowDelayMicroseconds = 500000;
constexpr float kLatestShowPercent = 70.0f;
constexpr guint kTimerMilliseconds = 100;

gboolean on_progress_timer(gpointer) {
  if (quit_requested.load(std::memory_order_relaxed)) {
    gtk_widget_hide(window);
    gtk_main_quit();
  }
  double percent = progress_percent.load(std::memory_order_relaxed);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), percent / 100.0);
  return TRUE;
}

// The user cannot close the window: it goes when the update is over.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

int InitProgressUI(int* argc, char*** argv) {
  const char* program_path = (*argv)[0];
  gtk_available = gtk_init_check(argc, argv);
  if (!gtk_available) return 0;
  char path[kFileNameSize];
  snprintf(path, sizeof(path), "%s.ini", program_path);
  strings_read = read_progress_strings(path, &strings) == OK;
  snprintf(path, sizeof(path), "%s.png", program_path);
  icon = gdk_pixbuf_new_from_file(path, nullptr);  // none: the window has no icon
  return 0;
}

int ShowProgressUI() {
  if (!gtk_available) return -1;

  // Short updates are over before a window would be worth showing.
  usleep(kShowDelayMicroseconds);
  if (quit_requested.load(std::memory_order_relaxed)) return 0;
  if (progress_percent.load(std::memory_order_relaxed) > kLatestShowPercent) return 0;

  if (!strings_read) return -1;

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return -1;

  g_signal_connect(window, "delete_event", G_CALLBACK(on_delete_event), nullptr);

  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, strings.title);
  gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(gtk_window, FALSE);
  gtk_window_set_decorated(gtk_window, TRUE);
  gtk_window_set_deletable(gtk_window, FALSE);

  if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);

  GtkWidget* vbox = gtk_vbox_new(TRUE, 6);
  label = gtk_label_new(strings.info);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.0f);
  progress_bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), progress_bar, TRUE, TRUE, 0);

  timer_id = g_timeout_add(kTimerMilliseconds, on_progress_timer, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(window), 10);
  gtk_container_add(GTK_CONTAINER(window), vbox);

  gtk_widget_show_all(window);
  gtk_main();
  // The widgets stay: the window is only hidden, and the process ends soon.
  return 0;
}

void UpdateProgressUI(float percent) { progress_percent.store(percent, std::memory_order_relaxed); }

void QuitProgressUI() { quit_requested.store(1, std::memory_order_relaxed); }
