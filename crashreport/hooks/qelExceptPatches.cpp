/*
 * Installs the crash reporter into the framework run-time and holds the routines that replace
 * parts of it. InstallCodePatches resolves the run-time's exception routines, either from the
 * linked patch table relocated to the module's base or, for an executable missing some, from the
 * run-time and component packages' exports. ApplyCodePatches then either overwrites a routine's
 * start with a jump or redirects one call inside it, and stores the globals the replacements read.
 * Each replacement turns what it catches (the exception in flight, an exception object, an OS
 * record or run-time error text) into a TRuntimeException with this frame's stack and frame
 * pointers, then hands it to the report handler. A wrapper for the web-server entry tracks each
 * connection's copied control block, so that after a failure it knows whether a header was already
 * sent before it writes the error page.
 */
#include "qelExceptPatches.h"

#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "../../framework/SysUtils.h"
#include "../../framework/Threads.h"
#include "../../framework/Units.h"
#include "qelExceptRtlHooks.h"
#include "qelExceptSettings.h"
#include "qelExceptThreads.h"
#include "qelPatch.h"
#include "qelPatchFind.h"
#include "qelTools.h"
#include "qelTypes.h"

// The stub over the object-free call of exception end: all registers and
// flags kept, FreedExceptionNotify told of the object (the free routine's
// first stack argument), then on into the free routine as if called.
extern "C" {
// Set by ApplyCodePatches before the call in DoneExcept is redirected. The stub jumps through it,
// so it must be nonzero by the time any call reaches the stub.
std::uintptr_t qelExceptionFreeRoutine = 0;
void qelFreedExceptionEntry(const zf::TEndingException* ending) {
  // A catch inside the notification ends there too: told once.
  thread_local bool inside = false;
  // The flag is per thread, so a nested exception end on the same thread returns at once, while
  // other threads still notify.
  if (inside) return;
  inside = true;
  qel::FreedExceptionNotify(ending);
  inside = false;
}
void qelExceptionFreeStub();
}

#define QEL_STR2(x) #x
#define QEL_STR(x) QEL_STR2(x)
#define QEL_SYM(name) QEL_STR(__USER_LABEL_PREFIX__) #name

// pushfl adds 4 bytes and pushal adds 32, so the return address sits at 36(%esp) and the first
// stack argument at 40(%esp). After the call, the pushed copy is dropped and the registers and
// flags are restored. The jmp then enters the free routine with the original return address on
// top, so it returns to DoneExcept as if it had been called there. cld gives the C entry the
// cleared direction flag it assumes.
__asm__(
    "  .text\n"
    "  .p2align 4\n"
    "  .globl " QEL_SYM(qelExceptionFreeStub) "\n"
    QEL_SYM(qelExceptionFreeStub) ":\n"
    "  pushfl\n"
    "  pushal\n"
    "  cld\n"
    "  pushl 40(%esp)\n"  // 32 bytes of registers, the flags, the return address
    "  call " QEL_SYM(qelFreedExceptionEntry) "\n"
    "  addl $4, %esp\n"
    "  popal\n"
    "  popfl\n"
    "  jmp *" QEL_SYM(qelExceptionFreeRoutine) "\n");

namespace qel {

namespace {

using TInitializePackage = void (*)(HMODULE);
using TWebEntry = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK*);

// The three globals are filled only by ApplyCodePatches, and only when their targets were found;
// they stay null otherwise.
TInitializePackage gInitializePackage = nullptr;
TWebEntry gWebEntry = nullptr;
const char* gRuntimeErrorText = nullptr;

void Report(TRuntimeException& e) { HandToReportHandler(e); }

// The caught exception with the caller's stack and frame; can continue.
TRuntimeException CaughtHere(TExceptionObject object, const void* thrownObject, std::uintptr_t stackPointer,
                             std::uintptr_t framePointer) {
  // canContinue starts true; the replacements for fatal cases set it back to false after this
  // returns.
  TRuntimeException e;
  e.object = std::move(object);
  e.thrownObject = thrownObject;
  e.threadId = GetCurrentThreadId();
  e.stackPointer = stackPointer;
  e.framePointer = framePointer;
  e.canContinue = true;
  return e;
}

// Reports the exception in flight on this thread; false when there is none.
bool ReportCurrent(std::string* reportOut, std::uintptr_t stackPointer, std::uintptr_t framePointer) {
  // Outside a catch handler this is null, so ReportCurrent reports nothing and returns false.
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  TRuntimeException e = CaughtHere(DescribeException(current), ThrownObjectOf(current), stackPointer, framePointer);
  e.reportOut = reportOut;
  Report(e);
  return true;
}

std::string Demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here by std::free; on a nonzero status the
  // mangled name is kept.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The description of an exception object that may not be in flight.
TExceptionObject DescribeObject(const std::exception& x) {
  const std::exception_ptr current = std::current_exception();
  // When x is the object in flight, the exception_ptr gives the fuller description; otherwise the
  // chain is built from its dynamic type.
  if (current && ThrownObjectOf(current) == &x) return DescribeException(current);
  TExceptionObject object;
  // The chain is called once on an empty object, so front() is the name just pushed. The root is
  // added only when it differs: an EConvertError gives {"EConvertError", "Exception"}, while a
  // plain zf::Exception gives {"Exception"}.
  auto chain = [&object](const char* name, const char* root, std::string message) {
    object.classChain.push_back(name);
    if (object.classChain.front() != root) object.classChain.push_back(root);
    object.message = std::move(message);
  };
  if (const auto* z = dynamic_cast<const zf::Exception*>(&x))
    chain(z->ClassName(), "Exception", z->Message());
  else if (const auto* q = dynamic_cast<const QelException*>(&x))
    chain(q->ClassName(), "QelException", q->Message());
  else
    chain(Demangled(typeid(x)).c_str(), "std::exception", x.what());
  return object;
}

bool PatchJumpTo(std::uintptr_t routine, const void* replacement) {
  // A zero address, meaning a target that was not found, is skipped and gives false.
  return routine && PatchJump(reinterpret_cast<void*>(routine), replacement);
}

bool RedirectCall(std::uintptr_t routine, std::uintptr_t target, int nth, const void* replacement) {
  return routine && PatchCallInRoutine(reinterpret_cast<void*>(routine), reinterpret_cast<const void*>(target), nth,
                                       replacement);
}

// The routine a call leads to, through a jump at its start.
std::uintptr_t Followed(std::uintptr_t routine) {
  if (!routine) return 0;
  const TOwnProcessReader reader;
  return static_cast<std::uintptr_t>(FollowJump(reader, routine));
}

template <class F>
std::uintptr_t RoutineAddress(F* routine) {
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(routine));
}

std::uintptr_t ExportOf(HMODULE module, const char* name) {
  return module ? reinterpret_cast<std::uintptr_t>(ExportByName(module, name)) : 0;
}

// The target of the nth relative call from routine on (a bounded scan).
std::uintptr_t NthCallTarget(const MemoryReader& code, std::uintptr_t routine, int nth) {
  TCallSite site;
  // The scan covers at most 0x400 bytes from the routine's start; a zero routine or no such call
  // gives 0.
  if (!routine || !FindCallInRoutine(code, routine, routine + 0x400, 0, nth, site)) return 0;
  return static_cast<std::uintptr_t>(site.target);
}

// The constant that routine, up to its first return, stores into the handler
// field of an exception registration (mov dword [reg+4], imm32); 0 if none.
std::uintptr_t StoredHandler(const MemoryReader& code, std::uintptr_t routine) {
  // The pattern is opcode C7 with a ModRM of mod 01 and reg 000. An rm of 4 means a SIB byte,
  // which shifts the displacement to byte 3. The displacement must be 4, and the imm32 follows it.
  // For example, C7 40 04 followed by four bytes, which is mov dword [eax+4], gives those four
  // bytes.
  Address at = routine;
  for (int i = 0; routine && i < 256; ++i) {
    InstructionRecord rec;
    DecodeInstructionAt(code, at, rec);
    // The walk stops at 256 instructions, on an undecodable one, or when the decoder does not
    // advance, so a bad decode cannot loop.
    if (!rec.valid || rec.next <= at) return 0;
    std::uint8_t bytes[8] = {};
    if (code.Read(at, bytes, sizeof bytes) && bytes[0] == 0xC7 && (bytes[1] & 0xF8) == 0x40) {
      const bool sib = (bytes[1] & 7) == 4;
      if (bytes[sib ? 3 : 2] == 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + (sib ? 4 : 3), sizeof value);
        return value;
      }
    }
    if (rec.opcode == 0xC3 || rec.opcode == 0xC2) return 0;
    at = rec.next;
  }
  return 0;
}

// The thread's name is cleared and the thread ends here, so the top-level handler never returns a
// disposition after reporting.
[[noreturn]] void EndThisThread() {
  SetThreadName(GetCurrentThreadId(), "");
  ExitThread(0);
}

}  // namespace

// --- installation -------------------------------------------------------------------------------

TCodePatchTargets RelocatedPatchTargets(std::uintptr_t instance) {
  // The table holds image-relative entries, so each one is turned into an address by the
  // instance's base.
  auto at = [instance](TPatchEntry entry) { return RelocatePatchEntry(qelPatchTable[entry], instance); };
  TCodePatchTargets t;
  t.appHandleException = at(peAppHandleException);
  t.appShowException = at(peAppShowException);
  t.clxHandleException = at(peClxHandleException);
  t.clxShowException = at(peClxShowException);
  t.rtlShowException = at(peShowException);
  t.loadPackage = at(peLoadPackage);
  t.initializePackage = at(peInitializePackage);
  t.checkSynchronize = at(peCheckSynchronize);
  t.furtherRoutineA = at(peFurtherRoutineA);
  t.furtherRoutineB = at(peFurtherRoutineB);
  t.webExtension = at(peWebExtension);
  t.halt0 = at(peHalt0);
  t.startUp = at(peStartUp);
  t.finalizeUnits = at(peFinalizeUnits);
  t.topLevelHandler = at(peTopLevelHandler);
  t.runtimeErrorText = at(peRuntimeErrorText);
  t.doneExcept = at(peDoneExcept);
  // The framework's own helpers of the two routines.
  if (t.doneExcept) t.exceptionFree = RoutineAddress(&zf::FreeExceptObject);
  if (t.checkSynchronize) t.acquireException = RoutineAddress(&zf::AcquireExceptionObject);
  return t;
}

void TakeFromRuntimePackages(TCodePatchTargets& t, bool& isExecutable) {
  const TOwnProcessReader reader;
  if (!t.topLevelHandler) {
    if (HMODULE runtime = GetModuleHandleA(kRuntimePackage)) {
      const std::uintptr_t show = ExportOf(runtime, "ShowException");
      std::uint8_t first = 0;
      // 0xE9 is the x86 rel32 jmp opcode. A ShowException that already starts with one is left
      // alone, and the module is no longer treated as the executable.
      if (show && reader.Read(show, &first, 1) && first == 0xE9) {
        // Another module's reporter patched the package already.
        isExecutable = false;
      } else {
        t.rtlShowException = show;
        t.loadPackage = ExportOf(runtime, "LoadPackage");
        t.initializePackage = ExportOf(runtime, "InitializePackage");
        t.checkSynchronize = ExportOf(runtime, "CheckSynchronize");
        t.acquireException = ExportOf(runtime, "AcquireExceptionObject");
        t.halt0 = ExportOf(runtime, "Halt0");
        t.runtimeErrorText = ExportOf(runtime, "RuntimeErrorText");
        t.doneExcept = ExportOf(runtime, "DoneExcept");
        t.exceptionFree = ExportOf(runtime, "FreeExceptObject");
        const std::uintptr_t start = ExportOf(runtime, "StartProgram");
        // StartProgram's first call leads to the routine that stores the top-level handler; its
        // second call is start-up, whose own first call is unit finalization.
        t.topLevelHandler = StoredHandler(reader, NthCallTarget(reader, start, 1));
        t.startUp = NthCallTarget(reader, start, 2);
        t.finalizeUnits = NthCallTarget(reader, t.startUp, 1);
      }
    }
  }
  // Package exports only fill targets the patch table left empty.
  if (!t.appHandleException || !t.appShowException) {
    if (HMODULE components = GetModuleHandleA(kComponentPackage)) {
      t.appHandleException = ExportOf(components, "ApplicationHandleException");
      t.appShowException = ExportOf(components, "ApplicationShowException");
    }
  }
  if (!t.clxHandleException || !t.clxShowException) {
    if (HMODULE cross = GetModuleHandleA(kCrossPlatformPackage)) {
      t.clxHandleException = ExportOf(cross, "ApplicationHandleException");
      t.clxShowException = ExportOf(cross, "ApplicationShowException");
    }
  }
}

void ApplyCodePatches(const TCodePatchTargets& t) {
  // Each zero target makes its call do nothing. The cross-platform routines share the application
  // replacements.
  PatchJumpTo(t.topLevelHandler, reinterpret_cast<const void*>(&ReplTopLevelHandler));
  PatchJumpTo(t.appHandleException, reinterpret_cast<const void*>(&ReplHandleExceptionApp));
  PatchJumpTo(t.appShowException, reinterpret_cast<const void*>(&ReplShowExceptionApp));
  PatchJumpTo(t.clxHandleException, reinterpret_cast<const void*>(&ReplHandleExceptionApp));
  PatchJumpTo(t.clxShowException, reinterpret_cast<const void*>(&ReplShowExceptionApp));
  PatchJumpTo(t.rtlShowException, reinterpret_cast<const void*>(&ReplShowExceptionSysUtils));
  PatchJumpTo(t.furtherRoutineA, reinterpret_cast<const void*>(&ReplFurtherRoutineA));
  PatchJumpTo(t.furtherRoutineB, reinterpret_cast<const void*>(&ReplFurtherRoutineB));
  // The web entry is not patched; it is remembered for WebExtensionWrapper, and HtmlMode is
  // switched on.
  if (t.webExtension) {
    gWebEntry = reinterpret_cast<TWebEntry>(t.webExtension);
    HtmlMode = true;
  }
  // Both are needed: the original initialize routine is kept for ReplInitializePackage before its
  // call inside LoadPackage is redirected.
  if (t.loadPackage && t.initializePackage) {
    gInitializePackage = reinterpret_cast<TInitializePackage>(t.initializePackage);
    RedirectCall(t.loadPackage, t.initializePackage, 1, reinterpret_cast<const void*>(&ReplInitializePackage));
  }
  if (t.checkSynchronize && t.acquireException)
    RedirectCall(t.checkSynchronize, Followed(t.acquireException), 1,
                 reinterpret_cast<const void*>(&ReplCheckSynchronizeAcquire));
  if (t.halt0) {
    gRuntimeErrorText = reinterpret_cast<const char*>(t.runtimeErrorText);
    // A target of 0 takes whichever call is second in Halt0.
    RedirectCall(t.halt0, 0, 2, reinterpret_cast<const void*>(&ReplRuntimeErrorMessage));
  }
  // Without the finalization routine a search would take any call.
  if (t.finalizeUnits) {
    // The first call to finalization is redirected in Halt0, in start-up and inside finalization
    // itself. A missing Halt0 or start-up just makes its call do nothing.
    RedirectCall(t.halt0, t.finalizeUnits, 1, reinterpret_cast<const void*>(&ReplFinalizeUnits));
    RedirectCall(t.startUp, t.finalizeUnits, 1, reinterpret_cast<const void*>(&ReplFinalizeUnits));
    RedirectCall(t.finalizeUnits, t.finalizeUnits, 1, reinterpret_cast<const void*>(&ReplFinalizeUnits));
  }
  if (t.doneExcept && t.exceptionFree) {
    // The routine is stored before the redirect, because a redirected call reaching the stub jumps
    // through this value.
    qelExceptionFreeRoutine = Followed(t.exceptionFree);
    RedirectCall(t.doneExcept, qelExceptionFreeRoutine, 1, reinterpret_cast<const void*>(&qelExceptionFreeStub));
  }
}

void InstallCodePatches(HMODULE instance, bool& isExecutable) {
  // Nothing is patched unless both settings are on.
  if (!CatchExceptions || !PatchRtlGui) return;
  // A caller's true is kept; otherwise the module counts as the executable only when it is the
  // process's main module.
  if (!isExecutable) isExecutable = GetModuleHandleA(nullptr) == instance;
  TCodePatchTargets targets = RelocatedPatchTargets(reinterpret_cast<std::uintptr_t>(instance));
  // Only the executable falls back to the packages, and only when one of the three key handlers is
  // missing from its table.
  if (isExecutable &&
      (!targets.topLevelHandler || !targets.appHandleException || !targets.clxHandleException))
    TakeFromRuntimePackages(targets, isExecutable);
  ApplyCodePatches(targets);
}

// --- replacement entry points -------------------------------------------------------------------

void __attribute__((thiscall)) ReplHandleExceptionApp(zf::TApplication*, zf::TObject*) {
  // The pointers are taken first, so the report's stack starts at this frame, before the capture
  // is cancelled.
  const std::uintptr_t sp = CurrentStackPtr(), fp = CurrentFramePtr();
  // A window that holds the mouse would keep it while the box is up.
  if (HWND capture = GetCapture()) SendMessageA(capture, WM_CANCELMODE, 0, 0);
  ReportCurrent(nullptr, sp, fp);
}

void __attribute__((thiscall)) ReplShowExceptionApp(zf::TApplication*, const std::exception& x) {
  // x may be an object that is not in flight, so DescribeObject is used rather than the current
  // exception.
  TRuntimeException e = CaughtHere(DescribeObject(x), &x, CurrentStackPtr(), CurrentFramePtr());
  Report(e);
}

void ReplShowExceptionSysUtils(const std::exception* exceptObject, const void* exceptAddr) {
  TExceptionObject object;
  // A null object is reported with an empty description.
  if (exceptObject) object = DescribeObject(*exceptObject);
  TRuntimeException e = CaughtHere(std::move(object), exceptObject, CurrentStackPtr(), CurrentFramePtr());
  e.address = reinterpret_cast<std::uintptr_t>(exceptAddr);
  Report(e);
}

// The exception in flight is reported here, and no object is given back to the caller.
std::exception_ptr ReplCheckSynchronizeAcquire() {
  ReportCurrent(nullptr, CurrentStackPtr(), CurrentFramePtr());
  return nullptr;
}

void __attribute__((thiscall)) ReplFinalizeUnits(zf::TUnitTable* table) {
  // While an exception is in flight on the main thread, finalization is skipped. A MainThreadId of
  // 0 means finalization always runs.
  const bool inFlight = std::uncaught_exceptions() > 0 || std::current_exception() != nullptr;
  if (inFlight && MainThreadId != 0 && GetCurrentThreadId() == MainThreadId) return;
  table->Finalize();
}

void ReplRuntimeErrorMessage() {
  std::string text = "Runtime error";
  if (gRuntimeErrorText) {
    char buffer[256] = {};
    // The buffer is the run-time's: read it as far as it is readable.
    for (std::size_t i = 0; i + 1 < sizeof buffer && SafeReadMemory(gRuntimeErrorText + i, buffer + i, 1); ++i)
      if (buffer[i] == 0) break;
    text = buffer;
  }
  TRuntimeException e = CaughtHere({{"QelException"}, text}, nullptr, CurrentStackPtr(), CurrentFramePtr());
  e.address = reinterpret_cast<std::uintptr_t>(zf::ErrorAddr);
  // A run-time error is reported as fatal.
  e.canContinue = false;
  Report(e);
}

void ReplInitializePackage(HMODULE module) {
  const std::uintptr_t sp = CurrentStackPtr(), fp = CurrentFramePtr();
  try {
    // Exceptions from package initialization are reported with this frame's pointers and go no
    // further.
    if (gInitializePackage) gInitializePackage(module);
  } catch (...) {
    ReportCurrent(nullptr, sp, fp);
  }
}

void ReplFurtherRoutineA() { ReportCurrent(nullptr, CurrentStackPtr(), CurrentFramePtr()); }

// B's report text is written to this thread's string and kept there for the thread to read.
void ReplFurtherRoutineB() { ReportCurrent(&ThreadReportOut(), CurrentStackPtr(), CurrentFramePtr()); }

std::string& ThreadReportOut() {
  thread_local std::string report;
  return report;
}

// --- top-level handler of threads -------------------------------------------------------------------

std::string OsExceptionText(const EXCEPTION_RECORD& record) {
  const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  // For access violations Windows puts the read, write or execute kind in the first parameter and
  // the accessed address in the second; missing parameters read as 0.
  const auto accessKind =
      static_cast<std::uint32_t>(record.NumberParameters >= 1 ? record.ExceptionInformation[0] : 0);
  const std::uintptr_t accessed = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
  return HardwareExceptionMessage(record.ExceptionCode, address, ModuleNameOfAddress(address), accessKind, accessed);
}

void OsExceptionMessage(const EXCEPTION_RECORD& record) {
  TRuntimeException e = CaughtHere({{"QelException"}, OsExceptionText(record)}, nullptr, CurrentStackPtr(), 0);
  e.address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  e.canContinue = false;
  Report(e);
}

EXCEPTION_DISPOSITION __cdecl ReplTopLevelHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*,
                                                  void*) {
  // An unwinding pass wants "continue search": any other answer is an
  // invalid disposition there.
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  // The direction flag is cleared and the FPU is reset and loaded with a fixed control word before
  // any reporting code runs.
  const std::uint16_t control = 0x1332;
  __asm__ volatile("cld\n\tfninit\n\tfwait\n\tfldcw %0" : : "m"(control));
  // The frames above the thread's own are left for good.
  RtlUnwind(establisherFrame, nullptr, record, nullptr);
  // A framework exception carries its address in the first parameter and a pointer to the
  // exception_ptr in the second; a null pointer gives an empty description.
  if (record->ExceptionCode == kFrameworkExceptionCode && record->NumberParameters >= 2) {
    const auto* caught = reinterpret_cast<const std::exception_ptr*>(record->ExceptionInformation[1]);
    TRuntimeException e = CaughtHere(caught ? DescribeException(*caught) : TExceptionObject{},
                                     caught ? ThrownObjectOf(*caught) : nullptr, CurrentStackPtr(), 0);
    e.address = record->ExceptionInformation[0];
    // Only a thread other than the main one is offered to continue.
    e.canContinue = GetCurrentThreadId() != MainThreadId;
    Report(e);
  } else {
    // The run-time's factory makes the object; without one, or when it gives
    // none, only a message can be reported.
    const std::exception_ptr object = ExceptObjProc ? ExceptObjProc(record) : nullptr;
    if (object) {
      TRuntimeException e = CaughtHere(DescribeException(object), ThrownObjectOf(object), CurrentStackPtr(), 0);
      e.address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
      e.canContinue = GetCurrentThreadId() != MainThreadId;
      Report(e);
    } else {
      OsExceptionMessage(*record);
    }
  }
  // The handler never returns; the thread ends here.
  EndThisThread();
}

// --- exception end ---------------------------------------------------------------------------------

THandledExceptionRoutine HandledExceptionRoutine = nullptr;

namespace {

// A handled "EExternalException" that names a thread by the debugger convention.
void NameThreadFrom(const zf::EExternalException& external) {
  const zf::TExceptionRecord& r = external.ExceptionRecord();
  // The record must have the thread-name code, at least four parameters, type 0x1000 and zero
  // flags. The second parameter points to the name, and the third is the thread id, where
  // 0xFFFFFFFF means the calling thread.
  if (r.Code != kThreadNameException || r.NumberParameters < 4 || r.Information[0] != 0x1000 ||
      r.Information[3] != 0)
    return;
  char name[256] = {};
  const auto* text = reinterpret_cast<const char*>(r.Information[1]);
  for (std::size_t i = 0; i + 1 < sizeof name && SafeReadMemory(text + i, name + i, 1); ++i)
    if (name[i] == 0) break;
  const DWORD id = r.Information[2] == 0xFFFFFFFFu ? GetCurrentThreadId() : static_cast<DWORD>(r.Information[2]);
  // An empty or unreadable name leaves the thread's name unchanged.
  if (name[0]) SetThreadName(id, name);
}

}  // namespace

void FreedExceptionNotify(const zf::TEndingException* ending) {
  try {
    // Only handled exceptions with an object go on. Any exception thrown here is swallowed, since
    // the call comes from inside the run-time's exception end.
    if (!ending || !ending->Handled || !ending->Object) return;
    if (const auto* external = dynamic_cast<const zf::EExternalException*>(ending->StdObject))
      NameThreadFrom(*external);
    // One the reporter was handed was not handled by the program.
    if (TakeReportedObject(ending->Object, ending->StdObject)) return;
    // The handler is read once into a local, so the test and the call use the same value.
    if (const THandledExceptionRoutine routine = HandledExceptionRoutine) routine(*ending);
  } catch (...) {
  }
}

// --- web-server extension wrapper --------------------------------------------------------------------

namespace {

// Holds one open request. serverSupport is the server's own function, and copy is the owned block
// whose support function is replaced; entries are matched by ConnID.
struct TWebRequest {
  decltype(EXTENSION_CONTROL_BLOCK::ServerSupportFunction) serverSupport = nullptr;
  bool headerSent = false;
  std::unique_ptr<EXTENSION_CONTROL_BLOCK> copy;
};

std::mutex& WebLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TWebRequest>& WebRequests() {
  static std::vector<TWebRequest> requests;
  return requests;
}

// Under WebLock; nullptr when the connection has no open request.
TWebRequest* FindWebRequest(HCONN connection) {
  for (TWebRequest& r : WebRequests())
    if (r.copy->ConnID == connection) return &r;
  return nullptr;
}

}  // namespace

DWORD WINAPI WebExtensionWrapper(EXTENSION_CONTROL_BLOCK* ecb) {
  if (!gWebEntry || !ecb) return HSE_STATUS_ERROR;
  // The entry receives a copy whose support calls pass through WebServerSupport, so header sends
  // are recorded.
  auto copy = std::make_unique<EXTENSION_CONTROL_BLOCK>(*ecb);
  copy->ServerSupportFunction = &WebServerSupport;
  // The block lives on the heap, so this pointer stays valid after the unique_ptr moves into the
  // vector.
  EXTENSION_CONTROL_BLOCK* block = copy.get();
  {
    std::lock_guard<std::mutex> lock(WebLock());
    std::vector<TWebRequest>& requests = WebRequests();
    // Capacity grows 64, then 128, 256 and so on, one reservation per full vector.
    if (requests.size() == requests.capacity()) requests.reserve(requests.empty() ? 64 : 2 * requests.capacity());
    requests.push_back({ecb->ServerSupportFunction, false, std::move(copy)});
  }
  std::string report;
  DWORD result;
  const std::uintptr_t sp = CurrentStackPtr(), fp = CurrentFramePtr();
  try {
    result = gWebEntry(block);
  } catch (...) {
    ReportCurrent(&report, sp, fp);
    result = HSE_STATUS_ERROR;
  }
  // A pending request stays listed until HSE_REQ_DONE_WITH_SESSION reaches WebServerSupport.
  if (result == HSE_STATUS_PENDING) return result;
  const bool headerSent = RemoveWebRequest(ecb->ConnID);
  // The error page is written only when an exception was caught and reported.
  if (result == HSE_STATUS_ERROR && !report.empty()) {
    if (!headerSent)  // the default status, then the header text
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr,
                                 reinterpret_cast<LPDWORD>(const_cast<char*>(kWebErrorHeader)));
    // HtmlPageRoutine wraps the report when it is set; otherwise the raw report text is sent.
    std::string page = HtmlPageRoutine ? HtmlPageRoutine(report) : report;
    DWORD size = static_cast<DWORD>(page.size());
    ecb->WriteClient(ecb->ConnID, page.data(), &size, HSE_IO_SYNC);
  }
  return result;
}

BOOL WINAPI WebServerSupport(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  decltype(EXTENSION_CONTROL_BLOCK::ServerSupportFunction) serverSupport = nullptr;
  {
    std::lock_guard<std::mutex> lock(WebLock());
    // The original function is looked up under the lock but called outside it, so a slow server
    // call does not hold up other connections.
    if (TWebRequest* r = FindWebRequest(connection)) serverSupport = r->serverSupport;
  }
  // An unknown connection fails with ERROR_INVALID_PARAMETER.
  if (!serverSupport) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BOOL ok = serverSupport(connection, request, buffer, size, dataType);
  if (ok && (request == HSE_REQ_SEND_RESPONSE_HEADER || request == HSE_REQ_SEND_RESPONSE_HEADER_EX)) {
    std::lock_guard<std::mutex> lock(WebLock());
    if (TWebRequest* r = FindWebRequest(connection)) r->headerSent = true;
  }
  // The entry is removed whatever the call returned.
  if (request == HSE_REQ_DONE_WITH_SESSION) RemoveWebRequest(connection);
  return ok;
}

// Erases the first entry for the connection and gives its headerSent value; false when there is
// none.
bool RemoveWebRequest(HCONN connection) {
  std::lock_guard<std::mutex> lock(WebLock());
  std::vector<TWebRequest>& requests = WebRequests();
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (it->copy->ConnID != connection) continue;
    const bool headerSent = it->headerSent;
    requests.erase(it);
    return headerSent;
  }
  return false;
}

std::size_t OpenWebRequestCount() {
  // The count is read under the lock, so it is consistent with concurrent adds and removals.
  std::lock_guard<std::mutex> lock(WebLock());
  return WebRequests().size();
}

}  // namespace qel
