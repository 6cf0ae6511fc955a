// The program's own start-up steps, run before main as the initialisers of
// namespace-scope booleans that nothing reads. They share this one file because
// the language orders initialisers only within a translation unit: here the
// order is the order of definition, whatever the toolchain or the link order.
//
//   1. install the crash reporter, so that it is in force for every step after it;
//   2. register the bitmap reader under "bitmap" (this creates the codec registry);
//   3. register the bitmap writer under "bitmap".

#include "codecs/registry.h"
#include "crash/reporter.h"

namespace {

// Step 1. First, so that an exception in the registrations after it is reported.
bool crash_reporter_installed = crash::install_crash_reporter();

// Steps 2 and 3. The "bitmap" strings are temporaries of the calls; the registry
// keeps its own copies.
bool bitmap_reader_registered = codecs::register_reader("bitmap", codecs::read_bitmap);
bool bitmap_writer_registered = codecs::register_writer("bitmap", codecs::write_bitmap);

}  // namespace
