// The terminal a program's messages and progress line go to: whether a standard
// stream is one, how wide it is now, and a write to it that no buffer holds back.
// Each system keeps the promise in its own way.
#ifndef TARNVOLE_PLATFORM_TERMINAL_H_
#define TARNVOLE_PLATFORM_TERMINAL_H_

#include <cstddef>

namespace platform {

// Named in full: a bare ERROR is a macro of one system's headers.
enum class StandardStream { STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_ERROR };

// True when the stream goes to a terminal (a console), not to a file or a pipe.
bool is_terminal(StandardStream stream);

// The columns of the terminal the stream goes to, as it is now, so that a
// terminal made narrower is followed at the next call; 0 when unknown or no
// terminal.
size_t terminal_columns(StandardStream stream);

// Writes all n bytes straight to the stream, past any buffer of the C library,
// so that they never reorder with what its unbuffered stderr writes. To a
// terminal the bytes are UTF-8 text, shown as the characters they encode, in
// whatever way the system's terminal wants text. False, with errno set, when a
// write fails; what came before it stays written.
bool write_to_stream(StandardStream stream, const char* text, size_t n);

// Erases the terminal the stream goes to from the cursor to the end of its
// screen, the cursor staying where it is: what a line that the terminal has
// rewrapped onto more rows below the cursor needs, which spaces cannot reach
// without wrapping rows of their own. False, with errno set, when it fails.
bool erase_below(StandardStream stream);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_TERMINAL_H_
