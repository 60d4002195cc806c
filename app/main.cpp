#include "app/entry.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The leak check of a sanitized build at the program's end. GLib keeps some of its process-wide
// tables unreachable on purpose: each time GStreamer's start outgrows its array of interned
// strings, the old array is dropped (lock-free readers may still hold it), and the first one was
// made as GLib loaded, before anything here could set it aside. GLib is built without frame
// pointers, so the stack of such a block ends at its first GLib frame and cannot be told from
// others: what GLib allocated is not checked here (the GStreamer tests check their own).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
#endif
#endif

int main(int argc, char** argv) { return ondix::app::run_app(argc, argv); }
