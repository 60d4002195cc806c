#include <signal.h>

#include "app/entry.h"
#include "app/setup.h"

namespace {

// The signal by which a second start asks this program to show its main window would end it
// while its action is still the default one: a second start that finds the profile handed over
// across an update's exec, or a person's launcher sending it early, comes at any moment of the
// start. Blocked before anything else of the program runs (the libraries' constructors included),
// so that every thread inherits the block and the signal waits for the main loop's sigwait.
void block_show_signal(int, char**, char**) {
  sigset_t show;
  sigemptyset(&show);
  sigaddset(&show, ondix::app::kShowMainWindowSignal);
  sigprocmask(SIG_BLOCK, &show, nullptr);
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const block_show_signal_first)(int, char**, char**) = &block_show_signal;

}  // namespace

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
