// Names a fatal signal with the exception code that the same fault raises on
// Windows, from the facts a signal handler can read: the signal, its si_code, the
// fault address, the stack pointer and the stack's bounds. Pure routines that keep
// no state and are safe in a signal handler; they read no memory they are not given.
#ifndef TARNVOLE_CRASH_SIGNAL_CODE_H_
#define TARNVOLE_CRASH_SIGNAL_CODE_H_

#include <cstdint>

namespace crash {

// What the handler has found out about one fatal signal.
struct SignalFacts {
  int signal_number = 0;           // SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGTRAP
  int signal_code = 0;             // si_code: the kind of fault; <= 0 when it was sent
  bool stack_overflow = false;     // a SIGSEGV at the stack's edge (is_stack_overflow)
  bool privileged_opcode = false;  // a SIGSEGV at an instruction only the kernel may run
};

// The exception code for the signal: the processor fault behind it is the same one
// that Windows names with that code. A signal of any other number gives 0.
uint32_t exception_code_for_signal(const SignalFacts& facts);

// Where a thread's stack may lie: low is the lowest address it may grow down to,
// high is one past its top. Both 0 when they are not known.
struct StackBounds {
  uint64_t low = 0;
  uint64_t high = 0;
};

// How far either side of the stack's low end a fault counts as the stack running
// out: Linux keeps a guard gap of 256 pages below a growing stack, in which nothing
// else is mapped, and an access beyond the limit lands somewhere in it.
constexpr uint64_t STACK_GUARD_SPAN = 1 << 20;

// Whether a SIGSEGV at fault_address is the stack running out. On a stack whose
// bounds are known (the stack pointer lies in them or in the guard gap below), the
// address must lie within STACK_GUARD_SPAN of bounds.low and below bounds.high: an
// access there faults only when the stack cannot grow. On any other stack, the
// address must lie within one page either side of the stack pointer, where only the
// stack's own unmapped edge can be, reached by a call, a push or a new frame.
bool is_stack_overflow(uint64_t fault_address, uint64_t stack_pointer, StackBounds bounds);

// Whether the x86-64 instruction at code, after any prefixes, is one that faults
// outside the kernel because it is privileged: hlt, cli, sti, the port I/O
// instructions, and moves to control or debug registers, model-specific registers
// and cache control. Linux reports these as SIGSEGV with SI_KERNEL, the same as
// other general-protection faults. REQUIRES: code points at a whole instruction,
// which a faulting instruction's address does.
bool is_privileged_x86_opcode(const uint8_t* code);

}  // namespace crash

#endif  // TARNVOLE_CRASH_SIGNAL_CODE_H_
