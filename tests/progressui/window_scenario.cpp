// SPDX-License-Identifier: MIT
// Runs the progress window the way the updater does, for the window tests:
// the main thread calls InitProgressUI and ShowProgressUI, a worker thread
// stands in for the update.
//
//   window_scenario [--progress P] [--quit] [--replace-files]
//
// Before ShowProgressUI starts, the worker stores the progress P and, with
// --quit, ends the update; with --replace-files it removes the program's
// .ini and .png, as an update that replaces them has them gone for a while. Afterwards it reads
// commands from standard input, one a line: "progress P" and "quit"; it stops at the end of the
// input.
//
// Standard output tells the test what the window holds, as it changes:
//   window xid=0x... visible=0|1 fraction=F bar=X,Y,W,H info=TEXT
//   delete request        (the X server delivered a WM_DELETE_WINDOW)
//   show returned N       (ShowProgressUI's result)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "updater/progressui/progressui.h"

namespace {

std::string last_report;

GtkWidget* find_progress_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = toplevels ? GTK_WIDGET(toplevels->data) : nullptr;
  g_list_free(toplevels);
  return found;
}

// Prints the window's state when it differs from the last line printed.
void report_window() {
  GtkWidget* window = find_progress_window();
  if (!window || !gtk_widget_get_window(window)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
  GtkWidget* label = GTK_WIDGET(g_list_nth_data(children, 0));
  GtkWidget* bar = GTK_WIDGET(g_list_nth_data(children, 1));
  g_list_free(children);

  GtkAllocation box;
  gtk_widget_get_allocation(bar, &box);
  char line[1024];
  snprintf(line, sizeof(line), "window xid=0x%lx visible=%d fraction=%.3f bar=%d,%d,%d,%d info=%s",
           GDK_WINDOW_XID(gtk_widget_get_window(window)), gtk_widget_get_visible(window) ? 1 : 0,
           gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), box.x, box.y, box.width,
           box.height, gtk_label_get_text(GTK_LABEL(label)));
  if (last_report == line) return;
  last_report = line;
  printf("%s\n", line);
  fflush(stdout);
}

gboolean on_report_timer(gpointer) {
  report_window();
  return TRUE;
}

// Sees every X event before GTK does; tells when a close request arrives.
GdkFilterReturn watch_close_requests(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type == ClientMessage &&
      event->xclient.message_type == gdk_x11_get_xatom_by_name("WM_PROTOCOLS") &&
      static_cast<Atom>(event->xclient.data.l[0]) ==
          gdk_x11_get_xatom_by_name("WM_DELETE_WINDOW")) {
    printf("delete request\n");
    fflush(stdout);
  }
  return GDK_FILTER_CONTINUE;
}

void run_commands() {
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.rfind("progress ", 0) == 0) {
      UpdateProgressUI(std::strtof(command.c_str() + 9, nullptr));
    } else if (command == "quit") {
      QuitProgressUI();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitProgressUI(&argc, &argv);

  float initial_progress = 0.0f;
  bool quit_at_start = false;
  bool replace_files = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--progress") == 0 && i + 1 < argc) {
      initial_progress = std::strtof(argv[++i], nullptr);
    } else if (strcmp(argv[i], "--quit") == 0) {
      quit_at_start = true;
    } else if (strcmp(argv[i], "--replace-files") == 0) {
      replace_files = true;
    }
  }

  std::promise<void> started;
  std::thread worker([&] {
    UpdateProgressUI(initial_progress);
    if (quit_at_start) QuitProgressUI();
    if (replace_files) {
      unlink((std::string(argv[0]) + ".ini").c_str());
      unlink((std::string(argv[0]) + ".png").c_str());
    }
    started.set_value();
    run_commands();
  });
  started.get_future().wait();

  if (gdk_display_get_default()) gdk_window_add_filter(nullptr, watch_close_requests, nullptr);
  g_timeout_add(20, on_report_timer, nullptr);
  int rv = ShowProgressUI();
  report_window();
  printf("show returned %d\n", rv);
  fflush(stdout);

  worker.join();
  return 0;
}
