// The anchor of startup_bench: a program that does nothing but print the
// line the benchmark waits for, then idles until its input closes. Built
// twice: bare, and linked with the window libraries.
#include <unistd.h>

#ifdef MEROVANE_ANCHOR_WINDOW_LIBS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

int main() {
#ifdef MEROVANE_ANCHOR_WINDOW_LIBS
  // One call into each, so that the link keeps both libraries.
  if (gtk_get_major_version() == 0 || webkit_get_major_version() == 0) return 1;
#endif
  constexpr char line[] = "PORT 0\n";
  if (::write(STDOUT_FILENO, line, sizeof line - 1) != sizeof line - 1) return 1;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
