#include "crash/signal_code.h"

#include <signal.h>

namespace crash {

uint32_t exception_code_for_signal(const SignalFacts& facts) {
  const int code = facts.signal_code;
  switch (facts.signal_number) {
    case SIGSEGV:
      if (facts.stack_overflow) return 0xC00000FD;
      if (facts.privileged_opcode) return 0xC0000096;
      // A failed bounds check (#BR) is the fault that Windows names array bounds exceeded.
      if (code == SEGV_BNDERR) return 0xC000008C;
      return 0xC0000005;
    case SIGBUS:
      // Anything but misalignment is memory that cannot be brought in, such as a
      // mapped file that has been cut short under the mapping.
      return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094;
        case FPE_INTOVF:
          return 0xC0000095;
        case FPE_FLTDIV:
          return 0xC000008E;
        case FPE_FLTOVF:
          return 0xC0000091;
        case FPE_FLTUND:
          // The kernel folds the x87 denormal-operand fault into underflow.
          return 0xC0000093;
        case FPE_FLTRES:
          return 0xC000008F;
        case FPE_FLTSUB:
          return 0xC000008C;
        default:
          // An undiagnosed floating-point trap, or a SIGFPE that was sent.
          return 0xC0000090;
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
      // Windows raises single step for the trace flag, for branch tracing and for
      // hardware breakpoints alike; only int3 and its kin are a breakpoint.
      if (code == TRAP_TRACE || code == TRAP_BRANCH || code == TRAP_HWBKPT) return 0x80000004;
      return 0x80000003;
    default:
      return 0;
  }
}

bool is_stack_overflow(uint64_t fault_address, uint64_t stack_pointer, StackBounds bounds) {
  // Linux maps nothing in the first 64 KiB, and a stack never lies there.
  if (fault_address < 0x10000) return false;
  uint64_t centre = stack_pointer;
  uint64_t reach = 4096;
  uint64_t ceiling = UINT64_MAX;
  const bool on_known_stack = bounds.high != 0 && stack_pointer < bounds.high &&
                              stack_pointer + STACK_GUARD_SPAN >= bounds.low;
  if (on_known_stack) {
    centre = bounds.low;
    reach = STACK_GUARD_SPAN;
    // Above its top the stack has no edge to run into.
    ceiling = bounds.high;
  }
  const uint64_t low = centre > reach ? centre - reach : 0;
  const uint64_t high = centre + reach < ceiling ? centre + reach : ceiling;
  return fault_address >= low && fault_address < high;
}

bool is_privileged_x86_opcode(const uint8_t* code) {
  // An instruction is at most 15 bytes, so at most 14 of them are prefixes.
  int length = 0;
  while (length < 14) {
    const uint8_t b = code[length];
    const bool legacy_prefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 ||
                               b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
                               b == 0x65;
    const bool rex_prefix = (b & 0xF0) == 0x40;
    if (!legacy_prefix && !rex_prefix) break;
    ++length;
  }
  const uint8_t op = code[length];
  switch (op) {
    case 0xF4:  // hlt
    case 0xFA:  // cli
    case 0xFB:  // sti
    case 0x6C:  // insb
    case 0x6D:  // insd
    case 0x6E:  // outsb
    case 0x6F:  // outsd
    case 0xE4:  // in al, imm8
    case 0xE5:  // in eax, imm8
    case 0xE6:  // out imm8, al
    case 0xE7:  // out imm8, eax
    case 0xEC:  // in al, dx
    case 0xED:  // in eax, dx
    case 0xEE:  // out dx, al
    case 0xEF:  // out dx, eax
      return true;
    case 0x0F:
      break;
    default:
      return false;
  }
  if (length == 14) return false;  // a two-byte opcode would not fit in 15 bytes
  switch (code[length + 1]) {
    case 0x06:  // clts
    case 0x08:  // invd
    case 0x09:  // wbinvd
    case 0x20:  // mov from a control register
    case 0x21:  // mov from a debug register
    case 0x22:  // mov to a control register
    case 0x23:  // mov to a debug register
    case 0x30:  // wrmsr
    case 0x32:  // rdmsr
      return true;
    default:
      return false;
  }
}

}  // namespace crash
