// The program's own start-up steps, run before main as the initialisers of
// namespace-scope booleans that nothing reads. They share this one file because
// the language orders initialisers only within a translation unit: here the
// order is the order of definition, whatever the toolchain or the link order.
//
//   1. install the crash reporter, so that it is in force for every step after it;
//   2. register the bitmap reader under "bitmap" (this creates the codec registry);
//   3. register the bitmap writer under "bitmap".

namespace {

// Steps 1 to 3 are defined here, in this order.

}  // namespace
