// The maps of the running test program: the map the build wrote beside it,
// found through addresses, cached once, rebuilt after its file's date
// changed, and answering as addr2line does (the expected answers come from
// the test's wrapper, which asks addr2line about MapProbeRoutine).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "qelDisAsm.h"
#include "qelDisAsmListing.h"
#include "MapProbe.h"
#include "Td32Builder.h"
#include "qelMapFile.h"
#include "qelStrings.h"
#include "qelToolsOs.h"

using namespace qel;

// A routine of our own whose unit, name and line the wrapper looked up.
extern "C" __attribute__((noinline, used)) int MapProbeRoutine(int x) {
  // The volatile store and load keep the multiply from being folded away, so the routine's body
  // runs past its first bytes and an address a few bytes in still lies inside it.
  volatile int y = x * 7;
  return y + 1;
}

namespace {

// Cuts at the last dot and appends ".map", so "C:\t\prog.exe" gives "C:\t\prog.map"; with no dot
// at all, rfind gives npos and the whole name gets ".map" appended.
std::string OwnMapName() {
  std::string name = OwnFileName();
  return name.substr(0, name.rfind('.')) + ".map";
}

// The folder's name carries the process id, so test processes running at once use separate
// folders; every call returns the same folder, and CreateDirectoryA failing because it already
// exists is ignored.
std::string TempFolder() {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  const std::string folder = std::string(dir) + "qelmap.test." + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

void WriteFile(const std::string& name, const std::string& text) {
  // Binary mode keeps each CR LF byte for byte, and trunc makes a shorter rewrite replace the old
  // content instead of leaving its tail.
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

// The listing hooks take 32-bit addresses, so a probe above 4 GB could not be passed to them.
bool Fits32(MapAddress a) { return a <= 0xFFFFFFFFu; }

TEST(MapFileWin, AddressZeroGivesOurOwnMap) {
  // Address 0 stands for the running program itself; getting the same shared pointer back for the
  // probe's address shows the second lookup was a cache hit.
  const auto map = MapFileForAddress(0);
  ASSERT_TRUE(map->Loaded()) << "no map beside " << OwnFileName();
  EXPECT_TRUE(TextEquals(map->ModuleFile(), OwnFileName()));
  EXPECT_TRUE(TextEquals(map->MapFileName(), OwnMapName()));
  EXPECT_EQ(map, MapFileForAddress(ProbeAddress()));
  EXPECT_NE(map->Bounds().codeStart, 0u);
  EXPECT_GE(ProbeAddress(), map->Bounds().codeStart);
  EXPECT_LT(ProbeAddress(), map->Bounds().codeEnd);
  EXPECT_GT(map->Publics().size(), 10u);
  EXPECT_GT(map->Lines().size(), 100u);

  std::string module, unit, name;
  // Nonzero seeds let the test tell untouched outputs from ones that were written.
  MapAddress at = 12345;
  std::int32_t line = 7;
  EXPECT_FALSE(AddressMapInfo(0, module, unit, name, at, line));
  EXPECT_EQ(at, 12345u);  // outputs untouched
  EXPECT_EQ(line, 7);
}

TEST(MapFileWin, FreeAndReservedMemoryIsNotLoaded) {
  // Three addresses that lie in no module's image: reserved but never committed, released after
  // commit, and committed heap memory.
  void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  void* freed = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(freed, nullptr);
  ASSERT_TRUE(VirtualFree(freed, 0, MEM_RELEASE));
  void* heap = std::malloc(64);  // committed, but no module's image
  for (void* p : {reserved, freed, heap}) {
    const auto map = MapFileForAddress(reinterpret_cast<MapAddress>(p));
    EXPECT_FALSE(map->Loaded()) << p;
    EXPECT_FALSE(map->PublicOfAddress(reinterpret_cast<MapAddress>(p)).valid);
    std::string module, unit, name;
    MapAddress at = 0;
    std::int32_t line = 0;
    EXPECT_FALSE(AddressMapInfo(reinterpret_cast<MapAddress>(p), module, unit, name, at, line));
  }
  std::free(heap);
  VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(MapFileWin, HundredLookupsLeaveOneCacheEntry) {
  ClearMapFileCache();
  const MapAddress base = ProbeAddress();
  for (int i = 0; i < 100; ++i) {
    std::string module, unit, name;
    MapAddress at = 0;
    std::int32_t line = 0;
    // i % 4 cycles four addresses inside the routine, and all of them must resolve through a
    // single cache entry.
    ASSERT_TRUE(AddressMapInfo(base + static_cast<MapAddress>(i % 4), module, unit, name, at, line));
  }
  EXPECT_EQ(MapFileCache().Count(), 1u);
}

TEST(MapFileWin, ChangedDateRebuildsTheMapWhileHoldersKeepTheOld) {
  ClearMapFileCache();
  const auto old = MapFileForAddress(0);
  ASSERT_TRUE(old->Loaded());
  const std::size_t publics = old->Publics().size();

  HANDLE file = CreateFileA(OwnMapName().c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  // The two 32-bit halves are joined into one 64-bit value so that adding the 100-ns ticks carries
  // across them.
  ULARGE_INTEGER later;
  later.LowPart = written.dwLowDateTime;
  later.HighPart = written.dwHighDateTime;
  later.QuadPart += 4ull * 10000000ull;  // 4 s: two steps of the DOS clock
  FILETIME moved{later.LowPart, later.HighPart};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &moved));

  // Two lookups after the change: the first must rebuild the map, the second must find the rebuilt
  // one in the cache.
  const auto rebuilt = MapFileForAddress(0);
  const auto again = MapFileForAddress(0);
  // The original date goes back right after the lookups, before any expectation is checked, so
  // that later tests see the file as it was.
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);

  // The old map stays alive through its shared pointer even after the cache has dropped it.
  EXPECT_NE(rebuilt, old);
  EXPECT_EQ(again, rebuilt);
  EXPECT_TRUE(rebuilt->Loaded());
  EXPECT_EQ(MapFileCache().Count(), 1u);
  // The holder's map is whole and still answers.
  EXPECT_EQ(old->Publics().size(), publics);
  EXPECT_EQ(old->PublicOfAddress(ProbeAddress()).name, rebuilt->PublicOfAddress(ProbeAddress()).name);
}

TEST(MapFileWin, RoutineResolvesAsAddr2lineSays) {
  ExpectProbeAsAddr2line();
  const char* name = std::getenv("MAP_PROBE_NAME");
  const char* line = std::getenv("MAP_PROBE_LINE");
  // The two variables come from the wrapper; without them the test stops here.
  ASSERT_TRUE(name && line);
  std::string module, gotUnit, gotName;
  MapAddress at = 0;
  std::int32_t gotLine = 0;
  // Inside the routine: the same routine, a line at or after its first.
  ASSERT_TRUE(AddressMapInfo(ProbeAddress() + 3, module, gotUnit, gotName, at, gotLine));
  EXPECT_EQ(gotName, name);
  EXPECT_GE(gotLine, std::atoi(line));
}

TEST(MapFileWin, ListingHooks) {
  const MapAddress probe = ProbeAddress();
  ASSERT_TRUE(Fits32(probe)) << "the listing's addresses are 32-bit; the program lies above 4 GB";
  // Init installs all three hooks; Fini at the end empties the cache, and the hooks are cleared by
  // hand so later tests do not run with them installed.
  qelMapFileInit();
  EXPECT_EQ(NameProviderHook, &MapProcNameHook);
  EXPECT_EQ(LineProviderHook, &MapLineHook);
  EXPECT_EQ(MapDemangleHook, &DemangleExportName);
  const auto va = static_cast<std::uint32_t>(probe);
  std::string name = "stale";
  MapProcNameHook(va, name);
  EXPECT_EQ(name, "MapProbeRoutine");
  // The name hook answers only at a routine's start: one byte further in, it overwrites the name
  // with an empty string instead of keeping the old one.
  MapProcNameHook(va + 1, name);
  EXPECT_EQ(name, "");

  std::int32_t line = 0;
  std::uint32_t from = 0, to = 0;
  MapLineHook(va, line, from, to);
  EXPECT_GT(line, 0);
  EXPECT_EQ(from, va);
  EXPECT_GT(to, va);
  // Inside the last answer's range the hook does not look again.
  line = -5;
  MapLineHook(va, line, from, to);
  EXPECT_EQ(line, -5);
  // Address 0 is left alone.
  line = 0;
  MapLineHook(0, line, from, to);
  EXPECT_EQ(line, 0);
  qelMapFileFini();
  EXPECT_EQ(MapFileCache().Count(), 0u);
  NameProviderHook = nullptr;
  LineProviderHook = nullptr;
  MapDemangleHook = nullptr;
}

TEST(MapFileWin, MapBesideAModuleFile) {
  const std::string folder = TempFolder();
  const std::string text =
      "Detailed map of segments\r\n\r\n"
      " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=Unit1               ACBP=A9\r\n\r\n"
      "  Address         Publics by Value\r\n\r\n 0001:00000010       Unit1.Routine\r\n";
  // The packed fixture has to exist, otherwise the ".qel" cases would test nothing.
  std::ifstream in(std::string(QEL_MAP_FIXTURES) + "\\sample.qel", std::ios::binary);
  const std::string packed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(packed.empty());
  td32test::Td32Builder builder;
  const std::uint32_t unit = builder.Name("TdsUnit"), routine = builder.Name("TdsRoutine");
  // One unit covering 0x100 bytes of segment 1, with a single routine at 0x10, the same offset the
  // text map uses.
  builder.Module(unit, {{1, 0, 0x100}});
  builder.Symbols(true, {td32test::Td32Builder::Proc(0x10, routine)});
  const std::string td32 = builder.Build();
  struct Case {
    std::string module;
    std::vector<std::pair<std::string, std::string>> files;  // written beside the module
    std::string from;                                        // the file read, empty: not loaded
    const char* routine;                                     // at offset 0x10
  } cases[] = {
      {"prog.exe", {{"prog.map", text}, {"prog.qel", packed}}, "prog.map", "Unit1.Routine"},
      {"noext", {{"noext.map", text}}, "noext.map", "Unit1.Routine"},  // the folder's dot is no extension
      {"empty.exe", {{"empty.map", ""}}, "", nullptr},
      {"junk.exe", {{"junk.map", "nothing of a map\r\n"}}, "", nullptr},
      {"packed.exe", {{"packed.qel", packed}}, "packed.qel", "Move"},
      {"both.exe", {{"both.map", "nothing\r\n"}, {"both.qel", packed}}, "both.qel", "Move"},
      {"bad.exe", {{"bad.qel", "QELMAP but not quite"}}, "", nullptr},
      {"tdsprog.exe", {{"tdsprog.tds", td32}}, "tdsprog.exe", "TdsRoutine"},  // TD32 keeps the module's name
      {"direct.tds", {{"direct.tds", td32}}, "direct.tds", "TdsRoutine"},
      {"badsig.exe", {{"badsig.tds", "FB0X" + td32.substr(4)}}, "", nullptr},
      {"missing.exe", {}, "", nullptr},
  };
  for (const Case& c : cases) {
    for (const auto& [name, content] : c.files) WriteFile(folder + name, content);
    const TMapFile map(true, false, 0, folder + c.module);
    EXPECT_EQ(map.Loaded(), !c.from.empty()) << c.module;
    // A map that fails to load still reports the module path as its file name.
    EXPECT_EQ(map.MapFileName(), folder + (c.from.empty() ? c.module : c.from));
    if (c.routine) {
      EXPECT_EQ(map.PublicOfAddress(0x10).name, c.routine) << c.module;
    }
    EXPECT_EQ(map.ModuleFile(), "");  // no PE header at module 0
    for (const auto& file : c.files) DeleteFileA((folder + file.first).c_str());
  }
  RemoveDirectoryA(folder.c_str());
}

TEST(MapFileWin, ProgramFileWithoutTd32FallsThroughToItsMap) {
  // The running program is given as the module path; it carries no TD32 data, so its map beside it
  // is what gets loaded.
  const TMapFile map(true, false, 0, OwnFileName());
  EXPECT_TRUE(map.Loaded());
  EXPECT_TRUE(TextEquals(map.MapFileName(), OwnMapName()));
}

// No size refuses a map file: one of 65 MB beside a module is read whole;
// one beyond the address space (3 GB, sparse) is as unreadable as a missing
// one, and the compressed map beside it is taken instead.
TEST(MapFileWin, MapFilesOfAnySize) {
  const std::string folder = TempFolder();
  // 65 MB of 'x' on a single line ahead of a valid map; releasing the string afterwards frees that
  // memory before the read.
  std::string large(65u << 20, 'x');
  large += "\r\nDetailed map of segments\r\n\r\n"
           " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=Unit1               ACBP=A9\r\n\r\n"
           "  Address         Publics by Value\r\n\r\n 0001:00000010       Unit1.Routine\r\n";
  WriteFile(folder + "large.map", large);
  large = {};
  const TMapFile read(true, false, 0, folder + "large.exe");
  EXPECT_TRUE(read.Loaded());
  EXPECT_EQ(read.MapFileName(), folder + "large.map");
  EXPECT_EQ(read.PublicOfAddress(0x10).name, "Unit1.Routine");

  {
    // The unique_ptr closes the handle at the end of the block, so the file is no longer open by
    // the time it is read.
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> huge(
        CreateFileA((folder + "huge.map").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr),
        CloseHandle);
    ASSERT_NE(huge.get(), INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // SetEndOfFile extends the file to 3 GB without writing any data, which yields a size no
    // 32-bit process can read whole.
    end.QuadPart = 3ll << 30;
    ASSERT_TRUE(SetFilePointerEx(huge.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(huge.get()));
  }
  std::string text = "kept";
  // The read fails and leaves the caller's text as it was, exactly as it does for a missing file.
  EXPECT_FALSE(LoadFileText(folder + "huge.map", text));
  EXPECT_EQ(text, "kept");
  std::ifstream in(std::string(QEL_MAP_FIXTURES) + "\\sample.qel", std::ios::binary);
  WriteFile(folder + "huge.qel", {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  const TMapFile fallback(true, false, 0, folder + "huge.exe");
  EXPECT_TRUE(fallback.Loaded());
  EXPECT_EQ(fallback.MapFileName(), folder + "huge.qel");
  EXPECT_EQ(fallback.PublicOfAddress(0x10).name, "Move");
  for (const char* name : {"large.map", "huge.map", "huge.qel"}) DeleteFileA((folder + name).c_str());
  RemoveDirectoryA(folder.c_str());
}

TEST(MapFileWin, LoadFileText) {
  const std::string folder = TempFolder();
  std::string text = "kept";
  // A missing file, an empty file and a folder all give false; only a file with content replaces
  // the text.
  EXPECT_FALSE(LoadFileText(folder + "absent.txt", text));
  WriteFile(folder + "empty.txt", "");
  EXPECT_FALSE(LoadFileText(folder + "empty.txt", text));
  EXPECT_EQ(text, "kept");
  const std::string content(100000, 'x');
  WriteFile(folder + "full.txt", content);
  EXPECT_TRUE(LoadFileText(folder + "full.txt", text));
  EXPECT_EQ(text, content);
  EXPECT_FALSE(LoadFileText(folder, text));  // a folder
  DeleteFileA((folder + "empty.txt").c_str());
  DeleteFileA((folder + "full.txt").c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
