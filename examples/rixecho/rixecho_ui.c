/*
 * rixecho-ui: the user-interface program of the rixecho sample service. The
 * panel starts it when the user clicks the service in the service page; it
 * shows what the service is and the command text it was started with.
 *
 *   rixecho-ui [--print] [command text...]
 *
 * --print writes the window's text to standard output and ends without
 * opening a window (for scripts and headless checks).
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char kUsage[] =
    "Usage: rixecho-ui [--print] [command text...]\n"
    "Shows the rixecho sample service: what it does and the command text it was\n"
    "started with.\n"
    "  --print   write the text to standard output instead of opening a window\n"
    "  --help    show this help\n";

static const char kAbout[] =
    "Echo Sample\n\n"
    "A sample plug-in service. Data the management server sends is kept and\n"
    "echoed back; data it retrieves is the last data kept, a status line, or the\n"
    "request in upper case.";

static GString* BuildText(int argc, char** argv, int first) {
  GString* text = g_string_new(kAbout);
  g_string_append(text, "\n\nCommand text:");
  if (first >= argc) g_string_append(text, " (none)");
  for (int i = first; i < argc; ++i) g_string_append_printf(text, " %s", argv[i]);
  g_string_append_c(text, '\n');
  return text;
}

int main(int argc, char** argv) {
  int first = 1;
  int print = 0;
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--print") == 0) {
    print = 1;
    first = 2;
  }
  GString* text = BuildText(argc, argv, first);
  if (print) {
    fputs(text->str, stdout);
    g_string_free(text, TRUE);
    return 0;
  }
  if (!gtk_init_check(NULL, NULL)) {
    fputs("rixecho-ui: no display available (try --print)\n", stderr);
    g_string_free(text, TRUE);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Echo Sample");
  gtk_container_set_border_width(GTK_CONTAINER(window), 12);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* label = gtk_label_new(text->str);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* close = gtk_button_new_with_label("Close");
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_widget_show_all(window);
  gtk_main();
  g_string_free(text, TRUE);
  return 0;
}
