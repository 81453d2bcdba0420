// The reporter's process and module routines on a live process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "SysUtils.h"
#include "qelExceptMemory.h"
#include "qelExceptProcess.h"
#include "qelExceptSysInfo.h"
#include "qelPeFixture.h"
#include "qelStrings.h"
#include "qelTypes.h"
#include "qelWinTestSupport.h"

using namespace qel;

namespace {

// Key path under HKEY_CURRENT_USER that TTestKey creates and the ReadRegString calls read; both
// sides must use this same string.
const char kTestKey[] = "Software\\ZivoTest\\ProcessRoutines";

// A key of the test's own under HKCU, removed again.
struct TTestKey {
  HKEY Key = nullptr;
  // RegCreateKeyExA opens the key if it is left over, or creates it. On failure Key stays nullptr,
  // which the value-type test checks before writing.
  TTestKey() { RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &Key, nullptr); }
  ~TTestKey() {
    // The names are the five values the value-type test writes, so any value added there belongs
    // in this list too. The handle is closed before the key itself is deleted by path.
    for (const char* v : {"text", "number", "bytes", "unterminated", "empty"}) RegDeleteValueA(Key, v);
    RegCloseKey(Key);
    RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
  }
};

// The fixture image in memory of its own, read-only as a loaded image's table would be.
struct TLoadedFixture {
  uint8_t* Base = nullptr;
  // The image is copied into fresh committed pages, then all of them are lowered to PAGE_READONLY.
  // PatchImportEntry therefore has to lift the protection to write a slot, and Protection can
  // check that it was put back.
  explicit TLoadedFixture(const std::vector<uint8_t>& image) {
    Base = static_cast<uint8_t*>(VirtualAlloc(nullptr, image.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    memcpy(Base, image.data(), image.size());
    DWORD old = 0;
    VirtualProtect(Base, image.size(), PAGE_READONLY, &old);
  }
  ~TLoadedFixture() { VirtualFree(Base, 0, MEM_RELEASE); }
  // Reads one pointer-sized word at a byte offset from Base, the way a slot is addressed relative
  // to a loaded image.
  const void* Slot(size_t offset) const { return *reinterpret_cast<const void* const*>(Base + offset); }
  // VirtualQuery reports the protection of the page region that holds the offset.
  DWORD Protection(size_t offset) const {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(Base + offset, &info, sizeof info);
    return info.Protect;
  }
};

// Three distinct fixed addresses that serve as import slot contents. FunctionF is the target,
// FunctionG the replacement, and FunctionOther an unrelated import that must stay untouched.
const void* FunctionF() { return reinterpret_cast<const void*>(static_cast<uintptr_t>(0x7700F000)); }
const void* FunctionG() { return reinterpret_cast<const void*>(static_cast<uintptr_t>(0x7700E000)); }
const void* FunctionOther() { return reinterpret_cast<const void*>(static_cast<uintptr_t>(0x7700D000)); }

using TGetPid = DWORD(WINAPI*)();
// The real kernel32 entry, which CountingGetPid forwards to and which the patch-all test writes
// back.
TGetPid gRealGetPid = nullptr;
// Only calls from gTestThread count, so GetCurrentProcessId calls made by other threads of the
// process while the slots are patched leave the count alone.
std::atomic<int> gGetPidCalls{0};  // calls from the test's own thread
std::atomic<DWORD> gTestThread{0};
// Reads the import slot afresh on every call (the compiler keeps it in a register otherwise).
__attribute__((noipa)) DWORD PidThroughImports() { return GetCurrentProcessId(); }
// Replacement placed in the import slots. Its WINAPI convention matches the real routine, so
// callers going through a slot leave the stack balanced on i686.
DWORD WINAPI CountingGetPid() {
  if (GetCurrentThreadId() == gTestThread) ++gGetPidCalls;
  return gRealGetPid();
}

// The argument is a three-element array: the critical section, the event set once it is entered,
// and the event that lets it go. The section is left on the same thread that entered it, as
// critical sections require, after release or 20 s.
DWORD WINAPI EnterAndWait(void* p) {
  auto** handles = static_cast<void**>(p);
  EnterCriticalSection(static_cast<CRITICAL_SECTION*>(handles[0]));
  SetEvent(handles[1]);
  WaitForSingleObject(handles[2], 20000);
  LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(handles[0]));
  return 0;
}

// The thread's exit code is 1 when LoadLibraryA returned a module and 0 otherwise; the test reads
// it with GetExitCodeThread after the thread ends.
DWORD WINAPI LoadTestDll(void*) { return LoadLibraryA(qeltest::kTestDll) != nullptr; }

}  // namespace

TEST(ProcessRoutines, ModuleAndComputerNames) {
  const std::string exe = ExeModuleFileName(nullptr);
  EXPECT_EQ(FileNameOnly(exe), "crashreport_process_win_test.exe");
  // FilePathOnly keeps the trailing backslash, so path plus name gives back the full file name
  // unchanged.
  EXPECT_EQ(FilePathOnly(exe) + FileNameOnly(exe), exe);
  EXPECT_EQ(FilePathOnly(exe).back(), '\\');
  // No module is loaded at address 0x10, so the name lookup fails and yields an empty string
  // rather than a path.
  EXPECT_EQ(ExeModuleFileName(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10))), "");
  char env[260] = {};
  ASSERT_GT(GetEnvironmentVariableA("COMPUTERNAME", env, sizeof env), 0u);
  EXPECT_TRUE(TextEquals(LocalComputerName(), env)) << LocalComputerName() << " / " << env;
}

TEST(ProcessRoutines, ReadRegStringByValueType) {
  TTestKey key;
  ASSERT_NE(key.Key, nullptr);
  // Ten bytes with an embedded zero: reading a REG_SZ stops at the first terminator, so the part
  // after it is dropped.
  RegSetValueExA(key.Key, "text", 0, REG_SZ, reinterpret_cast<const BYTE*>("Zivo\0tail"), 10);
  const DWORD number = 0x04030201;
  RegSetValueExA(key.Key, "number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  RegSetValueExA(key.Key, "bytes", 0, REG_BINARY, reinterpret_cast<const BYTE*>("a\0b"), 3);
  RegSetValueExA(key.Key, "unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3);
  RegSetValueExA(key.Key, "empty", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 0);
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "text"), "Zivo");
  // A REG_DWORD comes back as its raw four bytes, not as text: 0x04030201 stored little-endian
  // gives 01 02 03 04.
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "number"), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "bytes"), std::string("a\0b", 3));
  // Three bytes with no terminator still read as exactly "abc". A zero-length string, a missing
  // value and a missing key all give the empty string.
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "unterminated"), "abc");
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "empty"), "");
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kTestKey, "missing"), "");
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, "Software\\ZivoTest\\NoSuchKey", "text"), "");
}

TEST(ProcessRoutines, PatchImportEntryRewritesBothSlotsAndRestores) {
  // The pointer width selects a 64-bit or 32-bit image. In the first table, the word at
  // kFixtureFirstTable holds FunctionOther and the next word holds FunctionF; the second table
  // starts with FunctionF.
  const size_t width = sizeof(void*);
  TLoadedFixture fixture(qeltest::BuildImportImage({width == 8, reinterpret_cast<uintptr_t>(FunctionF()),
                                                    reinterpret_cast<uintptr_t>(FunctionOther())}));
  const size_t first = qeltest::kFixtureFirstTable + width;
  const size_t second = qeltest::kFixtureSecondTable;
  // Every slot holding FunctionF, in both tables, is rewritten to FunctionG, and the FunctionOther
  // slot is left as it was.
  PatchImportEntry(reinterpret_cast<HMODULE>(fixture.Base), FunctionF(), FunctionG());
  EXPECT_EQ(fixture.Slot(first), FunctionG());
  EXPECT_EQ(fixture.Slot(second), FunctionG());
  EXPECT_EQ(fixture.Slot(qeltest::kFixtureFirstTable), FunctionOther());
  EXPECT_EQ(fixture.Protection(first), static_cast<DWORD>(PAGE_READONLY)) << "protection given back";
  // Patching G back to F restores both slots, since slots are matched by their current content.
  PatchImportEntry(reinterpret_cast<HMODULE>(fixture.Base), FunctionG(), FunctionF());
  EXPECT_EQ(fixture.Slot(first), FunctionF());
  EXPECT_EQ(fixture.Slot(second), FunctionF());
}

TEST(ProcessRoutines, PatchImportEntryStopsAtABadTable) {
  TLoadedFixture fixture(qeltest::BuildImportImage({sizeof(void*) == 8, reinterpret_cast<uintptr_t>(FunctionF()),
                                                    reinterpret_cast<uintptr_t>(FunctionOther()), false, true}));
  // Not this code's module: no message box, the slots before the bad descriptor are patched.
  PatchImportEntry(reinterpret_cast<HMODULE>(fixture.Base), FunctionF(), FunctionG());
  // The slot in the first table is patched, but the second table's slot still holds FunctionF. The
  // walk ends at the bad descriptor instead of skipping past it.
  EXPECT_EQ(fixture.Slot(qeltest::kFixtureFirstTable + sizeof(void*)), FunctionG());
  EXPECT_EQ(fixture.Slot(qeltest::kFixtureSecondTable), FunctionF());
  // No imports at all: nothing happens.
  TLoadedFixture none(qeltest::BuildImportImage({sizeof(void*) == 8, reinterpret_cast<uintptr_t>(FunctionF()), 1, true}));
  // An image without imports is walked without any write, so the slot keeps FunctionF.
  PatchImportEntry(reinterpret_cast<HMODULE>(none.Base), FunctionF(), FunctionG());
  EXPECT_EQ(none.Slot(qeltest::kFixtureSecondTable), FunctionF());
}

TEST(ProcessRoutines, PatchImportAllModulesRedirectsTheProgramsCalls) {
  gRealGetPid = reinterpret_cast<TGetPid>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetCurrentProcessId")));
  ASSERT_NE(gRealGetPid, nullptr);
  // The real process id, taken before any patch, against which every later call is compared.
  const DWORD pid = gRealGetPid();
  // Set before patching, so that only this thread's calls through the replacement are counted.
  gTestThread = GetCurrentThreadId();
  const TModuleList modules = CollectModuleList(false);
  // Every collected module whose imports hold the real GetCurrentProcessId entry is pointed at
  // CountingGetPid.
  PatchImportAllModules(modules, reinterpret_cast<const void*>(gRealGetPid),
                        reinterpret_cast<const void*>(&CountingGetPid));
  const int before = gGetPidCalls;
  // The call goes through the program's own import slot. It must reach CountingGetPid exactly once
  // and still return the real id.
  const DWORD seen = PidThroughImports();
  const int during = gGetPidCalls - before;
  // The checks come after this restore, so between the two patches nothing but the counted call
  // and the counter reads run.
  PatchImportAllModules(modules, reinterpret_cast<const void*>(&CountingGetPid),
                        reinterpret_cast<const void*>(gRealGetPid));
  const int after = gGetPidCalls;
  EXPECT_EQ(PidThroughImports(), pid);
  EXPECT_EQ(seen, pid);
  EXPECT_EQ(during, 1);
  // After restoring, a further call through the imports adds nothing to the count.
  EXPECT_EQ(gGetPidCalls, after) << "restored";
}

TEST(ProcessRoutines, CriticalSectionHeldOnlyByItsOwner) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // The section counts as held only by the thread that owns it: not before entering, yes inside,
  // not after leaving.
  EXPECT_FALSE(IsCriticalSectionHeld(&cs));
  EnterCriticalSection(&cs);
  EXPECT_TRUE(IsCriticalSectionHeld(&cs));
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(IsCriticalSectionHeld(&cs));
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The order must match the indices EnterAndWait reads.
  void* args[] = {&cs, entered, release};
  HANDLE thread = CreateThread(nullptr, 0, &EnterAndWait, args, 0, nullptr);
  // Waiting on the entered event makes sure the other thread owns the section before the query.
  ASSERT_EQ(WaitForSingleObject(entered, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsCriticalSectionHeld(&cs)) << "held by another thread";
  // The thread is released and joined before DeleteCriticalSection, since deleting a section that
  // another thread still owns is undefined.
  SetEvent(release);
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  CloseHandle(entered);
  CloseHandle(release);
  DeleteCriticalSection(&cs);
  EXPECT_FALSE(IsCriticalSectionHeld(nullptr));
}

TEST(ProcessRoutines, LoaderLockInsideDllMainOnly) {
  // The loader lock is located through the process environment block at kPebLoaderLockOffset. The
  // test thread does not hold it outside of any DllMain.
  EXPECT_NE(PebCriticalSection(kPebLoaderLockOffset), nullptr);
  EXPECT_FALSE(HoldsLoaderLock());
  HMODULE dll = LoadLibraryA(qeltest::kTestDll);
  ASSERT_NE(dll, nullptr);
  // An int exported by the library, holding the answer it got while inside DllMain; 1 means the
  // lock was held there.
  const int* held = reinterpret_cast<const int*>(GetProcAddress(dll, "TestDllHeldLoaderLock"));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, 1) << "asked inside DllMain";
  auto holds = qeltest::DllRoutine<BOOL (*)()>(dll, "TestDllHoldsLoaderLock");
  EXPECT_FALSE(holds()) << "asked from the library outside DllMain";
  FreeLibrary(dll);
  // The library must really be unloaded, so that later tests that load it run its DllMain again.
  ASSERT_EQ(GetModuleHandleA(qeltest::kTestDll), nullptr);
}

TEST(ProcessRoutines, LoaderLockOfAnotherThreadIsNotOurs) {
  // The event names carry this process's id in hex, so another process running the same test gets
  // its own pair.
  const std::string pid = HexStrPadded(GetCurrentProcessId(), 1, '0');
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, ("qelTestLoaderEntered" + pid).c_str());
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, ("qelTestLoaderRelease" + pid).c_str());
  DWORD loaderId = 0;
  // The loader thread enters LoadLibraryA, and the test waits until the named entered event is set
  // during the load.
  HANDLE loader = CreateThread(nullptr, 0, &LoadTestDll, nullptr, 0, &loaderId);
  ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
  // The loading thread sits in DllMain: it owns the lock, this thread does not.
  CRITICAL_SECTION lock;
  // ReadProcessMemory on the own process copies the lock and returns false instead of faulting if
  // the address cannot be read. The copy's OwningThread is then compared with the loader thread's
  // id.
  const bool read = ReadProcessMemory(GetCurrentProcess(), PebCriticalSection(kPebLoaderLockOffset), &lock,
                                      sizeof lock, nullptr);
  // Asked while the loader thread is still held in DllMain, before the release event is set.
  const bool heldHere = HoldsLoaderLock();
  SetEvent(release);
  WaitForSingleObject(loader, 10000);
  DWORD loaded = 0;
  GetExitCodeThread(loader, &loaded);
  CloseHandle(loader);
  CloseHandle(entered);
  CloseHandle(release);
  EXPECT_TRUE(read);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lock.OwningThread), loaderId);
  EXPECT_FALSE(heldHere);
  EXPECT_EQ(loaded, 1u);
  // Unloads the library if the load succeeded, so the next test that loads it starts afresh.
  if (HMODULE dll = GetModuleHandleA(qeltest::kTestDll)) FreeLibrary(dll);
}

TEST(ProcessRoutines, LoaderLockOfTheOlderSystemsOnAProcessDatabaseFixture) {
  // 32 words are 128 bytes. Index 25 is byte offset 25 × 4 = 100, the word the check reads: zero
  // means not held, nonzero means held.
  uint32_t database[32] = {};
  EXPECT_FALSE(LoaderLockHeld9x(reinterpret_cast<uintptr_t>(database)));
  database[25] = 1;  // byte 100
  EXPECT_TRUE(LoaderLockHeld9x(reinterpret_cast<uintptr_t>(database)));
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  // A no-access page gives false instead of a fault.
  EXPECT_FALSE(LoaderLockHeld9x(reinterpret_cast<uintptr_t>(page)));
  VirtualFree(page, 0, MEM_RELEASE);
}

namespace {
// A look-alike of a class's virtual table whose type name is no identifier.
const char kBadTypeName[] = "N2zf3a-bE";
struct TFakeTypeInfo {
  const void* Table;
  const char* Name;
};
// The type info's Table field points to itself, and its Name is kBadTypeName.
const TFakeTypeInfo kFakeTypeInfo = {&kFakeTypeInfo, kBadTypeName};
void FakeVirtual() {}
// The fake object below stores &kFakeVtable[1] as its first word. The word before that address is
// therefore null, the word at it is the fake type info, and a real code address follows.
const void* const kFakeVtable[] = {nullptr, &kFakeTypeInfo, reinterpret_cast<const void*>(&FakeVirtual)};
}  // namespace

TEST(ProcessRoutines, ValidExceptionObjects) {
  const zf::EConvertError convert("x");
  const QelException qel("y");
  std::string name;
  // For a real exception object the check returns true and writes the class name into the string.
  EXPECT_TRUE(IsValidExceptionObject(&convert, &name));
  EXPECT_EQ(name, "EConvertError");
  EXPECT_TRUE(IsValidExceptionObject(&qel, &name));
  EXPECT_EQ(name, "QelException");

  EXPECT_FALSE(IsValidExceptionObject(nullptr));
  // An arbitrary first word, one pointing straight into code, the fake table, and a released page
  // must all be rejected.
  const uintptr_t garbage[4] = {0x12345678, 0, 0, 0};
  EXPECT_FALSE(IsValidExceptionObject(garbage));
  const void* pointsIntoCode[2] = {reinterpret_cast<const void*>(&FakeVirtual), nullptr};
  EXPECT_FALSE(IsValidExceptionObject(pointsIntoCode));
  const void* fake[1] = {&kFakeVtable[1]};
  EXPECT_FALSE(IsValidExceptionObject(fake)) << "type name no identifier";
  // The page is released before the call, so its address can no longer be read.
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(page, 0, MEM_RELEASE);
  EXPECT_FALSE(IsValidExceptionObject(page));
}

TEST(OwnMemory, ReadsStopAtPagesThatCannotBeRead) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  // Three pages: the first readable, the second made no-access, the third a guard page.
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  DWORD old = 0;
  VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
  VirtualProtect(base + 2 * page, page, PAGE_READWRITE | PAGE_GUARD, &old);
  char buffer[16] = {};
  // Eight bytes ending exactly at the page boundary can be read; a ninth byte falls into the
  // no-access page.
  EXPECT_TRUE(ReadOwnMemory(base + page - 8, buffer, 8));
  EXPECT_FALSE(ReadOwnMemory(base + page - 8, buffer, 9)) << "one byte in the no-access page";
  // Touching a guard page would clear its guard flag, so the check has to decide without reading
  // it; the test confirms the flag is still set at the end.
  EXPECT_FALSE(ReadOwnMemory(base + 2 * page, buffer, 1)) << "guard page";
  EXPECT_FALSE(IsReadableRange(nullptr, 1));
  // A text that runs into the no-access page has no terminator that can be read.
  memset(base, 'a', page);
  std::string text;
  // The first page is all 'a', so a text starting 4 bytes before its end reaches the no-access
  // page before any zero. It fails even though the limit of 64 is not reached.
  EXPECT_FALSE(ReadOwnCString(base + page - 4, 64, text));
  base[page - 1] = 0;
  // With a zero in the last byte, the text is the three bytes from page-4 to page-2: "aaa".
  EXPECT_TRUE(ReadOwnCString(base + page - 4, 64, text));
  EXPECT_EQ(text, "aaa");
  EXPECT_FALSE(ReadOwnCString(base, 16, text)) << "no terminator within the limit";
  // The guard page was only looked at: it is still a guard page.
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(base + 2 * page, &info, sizeof info);
  EXPECT_TRUE(info.Protect & PAGE_GUARD);
  VirtualFree(base, 0, MEM_RELEASE);
}
