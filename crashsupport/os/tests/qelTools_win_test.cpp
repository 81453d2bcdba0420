// System facts, module and export lookups, safe reads and the decoder's reader
// and symbolizer of the own process, against what Windows itself answers.
// Run with "--os-child" the program prints what OsInfo says and ends: the
// version test starts it so under several emulated Windows versions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "qelDisAsmListing.h"
#include "qelFuncInfo.h"
#include "qelStrings.h"
#include "qelTools.h"
#include "qelTypes.h"

namespace qel {
namespace {

// --- helpers ------------------------------------------------------------------------

std::string ExeName() {
  // The buffer starts zeroed, so if GetModuleFileNameA fails the result is an empty string rather
  // than stack garbage.
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// Packs the TOS fields into one comparable line: Kind, Name, ServicePack, then Is9x and IsNT as
// two digits, so Windows XP SP3 as NT reads "10|Windows XP Service Pack 3|3|01". Parent and child
// compare these lines as plain strings.
std::string OsLine(const TOS& os) {
  char line[200];
  std::snprintf(line, sizeof line, "%u|%s|%u|%d%d", os.Kind, os.Name.c_str(), os.ServicePack, os.Is9x, os.IsNT);
  return line;
}

// Output of this program started with one argument.
std::string RunChild(const char* argument) {
  // The inherit flag makes both pipe ends inheritable at creation, and the write end reaches the
  // child as its stdout and stderr.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "no pipe";
  // Only the write end is to be handed to the child, so the read end loses its inherit flag before
  // the process starts.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  // The exe path is quoted so a path with spaces stays one token, and the argument follows after a
  // space.
  std::string command(1, '"');
  command += ExeName();
  command += "\" ";
  command += argument;
  // Handle inheritance must be TRUE here or the child would not receive writeEnd. The command line
  // is passed as a writable buffer, as CreateProcess expects.
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The parent must drop its own write handle. While any write handle stays open in this process,
  // ReadFile would never see the end of the pipe and the loop below would block.
  CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buf[256];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    // The read loop ends only once the child has closed its end, so this wait is normally short;
    // 30 seconds bounds it if the child hangs after closing its output.
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(readEnd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing CR/LF is stripped above so the output compares directly with OsLine; "not started"
  // keeps a failed start apart from a child that printed nothing.
  return started ? out : "not started";
}

// HKCU\Software\Wine\AppDefaults\<this exe>\Version for as long as it lives.
class TEmulatedVersion {
public:
  // Wine reads this per-program Version value to decide which Windows version the named executable
  // sees. A failed key creation leaves the default in place, and the test's expected line then
  // does not match.
  explicit TEmulatedVersion(const char* version) {
    std::string exe = ExeName();
    // Keeps the text after the last backslash or slash; with neither, find_last_of gives npos, and
    // npos + 1 wraps to 0, so the whole string is kept.
    exe = exe.substr(exe.find_last_of("\\/") + 1);
    FKey = "Software\\Wine\\AppDefaults\\";
    FKey += exe;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, FKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      // REG_SZ data length includes the terminating NUL: "win98" is stored as 6 bytes.
      RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                     static_cast<DWORD>(strlen(version) + 1));
      RegCloseKey(key);
    }
  }
  // Only the per-executable key is deleted; the AppDefaults parents stay. Each emulated case
  // therefore ends with the registry as the default case expects it.
  ~TEmulatedVersion() { RegDeleteKeyA(HKEY_CURRENT_USER, FKey.c_str()); }

private:
  std::string FKey;
};

// Owns one LoadLibraryA reference; Handle is null when loading failed, and only a real handle is
// freed.
struct TLoadedModule {
  explicit TLoadedModule(const char* name) : Handle(LoadLibraryA(name)) {}
  ~TLoadedModule() {
    if (Handle) FreeLibrary(Handle);
  }
  HMODULE Handle;
};

// The export tables of a loaded module through the portable reader.
struct TModuleExports {
  // Two passes: the first view covers only the 4096-byte header page, enough to learn SizeOfImage;
  // the second widens the view to the whole loaded image so the export directory and its tables
  // can be reached.
  explicit TModuleExports(HMODULE m) {
    view = TPeView{reinterpret_cast<const uint8_t*>(m), 4096, false};
    // If even the headers cannot be read, ok stays false and callers assert on it before using
    // anything else.
    if (!PeReadHeaders(view, headers)) return;
    view.Size = headers.SizeOfImage;
    ok = PeReadHeaders(view, headers) && PeReadExports(view, headers, exports);
  }
  // Reads the i-th 4-byte RVA from the export name pointer table, then takes the name at base +
  // RVA, because in a loaded image RVAs are offsets from the module base.
  std::string Name(uint32_t i) const {
    const uint8_t* cell = PeAt(view, headers, exports.AddressOfNames + 4 * i, 4);
    uint32_t rva = 0;
    memcpy(&rva, cell, 4);
    return reinterpret_cast<const char*>(view.Data + rva);
  }
  TPeView view;
  TPeHeaders headers;
  TPeExports exports;
  // True only when both the second header read and the export read succeeded.
  bool ok = false;
};

// --- operating-system facts -------------------------------------------------------------

TEST(OsInfo, AgreesWithTheSystemsVersionRecordAndIsCached) {
  // GetVersionExA requires the size field to be set before the call.
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  const TOS os = OsInfo();
  EXPECT_EQ(os.MajorVersion, v.dwMajorVersion);
  EXPECT_EQ(os.MinorVersion, v.dwMinorVersion);
  EXPECT_EQ(os.ServicePackText, v.szCSDVersion);
  EXPECT_EQ(os.IsNT, v.dwPlatformId == VER_PLATFORM_WIN32_NT);
  // Repeated calls must give the same line, since OsInfo keeps its result.
  EXPECT_EQ(OsLine(OsInfo()), OsLine(os));
  ReleaseOsInfoStrings();
  // After the strings are released, a fresh call must rebuild an identical record.
  EXPECT_EQ(OsLine(OsInfo()), OsLine(os));  // filled again after the unit's release
}

// Each case starts this program again with --os-child, so OsInfo runs in a fresh process that sees
// the emulated version. The null case sets no key and compares the child with the parent's own
// view.
TEST(OsInfo, KindsUnderEmulatedVersions) {
  struct { const char* version; const char* line; } cases[] = {
      {nullptr, nullptr},  // the prefix's default: whatever the parent itself sees
      {"win95", "1|Windows 95|0|10"},
      {"win98", "4|Windows 98 SE|0|10"},
      {"winme", "5|Windows ME|0|10"},
      {"winxp", "10|Windows XP Service Pack 3|3|01"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case's version, or "default".
    SCOPED_TRACE(c.version ? c.version : "default");
    if (c.version == nullptr) {
      EXPECT_EQ(RunChild("--os-child"), OsLine(OsInfo()));
      continue;
    }
    // The key exists only for this iteration. It is deleted before the next case, so versions do
    // not carry over.
    TEmulatedVersion emulated(c.version);
    EXPECT_EQ(RunChild("--os-child"), c.line);
  }
}

TEST(OsFacts, FileVersionsTicksAndResources) {
  char kernel[MAX_PATH] = {};
  GetModuleFileNameA(GetModuleHandleA("kernel32.dll"), kernel, MAX_PATH);
  // kernel32 carries a version resource, so the highest 16 bits of the packed 64-bit version must
  // be nonzero.
  const uint64_t version = FileVersion64(kernel);
  EXPECT_NE(version >> 48, 0u) << FileVersionText(version);
  // The test program has no version resource, and a missing file also gives 0.
  EXPECT_EQ(FileVersion64(ExeName()), 0u);  // no version resource
  EXPECT_EQ(FileVersion64("Z:\\no\\such\\file.dll"), 0u);
  // The tick difference from "now" is under a second; from a point 5000 ms back it is at least
  // 5000.
  EXPECT_LT(TicksSince(GetTickCount()), 1000u);
  EXPECT_GE(TicksSince(GetTickCount() - 5000), 5000u);
  // The NT family has no 16-bit resource heaps, so the percentage is 0.
  EXPECT_EQ(FreeResourcesPercent(0), 0);  // NT family: no 16-bit resource heaps
}

// The run-time's factory and class name are saved first and put back at the end, so later tests
// see the state they started with.
TEST(OsFacts, FallbackExceptionFactory) {
  // The framework's run-time has its factory in place from the start.
  ASSERT_EQ(ExceptObjProc, &zf::SysExceptionObject);
  const TExceptObjectFactory runtimeFactory = ExceptObjProc;
  const char* const runtimeClass = ExceptClassName;
  ExceptObjProc = nullptr;
  // With no factory set, the hook installs UnknownExceptionObject and sets the class name to
  // "QelException".
  InstallExceptionObjectHook();
  ASSERT_EQ(ExceptObjProc, &UnknownExceptionObject);
  EXPECT_STREQ(ExceptClassName, "QelException");
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  try {
    // The factory returns an exception_ptr; rethrowing it must yield a QelException whose message
    // is the fixed text below.
    std::rethrow_exception(ExceptObjProc(&record));
  } catch (const QelException& e) {
    EXPECT_EQ(e.Message(), "Unknown exception. If you want to know more, you have to add SysUtils to your project.");
  }
  // An installed factory stays.
  auto other = [](const EXCEPTION_RECORD*) { return std::exception_ptr(); };
  // A captureless lambda converts to the plain function pointer type the factory slot holds.
  ExceptObjProc = other;
  InstallExceptionObjectHook();
  // The hook leaves a non-null factory untouched.
  EXPECT_EQ(ExceptObjProc, static_cast<TExceptObjectFactory>(other));
  ExceptObjProc = runtimeFactory;
  ExceptClassName = runtimeClass;
}

// A __stdcall callee pops its own arguments. Its return pops 12 bytes: the caller's two arguments
// plus the object the thunk inserted in front of them.
int __stdcall AddWithObject(int* object, int a, int b) { return *object + a * 10 + b; }

TEST(OsFacts, MethodThunkInsertsTheObject) {
  int object = 1000;
  void* thunk = MakeMethodThunk(&object, reinterpret_cast<void*>(&AddWithObject));
  ASSERT_NE(thunk, nullptr);
  const auto call = reinterpret_cast<int(__stdcall*)(int, int)>(thunk);
  // 1000 + 4 * 10 + 2 = 1042, with the object arriving as the first argument.
  EXPECT_EQ(call(4, 2), 1042);
  // 1000 + 0 * 10 + 7 = 1007. A second correct result shows the first call left the caller's stack
  // where it was.
  EXPECT_EQ(call(0, 7), 1007);  // the stack stays balanced call after call
}

// The stub as placed: executable memory of its own holding pop eax; push
// object; push eax; jmp [cell], the cell right after the jmp holding the code.
TEST(OsFacts, MethodThunkIsI686Code) {
  int object = 0;
  void* const code = reinterpret_cast<void*>(&AddWithObject);
  void* thunk = MakeMethodThunk(&object, code);
  ASSERT_NE(thunk, nullptr);
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery returns the number of bytes written, which is the full struct size on success.
  ASSERT_EQ(VirtualQuery(thunk, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  // The rest of the region from the thunk on must hold 17 bytes: 1 + 5 + 1 + 6 bytes of code plus
  // the 4-byte cell.
  EXPECT_GE(static_cast<uintptr_t>(info.RegionSize) - (reinterpret_cast<uintptr_t>(thunk) -
                                                       reinterpret_cast<uintptr_t>(info.BaseAddress)),
            17u);

  const auto at = reinterpret_cast<Address>(thunk);
  const TOwnProcessReader reader;
  struct Step {
    std::uint16_t opcode;
    int length;
  };
  Address va = at;
  // The expected instructions and lengths: pop eax (58, 1 byte), push imm32 (68, 5), push eax (50,
  // 1), and jmp [m32] (FF 25 plus a 4-byte address, 6).
  for (const Step& step : {Step{0x58, 1}, Step{0x68, 5}, Step{0x50, 1}, Step{0xFF, 6}}) {
    InstructionRecord rec;
    DecodeInstructionAt(reader, va, rec);
    ASSERT_TRUE(rec.valid) << AddrHex(va, true);
    EXPECT_EQ(rec.opcode, step.opcode);
    ASSERT_EQ(rec.next - va, static_cast<Address>(step.length));
    if (step.opcode == 0x68) {
      std::uint32_t pushed = 0;
      // The 4 bytes after the 68 opcode are the immediate pushed, which must be the object's
      // address.
      std::memcpy(&pushed, reinterpret_cast<const void*>(va + 1), 4);
      EXPECT_EQ(pushed, reinterpret_cast<std::uint32_t>(&object));
    }
    if (step.opcode == 0xFF) {
      EXPECT_TRUE(rec.isJump);
      // The memory operand starts 2 bytes into the jmp, after FF 25.
      EXPECT_EQ(rec.targetCellOperandLocation, va + 2);
      EXPECT_EQ(rec.target, reinterpret_cast<Address>(code));
      // 1 + 5 + 1 + 6 = 13, so the jmp ends at at + 13, where its cell, holding the routine's
      // address, lies.
      EXPECT_EQ(rec.next, at + 13) << "the cell follows the jmp";
    }
    // Decoding continues from each instruction's own next address, so a wrong length shifts every
    // later step.
    va = rec.next;
  }
}

// --- modules -------------------------------------------------------------------------------

TEST(Modules, ModuleOfAddress) {
  HMODULE module = nullptr;
  std::string name;
  // A function of this program lies in the main executable, whose module name is the full exe
  // path.
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const void*>(&RunChild), module, name));
  EXPECT_EQ(module, GetModuleHandleA(nullptr));
  EXPECT_TRUE(TextEquals(name, ExeName())) << name;

  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  // A kernel32 export lies in kernel32 itself.
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount")), module, name));
  EXPECT_EQ(module, kernel);

  void* heap = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  // Committed private memory from VirtualAlloc belongs to no module.
  EXPECT_FALSE(ModuleOfAddress(heap, module, name));  // committed, but no module
  VirtualFree(heap, 0, MEM_RELEASE);
  // Once released, the same address is free memory and still belongs to no module.
  EXPECT_FALSE(ModuleOfAddress(heap, module, name));  // free memory
  EXPECT_FALSE(ModuleOfAddress(nullptr, module, name));

  EXPECT_NE(PeNtHeaders(kernel), nullptr);
  // The released address, read as a module base, gives no headers.
  EXPECT_EQ(PeNtHeaders(reinterpret_cast<HMODULE>(heap)), nullptr);
  EXPECT_NE(PeExportDirectory(kernel), nullptr);
  // The test program has no export directory.
  EXPECT_EQ(PeExportDirectory(GetModuleHandleA(nullptr)), nullptr);  // the program exports nothing
}

// --- exports -------------------------------------------------------------------------------

void ExpectAgreesWithSystem(const char* moduleName) {
  TLoadedModule loaded(moduleName);
  HMODULE m = loaded.Handle;
  ASSERT_NE(m, nullptr) << moduleName;
  const TModuleExports ex(m);
  ASSERT_TRUE(ex.ok) << moduleName;
  // Over 100 names confirms a real table was read, not an empty one.
  ASSERT_GT(ex.exports.NumberOfNames, 100u);
  uint32_t forwarders = 0;
  for (uint32_t i = 0; i < ex.exports.NumberOfNames; ++i) {
    const std::string name = ex.Name(i);
    if (PeExportByName(ex.view, ex.headers, ex.exports, name).kind == TPeExport::Forwarder) ++forwarders;
    // Forwarded names are included: GetProcAddress follows forwarders, so ExportByName must reach
    // the same final address.
    ASSERT_EQ(ExportByName(m, name), reinterpret_cast<void*>(GetProcAddress(m, name.c_str()))) << moduleName << " " << name;
  }
  for (uint32_t i = 0; i < ex.exports.NumberOfFunctions; ++i) {
    const uint32_t ordinal = ex.exports.Base + i;
    // Ordinals run from Base to Base + NumberOfFunctions - 1. The ordinal travels as a small
    // integer in the pointer, as MAKEINTRESOURCE does, and an unused slot must give null in both
    // lookups.
    ASSERT_EQ(ExportByOrdinal(m, ordinal),
              reinterpret_cast<void*>(GetProcAddress(m, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)))))
        << moduleName << " #" << ordinal;
  }
  std::printf("%s: %u forwarders\n", moduleName, forwarders);
  // Only kernel32 is required to contain forwarders; the count is printed for every module.
  if (std::string(moduleName) == "kernel32.dll") {
    EXPECT_GT(forwarders, 0u);
  }
}

TEST(Exports, AgreeWithGetProcAddressForSystemModules) {
  for (const char* module : {"kernel32.dll", "ntdll.dll", "user32.dll"}) ExpectAgreesWithSystem(module);
}

TEST(Exports, OwnDllNamesOrdinalsAndForwarders) {
  // The forward target must not be loaded yet, or the unloaded-forwarder checks below would prove
  // nothing.
  ASSERT_EQ(GetModuleHandleA("qeltools_fwdtarget.dll"), nullptr);
  TLoadedModule loaded("qeltools_testdll.dll");
  HMODULE dll = loaded.Handle;
  ASSERT_NE(dll, nullptr);
  auto sys = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };

  EXPECT_EQ(ExportByName(dll, "Plain"), sys("Plain"));
  // Ordinal 3 and the name "Plain" denote the same export.
  EXPECT_EQ(ExportByOrdinal(dll, 3), sys("Plain"));
  void* hidden = ExportByOrdinal(dll, 7);
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden, sys(MAKEINTRESOURCEA(7)));
  // Ordinal 7 is Hidden, which adds 7: 1 + 7 = 8.
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(hidden)(1), 8);
  EXPECT_EQ(ExportByName(dll, "Hidden"), nullptr);  // exported without a name
  EXPECT_EQ(ExportByName(dll, "FwdOrdinal"), hidden);  // "qeltools_testdll.#7"
  EXPECT_EQ(ExportByName(dll, "Loop"), nullptr);       // forwards to itself: ends at the depth limit

  std::string name;
  // With the last flag true, a named export is reported by its name, a nameless one as "#" plus
  // its ordinal, and a mangled name demangled into the dotted form.
  EXPECT_TRUE(ExportNameOfAddress(dll, sys("Plain"), true, name));
  EXPECT_EQ(name, "Plain");
  EXPECT_TRUE(ExportNameOfAddress(dll, hidden, true, name));
  EXPECT_EQ(name, "#7");
  void* sample = sys("_ZN5qtest6SampleEi");
  // With the flag false, the raw mangled name is returned.
  EXPECT_TRUE(ExportNameOfAddress(dll, sample, false, name));
  EXPECT_EQ(name, "_ZN5qtest6SampleEi");
  EXPECT_TRUE(ExportNameOfAddress(dll, sample, true, name));
  EXPECT_EQ(name, "qtest.Sample(int)");
  // InnerAddress returns an address inside the DLL that is no export, so the lookup fails and
  // clears the name.
  void* inner = reinterpret_cast<void* (*)()>(sys("InnerAddress"))();
  EXPECT_FALSE(ExportNameOfAddress(dll, inner, true, name));
  EXPECT_EQ(name, "");

  // A forwarder to a module that is not loaded: nothing from the table, then
  // the system's answer (which loads the module).
  const TModuleExports ex(dll);
  // The portable reader reports the raw forward string without resolving it.
  const TPeExport fwd = PeExportByName(ex.view, ex.headers, ex.exports, "FwdUnloaded");
  ASSERT_EQ(fwd.kind, TPeExport::Forwarder);
  EXPECT_EQ(fwd.Forward, "qeltools_fwdtarget.Target");
  // The table alone cannot resolve a forwarder whose module is not loaded.
  EXPECT_EQ(ResolveForwarder(dll, fwd.Rva), nullptr);
  void* target = ExportByName(dll, "FwdUnloaded");
  HMODULE targetModule = GetModuleHandleA("qeltools_fwdtarget.dll");
  ASSERT_NE(targetModule, nullptr);
  EXPECT_EQ(target, reinterpret_cast<void*>(GetProcAddress(targetModule, "Target")));
  // The target routine adds 100: 1 + 100 = 101.
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(target)(1), 101);
  EXPECT_EQ(ResolveForwarder(dll, fwd.Rva), target);  // now loaded: resolved from the table
}

// Maps each export's RVA to a file offset and expects the same 16 bytes in the DLL file on disk as
// in memory.
TEST(Modules, RvaToFileOffsetFindsTheLoadedBytesInTheFile) {
  TLoadedModule loaded("qeltools_testdll.dll");
  HMODULE dll = loaded.Handle;
  ASSERT_NE(dll, nullptr);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(dll, path, MAX_PATH);
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const IMAGE_NT_HEADERS* nt = PeNtHeaders(dll);
  ASSERT_NE(nt, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(dll);
  for (const char* name : {"Plain", "Other", "InnerAddress"}) {
    SCOPED_TRACE(name);
    const auto* code = reinterpret_cast<const uint8_t*>(GetProcAddress(dll, name));
    const uint32_t rva = static_cast<uint32_t>(code - base);
    const uint32_t offset = RvaToFileOffset(nt, rva);
    // The 16 compared bytes must lie inside the file.
    ASSERT_LT(offset + 16u, file.size());
    EXPECT_EQ(memcmp(file.data() + offset, code, 16), 0);
  }
  // RVA 0x40 lies in the headers, before every section, and maps to the same offset.
  EXPECT_EQ(RvaToFileOffset(nt, 0x40), 0x40u);  // the headers lie in no section
}

// Plants an out-of-image value in the loaded export address table. ExportByName must still return
// the original address, taken from the table in the file.
TEST(Exports, AlteredTableIsReadFromTheFile) {
  TLoadedModule loaded("qeltools_testdll.dll");
  HMODULE dll = loaded.Handle;
  ASSERT_NE(dll, nullptr);
  void* original = reinterpret_cast<void*>(GetProcAddress(dll, "Other"));
  const TModuleExports ex(dll);
  uint32_t index = 0;
  ASSERT_TRUE(PeExportIndexOfName(ex.view, ex.headers, ex.exports, "Other", index));
  // The name's index selects the function cell, which lies at base + AddressOfFunctions + 4 *
  // index.
  auto* cell = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dll) + ex.exports.AddressOfFunctions + 4 * index);
  DWORD oldProtect = 0;
  // The export table lies in protected memory, so it is made writable for the change.
  ASSERT_TRUE(VirtualProtect(cell, 4, PAGE_READWRITE, &oldProtect));
  const uint32_t saved = *cell;
  *cell = 0x7FFFFFF0;  // beyond SizeOfImage
  EXPECT_EQ(ExportByName(dll, "Other"), original);
  *cell = saved;
  VirtualProtect(cell, 4, oldProtect, &oldProtect);
}

// --- safe reads ------------------------------------------------------------------------------

struct TPages {
  // Allocates count pages of 4096 bytes with the given allocation type and protection; Base is
  // null on failure and is released on destruction.
  TPages(size_t count, DWORD type, DWORD protect)
      : Base(static_cast<uint8_t*>(VirtualAlloc(nullptr, count * 4096, type, protect))) {}
  ~TPages() {
    if (Base) VirtualFree(Base, 0, MEM_RELEASE);
  }
  uint8_t* Base;
};

TEST(SafeRead, UnreadablePagesAndSpansReadFalse) {
  TPages two(2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(two.Base, nullptr);
  // The known byte pattern lets the memcmp below show the right bytes were copied, not just that
  // the call succeeded.
  for (int i = 0; i < 8192; ++i) two.Base[i] = static_cast<uint8_t>(i);
  DWORD old = 0;
  // The second page becomes no-access, giving a readable page followed directly by an unreadable
  // one.
  ASSERT_TRUE(VirtualProtect(two.Base + 4096, 4096, PAGE_NOACCESS, &old));
  // Touching a guard page clears its guard flag, which the last check uses to show the page was
  // never read.
  TPages guard(1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD);
  TPages reserved(1, MEM_RESERVE, PAGE_READWRITE);
  // Write-copy: a private copy of a mapped section, as module data sections are.
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(section, nullptr);
  // A copy view of a read-write section shows up as PAGE_WRITECOPY.
  uint8_t* copy = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 4096));
  ASSERT_NE(copy, nullptr);
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(copy, &info, sizeof info);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_WRITECOPY));
  // Freed last, so that nothing above takes its place again.
  uint8_t* freed = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // The released address is left free for the "freed" case.
  VirtualFree(freed, 0, MEM_RELEASE);

  // 4092 + 4 = 4096 ends exactly at the page end and succeeds, while 4094 + 4 runs 2 bytes into
  // the no-access page and fails.
  struct { const char* what; const void* at; size_t length; bool ok; } cases[] = {
      {"readable", two.Base + 8, 4, true},
      {"to the end of the readable page", two.Base + 4092, 4, true},
      {"2 bytes before a readable range's end", two.Base + 4094, 4, false},
      {"no access", two.Base + 4096, 4, false},
      {"guard", guard.Base, 4, false},
      {"reserved", reserved.Base, 4, false},
      {"freed", freed, 4, false},
      {"nil", nullptr, 4, false},
      {"write-copy", copy, 16, true},
      {"the stack", &info, sizeof info, true},
      {"program code", reinterpret_cast<const void*>(&RunChild), 16, true},
  };
  // The snapshot is taken after every allocation above, so it describes them; the deleter hands it
  // back to FreeReadableRanges.
  std::unique_ptr<TRangeTable, void (*)(TRangeTable*)> table(SnapshotReadableRanges(), &FreeReadableRanges);
  ASSERT_NE(table, nullptr);
  // Each case runs twice, first with no table and then with the snapshot, and both must give the
  // same answers.
  for (const TRangeTable* t : {static_cast<const TRangeTable*>(nullptr), static_cast<const TRangeTable*>(table.get())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (t ? " (table)" : ""));
      // 64 bytes hold the largest case, the MEMORY_BASIC_INFORMATION on the stack.
      uint8_t buf[64] = {};
      EXPECT_EQ(SafeReadMemory(c.at, buf, c.length, t), c.ok);
      if (c.ok) {
        EXPECT_EQ(memcmp(buf, c.at, c.length), 0);
      }
    }
  }
  // The guard page is still a guard page: the check did not touch it.
  VirtualQuery(guard.Base, &info, sizeof info);
  // The guard flag is still set, so neither run touched the guard page.
  EXPECT_NE(info.Protect & PAGE_GUARD, 0u);
  UnmapViewOfFile(copy);
  CloseHandle(section);
}

TEST(SafeRead, SnapshotCoversTheAddressSpaceFromZero) {
  std::unique_ptr<TRangeTable, void (*)(TRangeTable*)> table(SnapshotReadableRanges(), &FreeReadableRanges);
  // Neighbouring ranges touch and alternate in readability, as merging leaves them. The table
  // starts unreadable at 0 and reaches at least the highest application address.
  ASSERT_GT(table->size(), 2u);
  EXPECT_EQ(table->front().Start, 0u);
  EXPECT_FALSE(table->front().Readable);
  for (size_t i = 1; i < table->size(); ++i) {
    ASSERT_EQ((*table)[i].Start, (*table)[i - 1].End);
    ASSERT_NE((*table)[i].Readable, (*table)[i - 1].Readable);
  }
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_GE(table->back().End, reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress));
  int local = 0;
  EXPECT_TRUE(IsRangeReadable(table.get(), reinterpret_cast<uintptr_t>(&local), 4));
  EXPECT_TRUE(IsRangeReadable(table.get(), reinterpret_cast<uintptr_t>(&RunChild), 4));
  // Address 0 lies in the first, unreadable range.
  EXPECT_FALSE(IsRangeReadable(table.get(), 0, 4));
}

TEST(SafeRead, KernelModuleThreadBlockAndObfuscator) {
  // KernelModuleHandle must return the same handle as GetModuleHandleA for kernel32.
  EXPECT_EQ(KernelModuleHandle(), GetModuleHandleA("kernel32.dll"));
  static constexpr TScrambledText kTicks("GetTickCount");
  // The scrambled form of the name resolves to the same kernel32 export that GetProcAddress gives.
  EXPECT_EQ(ScrambledExport(kTicks.Scrambled()),
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount")));
#if defined(__i386__)
  // Offset 0x24 of the 32-bit thread block holds the thread id, and 0x18 holds the block's own
  // address.
  EXPECT_EQ(ReadFsDword(0x24), GetCurrentThreadId());  // client id of the 32-bit thread block
  // The block's own address: its client id read through memory is the same.
  const auto* self = reinterpret_cast<const uint32_t*>(ReadFsDword(0x18));
  EXPECT_EQ(self[0x24 / 4], GetCurrentThreadId());
#else
  EXPECT_EQ(ReadFsDword(0x48), GetCurrentThreadId());  // client id of the 64-bit thread block
#endif
  // On the NT family the value is 0 and the 9x check is false.
  EXPECT_EQ(ObfuscatorValue(), 0u);  // NT family
  EXPECT_FALSE(IsWin9xObfuscator());
}

// --- the decoder on the running program ---------------------------------------------------------

__attribute__((noinline, used)) int SampleRoutine(int a, int b) {
  volatile int sum = 0;
  for (int i = 0; i < a; ++i) sum = sum + (i % 3 == 0 ? b : i);
  switch (b & 7) {
    case 0: return sum + 11;
    case 1: return sum * 3;
    case 2: return sum - 9;
    case 3: return sum ^ 0x55;
    case 5: return static_cast<int>(GetTickCount() & 1) + sum;
    default: return sum;
  }
}

// Code bytes of the exe file at the addresses they are loaded to; everything
// else (the import cells the loader fills, data) from the running process.
class TFileCode : public MemoryReader {
public:
  // A MemoryReader that serves code bytes copied from the exe file at their loaded addresses and
  // sends every other read to the live process.
  TFileCode(Address base, std::vector<uint8_t> bytes) : FBase(base), FBytes(std::move(bytes)) {}
  bool Read(Address va, void* buf, std::size_t n) const override {
    // The checks use subtraction so no address sum can overflow. With 512 bytes at B, Read(B +
    // 510, 4) has only 2 bytes left, so it goes to the live reader.
    if (va < FBase || va - FBase > FBytes.size() || n > FBytes.size() - (va - FBase)) return FLive.Read(va, buf, n);
    memcpy(buf, FBytes.data() + (va - FBase), n);
    return true;
  }

private:
  Address FBase;
  std::vector<uint8_t> FBytes;
  TOwnProcessReader FLive;
};

TEST(OwnProcess, DecoderReadsTheRunningProgramAsItsFile) {
  const auto exe = reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
  const auto entry = reinterpret_cast<uintptr_t>(&SampleRoutine);
  // The decoder's Address is 32-bit, so the routine must lie below 4 GiB.
  ASSERT_LT(entry, 0xFFFFFFFFu) << "the decoder's addresses are 32-bit";
  std::ifstream in(ExeName(), std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A view over the file's bytes, which PeAt reads by file layout rather than by loaded layout.
  const TPeView view{file.data(), file.size(), true};
  TPeHeaders headers;
  ASSERT_TRUE(PeReadHeaders(view, headers));
  // 512 file bytes at the routine's RVA.
  const uint8_t* code = PeAt(view, headers, static_cast<uint32_t>(entry - exe), 512);
  ASSERT_NE(code, nullptr);
  // Absolute operands match only where the loader kept the preferred base.
  const IMAGE_NT_HEADERS* nt = PeNtHeaders(GetModuleHandleA(nullptr));
  ASSERT_EQ(static_cast<uintptr_t>(nt->OptionalHeader.ImageBase), exe);

  const TOwnProcessReader live;
  // Reads past the 512 copied bytes go to the live process, so 40 instructions may run beyond the
  // copy.
  const TFileCode stored(static_cast<Address>(entry), std::vector<uint8_t>(code, code + 512));
  const TOwnProcessSymbolizer symbols;
  const DisAsmEnvironment liveEnv{live, &symbols}, storedEnv{stored, &symbols};
  Address va = static_cast<Address>(entry);
  // Each of the 40 instructions must decode to identical text and length from the live memory and
  // from the file bytes.
  for (int i = 0; i < 40; ++i) {
    std::string liveText, storedText;
    InstructionRecord liveRec, storedRec;
    DisassembleInstruction(liveEnv, va, liveText, nullptr, liveRec, false);
    DisassembleInstruction(storedEnv, va, storedText, nullptr, storedRec, false);
    ASSERT_TRUE(liveRec.valid) << liveText;
    ASSERT_EQ(liveText, storedText);
    ASSERT_EQ(liveRec.next, storedRec.next);
    va = liveRec.next;
  }

  ModuleInfo module;
  ASSERT_TRUE(symbols.ModuleOfAddress(static_cast<Address>(entry), module));
  EXPECT_TRUE(module.isMainProgram);
  EXPECT_EQ(module.base, static_cast<Address>(exe));
  // The symbolizer's module size must equal SizeOfImage from the file headers.
  EXPECT_EQ(module.imageSize, headers.SizeOfImage);

  FunctionInfo info;
  // The analysis must succeed and cover more than 20 bytes of SampleRoutine.
  AnalyseFunction(AnalyserEnvironment{live, symbols}, static_cast<Address>(entry), info);
  EXPECT_TRUE(info.valid) << info.errorText;
  EXPECT_GT(info.length, 20u);
}

// An entry outside committed memory: the analysis and the listing, with the
// environment the reporter gives them, carry the system's own text of error 87.
TEST(OwnProcess, EntryOutsideCommittedMemoryCarriesTheSystemsText) {
  char buf[512];
  // Fetches the system's own text for error 87, ERROR_INVALID_PARAMETER.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 87,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  ASSERT_GT(n, 0u);
  std::string expected;
  // Each CR becomes a space and each LF is dropped, so a text ending in "\r\n" ends in one space.
  for (DWORD i = 0; i < n; ++i) {
    if (buf[i] == '\r') expected += ' ';
    else if (buf[i] != '\n') expected += buf[i];
  }

  // The first region is reserved but not committed; the second is released at once, leaving a free
  // address.
  void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  void* released = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(released, nullptr);
  ASSERT_TRUE(VirtualFree(released, 0, MEM_RELEASE));
  const TOwnProcessReader live;
  const TOwnProcessSymbolizer symbols;
  for (void* entry : {reserved, released}) {
    // The entry is 0x10 bytes inside each region, and the error must name that exact address.
    const auto va = static_cast<Address>(reinterpret_cast<uintptr_t>(entry) + 0x10);
    SCOPED_TRACE(AddrHex(va, true));
    FunctionInfo info;
    AnalyseFunction(AnalyserEnvironment{live, symbols}, va, info);
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.errorNumber, 87u);
    EXPECT_EQ(info.errorAddress, va);
    EXPECT_EQ(info.errorText, expected);

    std::string listing;
    FunctionInfo listed;
    // The listing must carry the same error number and text as the analysis.
    ParseFunction(ListingEnvironment{live, symbols}, va, listing, 0, 0, true, listed);
    EXPECT_EQ(listed.errorNumber, 87u);
    EXPECT_EQ(listed.errorText, expected);
  }
  VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(OwnProcess, SymbolizerNamesExportsOfTheTestDll) {
  TLoadedModule loaded("qeltools_testdll.dll");
  ASSERT_NE(loaded.Handle, nullptr);
  const auto sample = reinterpret_cast<uintptr_t>(GetProcAddress(loaded.Handle, "_ZN5qtest6SampleEi"));
  ASSERT_LT(sample, 0xFFFFFFFFu);
  const TOwnProcessSymbolizer symbols;
  ModuleInfo module;
  ASSERT_TRUE(symbols.ModuleOfAddress(static_cast<Address>(sample), module));
  EXPECT_FALSE(module.isMainProgram);
  EXPECT_EQ(module.base, static_cast<Address>(reinterpret_cast<uintptr_t>(loaded.Handle)));
  // The symbolizer names the export by its demangled form.
  EXPECT_EQ(symbols.ExportNameAt(module, static_cast<Address>(sample)), "qtest.Sample(int)");
  // One byte past the export's start gives no name: only exact export addresses are named.
  EXPECT_EQ(symbols.ExportNameAt(module, static_cast<Address>(sample + 1)), "");
}

}  // namespace
}  // namespace qel

// Started with exactly the one argument "--os-child", the program prints OsInfo's line for
// RunChild to read and exits before any test runs. Otherwise it runs the tests.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--os-child") {
    std::printf("%s\n", qel::OsLine(qel::OsInfo()).c_str());
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
