// The reporter's installation on a POSIX system: the alternate signal stack, the
// handler of the fatal signals, which reads the faulting instruction from the
// signal's context, and the search of the stack for the frame that threw.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cstring>
#include <exception>

#include "crash/exception_name.h"
#include "crash/reporter.h"
#include "crash/signal_code.h"

namespace crash {

namespace {

#if defined(__x86_64__)
constexpr bool ON_X86_64 = true;
#else
constexpr bool ON_X86_64 = false;
#endif

const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// The handler runs on this stack, so that a stack overflow, which leaves no room on
// the thread's own stack, is reported too. 64 KiB is many times what the handler
// uses (the program is linked with -z now, so write and _exit are bound before it
// runs), and above the kernel's minimum even with the widest vector state in the
// signal frame.
alignas(16) char alternate_stack[64 * 1024];

// The main thread's stack, found at installation: finding it reads /proc, which a
// signal handler may not do.
StackBounds main_stack;

[[noreturn]] void report_and_exit(uint32_t code, uint64_t address) {
  char line[REPORT_LINE_CAPACITY];
  const size_t length = format_report_line(code, address, line);
  // One write, so the line arrives whole. It goes straight to the descriptor, so no
  // stream buffer is left to flush, and its result is of no use to a process that
  // is about to end.
  const ssize_t written = write(STDERR_FILENO, line, length);
  (void)written;
  _exit(-2);
}

struct Registers {
  uint64_t instruction = 0;  // the faulting instruction, or the next one after a trap
  uint64_t stack = 0;
  bool known = false;
};

Registers registers_at_fault(const void* context) {
  const ucontext_t* machine = static_cast<const ucontext_t*>(context);
  Registers registers;
#if defined(__x86_64__)
  registers.instruction = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
  registers.stack = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RSP]);
  registers.known = true;
#elif defined(__i386__)
  registers.instruction = static_cast<uint32_t>(machine->uc_mcontext.gregs[REG_EIP]);
  registers.stack = static_cast<uint32_t>(machine->uc_mcontext.gregs[REG_ESP]);
  registers.known = true;
#elif defined(__aarch64__)
  registers.instruction = machine->uc_mcontext.pc;
  registers.stack = machine->uc_mcontext.sp;
  registers.known = true;
#else
  (void)machine;
#endif
  return registers;
}

// A fault under x86 alignment checking leaves the flag set in the handler, where the
// C library's own misaligned loads would fault again. The push skips the red zone.
void clear_alignment_check() {
#if defined(__x86_64__)
  asm volatile(
      "sub $128, %%rsp\n\t"
      "pushfq\n\t"
      "andq $~0x40000, (%%rsp)\n\t"
      "popfq\n\t"
      "add $128, %%rsp" ::
          : "memory", "cc");
#endif
}

const uint8_t* code_at(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }

bool ends_with(const char* text, const char* suffix) {
  const size_t text_length = std::strlen(text);
  const size_t suffix_length = std::strlen(suffix);
  return text_length >= suffix_length &&
         std::strcmp(text + text_length - suffix_length, suffix) == 0;
}

// The routines that raise a C++ exception. A sanitizer interposes its own
// __cxa_throw under a prefixed name, which then calls the real one.
bool raises_exceptions(const char* name) {
  return ends_with(name, "__cxa_throw") || ends_with(name, "__cxa_rethrow") ||
         std::strncmp(name, "_ZSt17rethrow_exception", 23) == 0;
}

struct ThrowSearch {
  bool inside_throw = false;  // the frames seen so far have reached a raising routine
  uint64_t address = 0;
};

_Unwind_Reason_Code visit_frame(_Unwind_Context* context, void* argument) {
  ThrowSearch* search = static_cast<ThrowSearch*>(argument);
  int before_instruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address lies one past the end of the caller when its last instruction
  // is a call that never returns, as a throw's call is; the byte before it is always
  // inside the call.
  const uintptr_t inside = before_instruction ? ip : ip - 1;
  Dl_info symbol;
  const bool raising = dladdr(reinterpret_cast<void*>(inside), &symbol) != 0 &&
                       symbol.dli_sname != nullptr && raises_exceptions(symbol.dli_sname);
  if (raising) {
    search->inside_throw = true;
  } else if (search->inside_throw) {
    search->address = inside;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// Where the uncaught exception was thrown: inside the call to __cxa_throw in the
// frame that made it. Nothing has been unwound yet, because the unwinder calls
// std::terminate when its search finds no handler, so that frame is still on the
// stack. 0 when it is not: after a noexcept frame stopped the exception, or when
// std::terminate was called without one.
uint64_t thrower_address() {
  ThrowSearch search;
  _Unwind_Backtrace(visit_frame, &search);
  return search.address;
}

StackBounds current_stack_bounds() {
  StackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(base);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

// The handler of the fatal signals: names the fault with an exception code, finds
// the faulting instruction in context, reports and ends the process.
[[noreturn]] void report_unhandled_exception(int signal_number, siginfo_t* info, void* context) {
  clear_alignment_check();
  const Registers registers = registers_at_fault(context);
  // si_addr holds the fault address only when the kernel raised the signal for a
  // fault; in a signal that was sent, the same bytes hold the sender's pid and uid.
  const bool from_fault = info->si_code > 0;
  const uint64_t fault_address = from_fault ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;

  SignalFacts facts;
  facts.signal_number = signal_number;
  facts.signal_code = info->si_code;
  if (from_fault && registers.known && signal_number == SIGSEGV) {
    facts.stack_overflow = is_stack_overflow(fault_address, registers.stack, main_stack);
    // A general-protection fault fetched its instruction, so its bytes can be read.
    // The canonical-address check keeps out a jump to a non-canonical target, which
    // some processors report at the target itself.
    facts.privileged_opcode = ON_X86_64 && info->si_code == SI_KERNEL &&
                              registers.instruction != 0 && registers.instruction >> 47 == 0 &&
                              is_privileged_x86_opcode(code_at(registers.instruction));
  }

  uint64_t address = registers.instruction;
  // An int3 trap leaves the instruction pointer after the one-byte int3; the place
  // it was raised is the int3 itself, which was just executed and so can be read.
  if (ON_X86_64 && signal_number == SIGTRAP && info->si_code == SI_KERNEL && address != 0 &&
      *code_at(address - 1) == 0xCC) {
    address -= 1;
  }
  if (!registers.known) {
    // Without the registers, si_addr names the instruction only for these signals;
    // for SIGSEGV and SIGBUS it is the data address, which is not where it happened.
    const bool names_instruction =
        signal_number == SIGILL || signal_number == SIGFPE || signal_number == SIGTRAP;
    address = from_fault && names_instruction ? fault_address : 0;
  }
  report_and_exit(exception_code_for_signal(facts), address);
}

}  // namespace

void report_uncaught_exception() { report_and_exit(CXX_EXCEPTION_CODE, thrower_address()); }

bool install_crash_reporter() {
  bool installed = true;
  main_stack = current_stack_bounds();

  stack_t stack = {};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  if (sigaltstack(&stack, nullptr) != 0) installed = false;

  struct sigaction action = {};
  action.sa_sigaction = report_unhandled_exception;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Nothing interrupts the report, and a fault inside the handler itself ends the
  // process by the signal's default action instead of recursing.
  sigfillset(&action.sa_mask);
  for (int signal_number : FATAL_SIGNALS) {
    if (sigaction(signal_number, &action, nullptr) != 0) installed = false;
  }

  std::set_terminate(report_uncaught_exception);
  return installed;
}

}  // namespace crash
