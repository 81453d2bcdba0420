/*
 * Builds the bug report of the running Windows process. ComposeBugReport first has
 * NormalizeException fill in the exception object, address and throw-time stack. It then hands a
 * TProcessReportSource to ComposeBugReportText, which pulls header lines, threads, contexts, stack
 * traces, module and hardware lists and disassembly from it. Stack tracing, address text,
 * internal-error text and throw-time stacks come from hooks installed with SetReportTracer, and
 * foreign exceptions come from the routine set with SetForeignExceptionRoutine. With a hook unset,
 * the source falls back to plain hex addresses and fixed texts.
 */
#include "qelExceptReport.h"

#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qelDisAsmListing.h"
#include "qelExceptGuard.h"
#include "qelExceptNormalize.h"
#include "qelExceptProcess.h"
#include "qelExceptSettings.h"
#include "qelMapFile.h"
#include "qelProgressBar.h"
#include "qelStackTrace.h"
#include "qelExceptSysInfo.h"
#include "qelExceptThreads.h"
#include "qelStrings.h"
#include "qelTools.h"

namespace qel {

namespace {

// Hooks copied in by SetReportTracer; each null member makes TProcessReportSource use its fallback
// instead.
TReportTracer gTracer;
// Consulted by NormalizeException only when the exception object or its address is still missing.
TForeignExceptionRoutine gForeignException = nullptr;

// Lets ThreadContextInfo return early from any point and still close the thread handle; a null
// handle is skipped.
struct HandleCloser {
  void operator()(void* h) const {
    if (h) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Eight zero-padded lowercase hex digits of the value cut to unsigned, e.g. 0x401000 gives
// "00401000".
std::string Hex8(std::uintptr_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

std::string ExeFileName() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// The module whose code holds this function, so a reporter linked into a DLL names that DLL; when
// the lookup fails, the executable stands in.
std::string ReporterModuleFileName() {
  HMODULE module = nullptr;
  std::string name;
  if (!ModuleOfAddress(reinterpret_cast<const void*>(&ReporterModuleFileName), module, name)) return ExeFileName();
  return name;
}

// The cast to unsigned char keeps std::toupper defined for characters above 127.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Keeps what follows the last backslash, slash or colon, so "C:\app\run.exe" gives "run.exe" and
// "C:run.exe" gives "run.exe".
std::string NamePart(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LocalNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return ReportDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// found reports only whether the attributes could be read; a failed time conversion still leaves
// found true with an empty text. The text is local time to the minute.
std::string FileDateText(const std::string& file, bool& found) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  found = GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) != 0;
  if (!found) return {};
  FILETIME local;
  SYSTEMTIME t;
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &t)) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return buf;
}

}  // namespace

// 0 means unset; the program up time then counts from the process creation time instead.
std::uint64_t ProgramStartTime = 0;
// Passed with the module's file version to VersionLineValue; null until assigned.
const char* PatchedVersionText = nullptr;

namespace {

// Joins the creation FILETIME's two 32-bit halves into one 64-bit count; 0 on failure, which
// matches ProgramStartTime's unset value.
std::uint64_t ProcessStartTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The count includes the program itself, so only a count above 1 means at least one argument; a
// failed parse leaves count at 0. The array is freed at once because only the count is used.
bool HasProgramParameter() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args) LocalFree(args);
  return count > 1;
}

// The header's lines up to the version; the exception lines follow.
std::vector<THeaderLine> SystemHeaderLines() {
  // Each line holds a callable rather than a text, so a value is read when the report asks for it.
  std::vector<THeaderLine> lines;
  lines.push_back({"date/time", LocalNow});
  // The buffer has room for the longest name plus its terminator; a failed call gives an empty
  // value.
  lines.push_back({"computer name", [] {
                     char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
                     DWORD size = sizeof name;
                     return GetComputerNameA(name, &size) ? std::string(name) : std::string();
                   }});
  lines.push_back({"wts client name", TerminalClientName, true});
  lines.push_back({"user name", [] {
                     char name[260] = {};
                     DWORD size = sizeof name;
                     return GetUserNameA(name, &size) ? std::string(name) : std::string();
                   }});
  lines.push_back({"operating system", OsVersionText});
  lines.push_back({"system language", GetSystemLanguageText, true});
  lines.push_back({"system up time", GetSystemUpTimeText, true});
  lines.push_back({"program up time", [] {
                     return GetProgramUpTimeText(ProgramStartTime != 0 ? ProgramStartTime : ProcessStartTime());
                   }, true});
  // Counted once; it picks the singular or plural label and the prefix, e.g. 4 processors named N
  // give "4x N".
  const int processors = CountProcessors();
  lines.push_back({processors > 1 ? "processors" : "processor", [processors] {
                     const std::string name = GetProcessorNameText();
                     if (name.empty()) return name;
                     return processors > 1 ? std::to_string(processors) + "x " + name : name;
                   }, true});
  lines.push_back({"physical memory", GetPhysicalMemoryText});
  // The system resources line exists only on the 9x family.
  if (OsInfo().Is9x) lines.push_back({"system resources", GetSystemResourcesText});
  // Lists the Windows directory's drive and, when the executable's first letter differs from it
  // ignoring case, that drive as well, e.g. Windows on C and the program on D give two "(X:) size"
  // parts.
  lines.push_back({"free disk space", [] {
                     char windows[MAX_PATH] = {};
                     GetWindowsDirectoryA(windows, MAX_PATH);
                     const std::string exe = ExeFileName();
                     std::string text = DiskFreeText(windows[0]);
                     if (!exe.empty() && Upper(exe[0]) != Upper(windows[0])) {
                       text += ' ';
                       text += DiskFreeText(exe[0]);
                     }
                     return text;
                   }});
  lines.push_back({"display mode", GetDisplayModeText});
  lines.push_back({"process id", [] { return HexStrPadded(GetCurrentProcessId(), 1, '0'); }});
  // Listed only when the setting allows it and the program got at least one argument.
  if (ShowCommandLine && HasProgramParameter())
    lines.push_back({"command line", [] { return std::string(GetCommandLineA()); }});
  // Captured by value into the lambdas, so they stay usable after this function returns.
  const std::string exe = ExeFileName();
  lines.push_back({"executable", [exe] { return NamePart(exe); }});
  const std::string module = ReporterModuleFileName();
  // Only when the reporter lives in a module other than the executable, compared without regard to
  // case.
  if (lstrcmpiA(module.c_str(), exe.c_str()) != 0) lines.push_back({"current module", [module] { return module; }});
  bool found = false;
  const std::string date = FileDateText(module, found);
  // The date and version lines both need the module file to be readable; without it neither is
  // listed.
  if (found) {
    // The label depends on whether the dated file is the executable itself, matched exactly or
    // ignoring case.
    lines.push_back({module == exe || lstrcmpiA(module.c_str(), exe.c_str()) == 0 ? "exec. date/time"
                                                                                     : "module date/time",
                     [date] { return date; }});
    // A file version of 0 means none, and VersionLineValue then gets an empty text beside
    // PatchedVersionText.
    lines.push_back({"version", [module] {
                       const std::uint64_t v = FileVersion64(module);
                       return VersionLineValue(PatchedVersionText, v ? FileVersionText(v) : std::string());
                     }, true});
  }
  // GetModuleHandleA does not load the library, so this line appears only when the process already
  // has it loaded.
  if (HMODULE bde = GetModuleHandleA("idapi32.dll")) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(bde, path, MAX_PATH);
    const std::string file = path;
    lines.push_back({"bde version", [file] {
                       const std::uint64_t v = FileVersion64(file);
                       return v ? FileVersionText(v) : std::string();
                     }, true});
  }
  lines.push_back({"qelExcept version", [] { return std::string(kQelExceptVersion); }});
  return lines;
}

TThreadContextInfo ThreadContextInfo(std::uint32_t threadId) {
  TThreadContextInfo info;
  // When the first access mask is refused, a second is tried; with neither, info is returned as
  // default-constructed.
  void* raw = OpenThreadById(threadId, 0x4A);
  if (!raw) raw = OpenThreadById(threadId, 0x8);
  if (!raw) return info;
  UniqueHandle thread(raw);
  CONTEXT context{};
  context.ContextFlags = 0x10007;
  // The calling thread's context is never read with GetThreadContext; for any other thread a
  // failed read returns the default info.
  if (threadId == GetCurrentThreadId() || !GetThreadContext(thread.get(), &context)) {
    if (threadId != GetCurrentThreadId()) return info;
    // The calling thread's own context is not defined; its registers now.
    RtlCaptureContext(&context);
  }
  // These are the 32-bit x86 register fields of CONTEXT.
  info.stackPointer = context.Esp;
  info.framePointer = context.Ebp;
  info.instructionPointer = context.Eip;
  MEMORY_BASIC_INFORMATION region{};
  // The stack top is the end of the memory region holding the stack pointer; it stays at its
  // default when VirtualQuery fails.
  if (VirtualQuery(reinterpret_cast<const void*>(info.stackPointer), &region, sizeof region) == sizeof region)
    info.stackTop = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  const int priority = GetThreadPriority(thread.get());
  // 0x7FFFFFFF is GetThreadPriority's error value, reported as priority 0.
  info.priority = priority == 0x7FFFFFFF ? 0 : priority;
  // Suspending and at once resuming yields the earlier suspend count: above 0 means the thread was
  // already suspended. The calling thread is skipped, and a failed suspend leaves suspended unset.
  if (threadId != GetCurrentThreadId()) {
    const DWORD previous = SuspendThread(thread.get());
    if (previous != static_cast<DWORD>(-1)) {
      ResumeThread(thread.get());
      info.suspended = previous > 0;
    }
  }
  // Reached only after the handle opened and a context was obtained.
  info.readable = true;
  return info;
}

// Answers ComposeBugReportText's questions about this process, routing stack and address texts
// through the installed tracer hooks when set.
class TProcessReportSource : public TReportSource {
public:
  explicit TProcessReportSource(bool frozen, const TExceptionObject* object) : FFrozen(frozen), FObject(object) {}

  // System lines come first, then the exception's own lines.
  std::vector<THeaderLine> HeaderLines() override {
    std::vector<THeaderLine> lines = SystemHeaderLines();
    AppendExceptionHeaderLines(lines, FFrozen, FObject, FrozenMessage.Str());
    return lines;
  }
  std::vector<std::uint32_t> Threads() override { return EnumProcessThreads(); }
  std::uint32_t MainThreadId() override { return qel::MainThreadId; }
  // True exactly when the non-forced title lookup leaves the title empty.
  bool IsReporterThread(std::uint32_t id) override {
    void* creation = nullptr;
    std::string title;
    std::uint32_t creator = 0;
    ThreadTitle(id, false, creation, title, creator);
    return title.empty();
  }
  TThreadTitleInfo Title(std::uint32_t id, bool force) override {
    TThreadTitleInfo info;
    void* creation = nullptr;
    ThreadTitle(id, force, creation, info.title, info.creatorId);
    info.creationAddress = reinterpret_cast<std::uintptr_t>(creation);
    return info;
  }
  TThreadContextInfo Context(std::uint32_t id) override { return ThreadContextInfo(id); }
  std::string TraceStack(const TStackRequest& request) override {
    if (gTracer.traceStack)
      return gTracer.traceStack(request, HideItemsWithoutLineNumber, ShowRelativeAddresses, ShowRelativeLines,
                                ListAllStackCandidates);
    // Without a tracer, no function start is known and the line is only the address text.
    if (request.outFunctionStart) *request.outFunctionStart = 0;
    return AddressText(request.address);
  }
  std::string AddressText(std::uintptr_t address) override {
    return gTracer.addressText ? gTracer.addressText(address) : Hex8(address) + " ???";
  }
  std::string InternalErrorText(const std::string& step) override {
    return gTracer.internalErrorText ? gTracer.internalErrorText(step) : ">> internal error in " + step;
  }
  std::string ModuleReport() override {
    std::string text;
    GetModuleReport(text, gTracer.internalErrorText);
    return text;
  }
  std::string HardwareList() override {
    std::string text;
    GetHardwareList(text, gTracer.internalErrorText);
    return text;
  }
  // DisAsm calls DisAsmListingRoutine directly, so callers ask here first.
  bool DisAsmLinked() override { return DisAsmListingRoutine != nullptr; }
  std::string DisAsm(std::uintptr_t functionStart, std::uintptr_t marked) override {
    // The listing reads code through a page cache and names addresses with the own-process
    // symbolizer.
    const TPageCache memory(nullptr);
    TOwnProcessSymbolizer symbols;
    const ListingEnvironment env{memory, symbols};
    FunctionInfo info;
    std::string listing;
    DisAsmListingRoutine(env, static_cast<Address>(functionStart), listing, static_cast<Address>(marked),
                         static_cast<std::int32_t>(DisAsmLineLimit), DisAsmListingOption, info);
    return listing;
  }
  // The fault that ended the failed section, if one did.
  std::uintptr_t HandledExceptionAddress() override { return LastGuardFaultAddress(); }
  // One phase per weight, in order; EndPhase closes them one at a time and EndProgress frees the
  // bar. BeginProgress must come first, since FProgress is null before it.
  void BeginProgress(const std::vector<std::uint64_t>& weights) override {
    FProgress = NewTraceProgress();
    for (std::uint64_t w : weights) AddProgressPhase(FProgress.get(), w);
  }
  void EndPhase() override { EndProgressPhase(FProgress.get()); }
  void EndProgress() override { FreeTraceProgress(FProgress); }
  TTraceProgress* Progress() override { return FProgress.get(); }

private:
  std::unique_ptr<TTraceProgress> FProgress;
  bool FFrozen;
  const TExceptionObject* FObject;
};

}  // namespace

// The tracer is copied; the hooks apply to reports composed afterwards.
void SetReportTracer(const TReportTracer& tracer) { gTracer = tracer; }
void SetForeignExceptionRoutine(TForeignExceptionRoutine routine) { gForeignException = routine; }
const TReportTracer& ReportTracer() { return gTracer; }

// Runs in three guarded stages, so a failure in a later stage keeps what the earlier ones found.
void NormalizeException(TExceptionObject& object, std::uintptr_t& address, std::vector<std::uint8_t>& stack,
                        const void* thrownObject) {
  try {
    // An empty class chain means no object was supplied, so the current exception is described
    // instead.
    if (object.classChain.empty()) object = DescribeCurrentException();
    // The throw site becomes the address only when no address was known.
    if (thrownObject && gTracer.throwTimeStack) {
      std::uintptr_t site = 0;
      stack = gTracer.throwTimeStack(thrownObject, &site);
      if (!address) address = site;
    }
  } catch (...) {
    // what is known stands
  }
  try {
    // An exception of the foreign run-time: its current exception block.
    const bool haveObject = !object.classChain.empty();
    // The foreign run-time is asked only when the object or the address is missing; it may fill in
    // address through the reference.
    if (!haveObject || !address) {
      const void* foreign = haveObject ? &object : nullptr;
      std::vector<std::uint8_t> foreignStack;
      if (gForeignException != nullptr) gForeignException(address, foreign, foreignStack);
      std::string className;
      // A class name is taken only when there was no object before and the pointer returned is a
      // valid exception object.
      if (!haveObject && foreign && IsValidExceptionObject(foreign, &className)) object.classChain = {className};
      // A stack found earlier takes precedence over the foreign one.
      if (stack.empty()) stack = std::move(foreignStack);
    }
  } catch (...) {
    // what is known stands
  }
  if (!address) return;
  try {
    // A recorded address may stop 4 bytes short of its instruction.
    std::string moduleFile, unit, routine;
    MapAddress routineStart = 0;
    std::int32_t line = 0;
    // An address that the map file does not place in a routine stays unchanged.
    if (!AddressMapInfo(static_cast<MapAddress>(address), moduleFile, unit, routine, routineStart, line)) return;
    const TPageCache memory(nullptr);
    TOwnProcessSymbolizer symbols;
    const AnalyserEnvironment env{memory, symbols};
    FunctionInfo info;
    AnalyseFunction(env, static_cast<Address>(routineStart), info);
    // Only a valid analysis of the routine from its start may move the address.
    if (info.valid) address = AdjustedExceptionAddress(memory, info, static_cast<Address>(address));
  } catch (...) {
    // the address stands
  }
}

void ComposeBugReport(bool frozen, const TExceptionObject* object, std::uintptr_t address, std::uint32_t threadId,
                      std::uintptr_t stackPointer, std::uintptr_t framePointer, bool progress, const void* extra,
                      std::string& result, const std::uint8_t* throwStack) {
  // Working on a copy leaves the caller's object untouched; a null object starts out empty.
  TExceptionObject normalized = object ? *object : TExceptionObject{};
  std::vector<std::uint8_t> stack;
  // Frozen reports are not normalised, and when a throw stack is given, extra is not treated as a
  // thrown object.
  if (!frozen) NormalizeException(normalized, address, stack, throwStack ? nullptr : extra);
  if (!frozen && throwStack) {
    std::uint32_t count = 0;
    // The throw stack is a 4-byte count followed by 5 bytes per entry, e.g. a count of 3 copies 4
    // + 15 = 19 bytes; memcpy avoids an unaligned read.
    std::memcpy(&count, throwStack, 4);
    stack.assign(throwStack, throwStack + 4 + 5 * std::size_t{count});
  }
  TReportException e;
  e.frozen = frozen;
  // A frozen report carries no exception object.
  e.object = frozen ? nullptr : &normalized;
  e.address = address;
  e.threadId = threadId;
  e.stackPointer = stackPointer;
  e.framePointer = framePointer;
  // An empty stack is passed as null.
  e.throwTimeStack = stack.empty() ? nullptr : stack.data();
  TProcessReportSource source(frozen, e.object);
  result = ComposeBugReportText(source, {ListAllThreads, ListModules, ListHardware, progress}, e);
}

// The text is "(X:) " followed by the size, where X is the upper-case letter. A leading backslash,
// as in a network path, has no drive and gives an empty text.
std::string DiskFreeText(char driveLetter) {
  if (driveLetter == '\\') return {};
  const char upper = Upper(driveLetter);
  const std::string root = std::string(1, driveLetter) + ":\\";
  ULARGE_INTEGER available{}, total{}, free{};
  std::int64_t bytes = 0;
  if (GetDiskFreeSpaceExA(root.c_str(), &available, &total, &free)) {
    // This is the disk's total free space, not the part the caller may use.
    bytes = static_cast<std::int64_t>(free.QuadPart);
  } else {
    DWORD sectors = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    // The first output is sectors per cluster, e.g. 8 × 512 bytes × 1000 free clusters gives
    // 4,096,000 bytes; if both calls fail, the size is 0.
    if (GetDiskFreeSpaceA(root.c_str(), &sectors, &bytesPerSector, &freeClusters, &clusters))
      bytes = static_cast<std::int64_t>(sectors) * bytesPerSector * freeClusters;
  }
  return std::string("(") + upper + ":) " + ByteSizeText(bytes);
}

std::string TerminalClientName() {
  // A set high bit of GetVersion marks the 9x family, which has no terminal sessions.
  if (GetVersion() & 0x80000000u) return {};
  if (GetSystemMetrics(0x1000 /* SM_REMOTESESSION */) == 0) return {};
  // Loaded at run time, so the program does not need the library in order to start.
  HMODULE wts = LoadLibraryA("wtsapi32.dll");
  if (!wts) return {};
  using QueryFn = BOOL(WINAPI*)(HANDLE, DWORD, int, LPSTR*, DWORD*);
  using FreeFn = void(WINAPI*)(void*);
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQuerySessionInformationA")));
  auto freeMemory = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")));
  std::string name;
  LPSTR buffer = nullptr;
  DWORD length = 0;
  if (query && freeMemory && query(nullptr, static_cast<DWORD>(-1), 10, &buffer, &length) && buffer) {
    // The length counts the terminating null, hence length - 1; a length of 1 leaves the name
    // empty.
    if (length > 1) name.assign(buffer, length - 1);
    freeMemory(buffer);
  }
  FreeLibrary(wts);
  return name;
}

// The system name followed by " build " and the build number.
std::string OsVersionText() {
  const TOS os = OsInfo();
  return os.Name + " build " + std::to_string(os.BuildNumber);
}

}  // namespace qel
