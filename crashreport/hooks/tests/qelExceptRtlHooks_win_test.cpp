// The foreign run-time's lookup, gate and hooks, on the stand-in library
// "cc3260mt.dll" (assembly of the run-time's shape), and the abnormal ends
// (foreign termination, pure-virtual call, invalid parameter), each reported
// by a child process: this program started again with "--child MODE FILE".
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "qelExceptReport.h"
#include "qelExceptRtlHooks.h"
#include "qelExceptRtlScan.h"
#include "qelExceptSettings.h"
#include "qelExceptThreads.h"
#include "qelFuncInfo.h"
#include "qelPatch.h"
#include "qelTools.h"

namespace qel {

// Outside the anonymous namespace: the compiler must not see the whole
// hierarchy, or it would drop the pure-virtual call as impossible.
struct EForeignThrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct PureBase {
  PureBase();
  virtual ~PureBase() = default;
  virtual int Value() = 0;
};
// noipa stops the call from being inlined or analysed across, so Value() is dispatched through
// whatever table the object holds at the moment of the call.
__attribute__((noipa)) int CallValue(PureBase* object) { return object->Value(); }
// While the base constructor runs, the object still uses the base's virtual table, so Value()
// lands on the pure-virtual slot and the run-time's pure-virtual handling is reached.
PureBase::PureBase() { CallValue(this); }  // the derived part does not exist yet
struct PureDerived : PureBase {
  int Value() override { return 1; }
};

namespace {

// Yields 0 when the module handle is null or the name is not exported, which the tests use as "not
// found".
std::uintptr_t Export(HMODULE module, const char* name) {
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <typename F>
std::uintptr_t CodeAddress(F* f) {
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(f));
}

std::uintptr_t OwnBase() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)); }

// The target of the E8 call at site, 0 for no such call.
std::uintptr_t CallTarget(std::uintptr_t site) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(site);
  if (code[0] != 0xE8) return 0;
  std::int32_t disp = 0;
  std::memcpy(&disp, code + 1, 4);
  return site + 5 + static_cast<std::uintptr_t>(disp);
}

// The stand-in library, loaded; on leaving every patch is undone and the
// analyser's run-time entries are cleared.
struct FixtureLibrary {
  // Null when the library cannot be loaded; every test asserts on it before use.
  HMODULE module = LoadLibraryA("cc3260mt.dll");
  FixtureLibrary() = default;
  FixtureLibrary(const FixtureLibrary&) = delete;
  FixtureLibrary& operator=(const FixtureLibrary&) = delete;
  // Patches are undone before the library is freed, because several of them live in its code and
  // the terminate pointer lives in its data; freeing first would leave the undo writing into
  // unmapped memory. The two analyser entries are cleared so later tests start without them.
  ~FixtureLibrary() {
    UndoPatches();
    ExceptionFrameRoutine = 0;
    RuntimeRoutines.anyExceptHandler = 0;
    if (module) FreeLibrary(module);
  }
  std::uintptr_t operator[](const char* name) const { return Export(module, name); }
  // The run-time as the lookup finds it, with the frame routine that only
  // the build-time table could give.
  TForeignRtl Rtl() const {
    // The lookup leaves exceptionFrameRoutine at 0 (see the test expecting exactly that), so the
    // fixture's exported frame routine is filled in here to pass the completeness gate.
    TForeignRtl rtl = LookupForeignRtl(OwnBase());
    rtl.exceptionFrameRoutine = (*this)["FixtureFrameRoutine"];
    return rtl;
  }
  std::uintptr_t CurrentBlock() const {
    // Reads the 32-bit current-exception word at offset 0x120 of the fixture's per-thread data,
    // the same offset the hook installer is expected to discover.
    return *reinterpret_cast<const std::uint32_t*>((*this)["FixturePtd"] + 0x120);
  }
};

// Continues the stand-in's exceptions (raised continuable) and counts them.
LONG gForeignRaised = 0;
// Registered first in the vectored chain, it resumes only the foreign exception code, so the
// fixture's raise returns and its throw routine can hand back the block; any other code goes on to
// normal handling.
LONG WINAPI ContinueForeign(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != kForeignExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
  ++gForeignRaised;
  return EXCEPTION_CONTINUE_EXECUTION;
}
struct ContinueForeignExceptions {
  void* handler = AddVectoredExceptionHandler(1, ContinueForeign);
  // The counter is reset per instance, so each test sees only its own raises.
  ContinueForeignExceptions() { gForeignRaised = 0; }
  ContinueForeignExceptions(const ContinueForeignExceptions&) = delete;
  ContinueForeignExceptions& operator=(const ContinueForeignExceptions&) = delete;
  ~ContinueForeignExceptions() { RemoveVectoredExceptionHandler(handler); }
};

// The EXPECT reports a failed read, but the header is returned either way so the caller's checks
// still run and show what came back.
TThrowStackHeader RecordOf(std::uintptr_t block, Address& record) {
  TThrowStackHeader header;
  const TOwnProcessReader memory;
  EXPECT_TRUE(ThrowRecordOf(memory, static_cast<Address>(block), record, header));
  return header;
}

TEST(ForeignRtl, CompletenessGate) {
  // The seven values fill the fields in declaration order, so every field is non-zero and
  // distinct.
  TForeignRtl full{1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(ForeignRtlComplete(full));
  TForeignRtl onlyRoutine = full;
  // With only the pointer cleared the set still counts as complete, since terminateRoutine is
  // still set; clearing both (below) fails the gate.
  onlyRoutine.terminatePointer = 0;
  EXPECT_TRUE(ForeignRtlComplete(onlyRoutine));
  std::uintptr_t TForeignRtl::*required[] = {&TForeignRtl::exceptionHandler, &TForeignRtl::throwRoutine,
                                             &TForeignRtl::exceptionFrameRoutine, &TForeignRtl::malloc,
                                             &TForeignRtl::memcpy};
  // Each of the five fields is zeroed alone; the gate must reject each, and installation must
  // refuse without recording any patch.
  for (auto field : required) {
    TForeignRtl missing = full;
    missing.*field = 0;
    EXPECT_FALSE(ForeignRtlComplete(missing));
    EXPECT_FALSE(InstallForeignRtlHooks(missing, true));
  }
  TForeignRtl noTerminate = full;
  noTerminate.terminatePointer = noTerminate.terminateRoutine = 0;
  EXPECT_FALSE(ForeignRtlComplete(noTerminate));
  EXPECT_TRUE(PatchRecords().empty());
}

TEST(ForeignRtl, NothingLoadedNothingChanged) {
  // Before the fixture library is loaded, every foreign patch-table slot must still be zero.
  for (std::size_t i = peForeignFirst; i <= peForeignLast; ++i) EXPECT_EQ(qelPatchTable[i], 0u);
  ASSERT_EQ(GetModuleHandleA("cc3260mt.dll"), nullptr);
  const TForeignRtl rtl = LookupForeignRtl(OwnBase());
  EXPECT_EQ(rtl.exceptionHandler, 0u);
  EXPECT_EQ(rtl.throwRoutine, 0u);
  const std::terminate_handler before = std::get_terminate();
  // Neither install mode may succeed or replace the terminate handler when no foreign run-time is
  // present.
  EXPECT_FALSE(InstallRtlHooks(true));
  EXPECT_FALSE(InstallRtlHooks(false));
  EXPECT_EQ(std::get_terminate(), before);
  EXPECT_TRUE(PatchRecords().empty());
  EXPECT_EQ(ExceptionFrameRoutine, 0u);
}

TEST(ForeignRtl, LibraryExportsFoundButNotInstalledWithoutFrameRoutine) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  const TForeignRtl rtl = LookupForeignRtl(OwnBase());
  // Exports are matched by their exact names, the mangled throw-routine name included.
  EXPECT_EQ(rtl.exceptionHandler, library["____ExceptionHandler"]);
  EXPECT_EQ(rtl.throwRoutine, library["@_ThrowExceptionLDTC$qpvt1t1t1uiuiuipuct1"]);
  EXPECT_EQ(rtl.malloc, library["_malloc"]);
  EXPECT_EQ(rtl.memcpy, library["_memcpy"]);
  EXPECT_EQ(rtl.terminatePointer, library["___terminatePTR"]);
  EXPECT_NE(rtl.throwRoutine, 0u);
  EXPECT_EQ(rtl.exceptionFrameRoutine, 0u);
  EXPECT_FALSE(ForeignRtlComplete(rtl));
  // The library's code and its terminate pointer stay as they were.
  unsigned char code[16];
  // A 16-byte snapshot of the throw routine's entry, compared after the refused install to show
  // that no byte was written.
  std::memcpy(code, reinterpret_cast<const void*>(rtl.throwRoutine), sizeof code);
  EXPECT_FALSE(InstallRtlHooks(true));
  EXPECT_EQ(std::memcmp(code, reinterpret_cast<const void*>(rtl.throwRoutine), sizeof code), 0);
  // The terminate pointer variable starts out null and must stay null.
  EXPECT_EQ(*reinterpret_cast<void* const*>(rtl.terminatePointer), nullptr);
  EXPECT_TRUE(PatchRecords().empty());
}

TEST(ForeignRtl, EachCallSiteRedirectedAndUndone) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  const TForeignRtl rtl = library.Rtl();
  const char* const sites[] = {"FixtureSiteMalloc", "FixtureSiteRaise", "FixtureSiteGetObject",
                               "FixtureSiteInitCatch", "FixtureSiteOther", "FixtureTerminate"};
  // Five bytes per site cover one E8 call or E9 jump, the span a redirection overwrites.
  std::vector<std::array<std::uint8_t, 5>> before;
  for (const char* site : sites) {
    before.emplace_back();
    std::memcpy(before.back().data(), reinterpret_cast<const void*>(library[site]), 5);
  }
  // The original call targets of the four hooked sites, which the installer must save so the hooks
  // can forward to them.
  const std::uintptr_t previous[] = {CallTarget(library["FixtureSiteMalloc"]), CallTarget(library["FixtureSiteRaise"]),
                                     CallTarget(library["FixtureSiteGetObject"]),
                                     CallTarget(library["FixtureSiteInitCatch"])};
  TForeignRtlHooks found;
  // false means the image is not treated as an executable, so the any-exception site is not
  // searched (checked below).
  ASSERT_TRUE(InstallForeignRtlHooks(rtl, false, &found));
  EXPECT_EQ(ExceptionFrameRoutine, rtl.exceptionFrameRoutine);
  EXPECT_EQ(found.perThreadData, library["FixturePerThreadData"]);
  EXPECT_EQ(found.currentExceptionOffset, 0x120u);
  EXPECT_EQ(found.allocatingRoutine, library["FixtureAllocBlock"]);
  ASSERT_EQ(found.getObjectSites.size(), 1u);
  ASSERT_EQ(found.initCatchSites.size(), 1u);
  const struct {
    const char* site;
    std::uintptr_t found;
    std::uintptr_t hook;
    std::uintptr_t saved, previous;
  } redirected[] = {
      {"FixtureSiteMalloc", found.mallocSite, CodeAddress(&AllocWithThrowStack), found.savedMalloc, previous[0]},
      {"FixtureSiteRaise", found.raiseSite, CodeAddress(&RaiseExceptionHook), found.savedRaise, previous[1]},
      {"FixtureSiteGetObject", found.getObjectSites[0], CodeAddress(&GetExceptionObjectHook), found.savedGetObject,
       previous[2]},
      {"FixtureSiteInitCatch", found.initCatchSites[0], CodeAddress(&InitCatchArgHook), found.savedInitCatch,
       previous[3]},
  };
  // For each site: found at the right address, now calling the matching hook, and the saved target
  // equal to the one it replaced.
  for (const auto& r : redirected) {
    EXPECT_EQ(r.found, library[r.site]) << r.site;
    EXPECT_EQ(CallTarget(library[r.site]), r.hook) << r.site;
    EXPECT_EQ(r.saved, r.previous) << r.site;
  }
  // The malloc site originally called the run-time's malloc, so the saved target must be that
  // export.
  EXPECT_EQ(found.savedMalloc, rtl.malloc);
  // A call site that is none of the hooked kinds keeps its bytes.
  EXPECT_EQ(std::memcmp(before[4].data(), reinterpret_cast<const void*>(library["FixtureSiteOther"]), 5), 0);
  EXPECT_EQ(found.anyExceptionSite, 0u) << "not an executable";
  EXPECT_TRUE(found.terminateHooked);
  EXPECT_EQ(*reinterpret_cast<const std::uintptr_t*>(rtl.terminatePointer), CodeAddress(&TerminateHook));
  // Five records: four call sites plus the terminate pointer.
  EXPECT_EQ(PatchRecords().size(), 5u);
  // Installed again: the calls that lead to hooks already are not taken for
  // the run-time's own.
  TForeignRtlHooks again;
  ASSERT_TRUE(InstallForeignRtlHooks(rtl, false, &again));
  // All four found addresses and site counts must be zero on the second pass, so nothing is
  // patched twice and the record count stays at 5.
  EXPECT_EQ(again.mallocSite + again.raiseSite + again.getObjectSites.size() + again.initCatchSites.size(), 0u);
  EXPECT_EQ(PatchRecords().size(), 5u);
  for (const auto& r : redirected) EXPECT_EQ(CallTarget(library[r.site]), r.hook) << r.site;

  UndoPatches();
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(std::memcmp(before[i].data(), reinterpret_cast<const void*>(library[sites[i]]), 5), 0) << sites[i];
  // After undo the terminate pointer is back to its original null.
  EXPECT_EQ(*reinterpret_cast<const std::uintptr_t*>(rtl.terminatePointer), 0u);

  // Without the pointer variable the terminate routine jumps to the hook.
  TForeignRtl byRoutine = rtl;
  byRoutine.terminatePointer = 0;
  byRoutine.terminateRoutine = library["FixtureTerminate"];
  // This install is not undone here; the fixture's destructor reverts it.
  ASSERT_TRUE(InstallForeignRtlHooks(byRoutine, false, &found));
  EXPECT_TRUE(found.terminateHooked);
  // The routine's first bytes must now be an E9 jump whose target, computed as for calls (start +
  // 5 + displacement), is TerminateHook.
  const auto* jump = reinterpret_cast<const std::uint8_t*>(byRoutine.terminateRoutine);
  std::int32_t disp = 0;
  std::memcpy(&disp, jump + 1, 4);
  EXPECT_EQ(jump[0], 0xE9);
  EXPECT_EQ(byRoutine.terminateRoutine + 5 + static_cast<std::uintptr_t>(disp), CodeAddress(&TerminateHook));
}

TEST(ForeignRtl, ThrowRecordsAddressAndStackBehindTheBlock) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  ASSERT_TRUE(InstallForeignRtlHooks(library.Rtl(), false));
  const ContinueForeignExceptions continuing;
  // Static, so the object's address stays valid while the hooked allocation and the report read it
  // through the thrown value.
  static const EForeignThrown thrown("thrown by the foreign run-time");
  using ThrowProc = std::uintptr_t(__cdecl*)(const void* value);
  const auto throwValue = reinterpret_cast<ThrowProc>(library["FixtureThrow"]);
  // The fixture throws by raising the foreign code, which ContinueForeign resumes, so the call
  // returns the allocated block.
  const std::uintptr_t block = throwValue(&thrown);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(gForeignRaised, 1);
  EXPECT_EQ(library.CurrentBlock(), block);
  Address record = 0;
  const TThrowStackHeader header = RecordOf(block, record);
  // The record lies directly behind the 86-byte block the run-time asked for.
  EXPECT_EQ(record, block + 86);
  EXPECT_TRUE(ThrowRecordValid(header));
  const std::uintptr_t throwAddress = library["FixtureThrowReturn"];
  EXPECT_EQ(header.address, throwAddress);
  // The stack at the allocation holds the return address of the throw.
  ASSERT_GT(header.count, 0u);
  bool listed = false;
  // The stack items are 5 bytes each from record + 12, with the 32-bit address at the item's
  // second byte; one of them must be the throw's return address.
  for (std::uint32_t i = 0; i < header.count; ++i) {
    std::uint32_t address = 0;
    std::memcpy(&address, reinterpret_cast<const std::uint8_t*>(record) + 12 + 5 * i + 1, 4);
    listed = listed || address == throwAddress;
  }
  EXPECT_TRUE(listed);

  // What the report takes of it: object, address, the record's stack block.
  std::uintptr_t address = 0;
  const void* object = nullptr;
  std::vector<std::uint8_t> stack;
  // With address and object both empty it fills all three from the current block's record.
  ThrowStackOfException(address, object, stack);
  EXPECT_EQ(address, throwAddress);
  EXPECT_EQ(object, &thrown);
  ASSERT_EQ(stack.size(), 4 + 5 * header.count);
  // The stack block starts at record + 8 and is the 4-byte count followed by count items of 5
  // bytes, e.g. 3 items give 4 + 15 = 19 bytes.
  EXPECT_EQ(std::memcmp(stack.data(), reinterpret_cast<const std::uint8_t*>(record) + 8, stack.size()), 0);
  std::uintptr_t known = 0x1234;
  const void* given = &known;
  std::vector<std::uint8_t> none;
  // With an address and an object already given, nothing is taken from the record: both stay as
  // passed and the stack stays empty.
  ThrowStackOfException(known, given, none);
  EXPECT_EQ(known, 0x1234u);
  EXPECT_EQ(given, &known);
  EXPECT_TRUE(none.empty());

  TExceptionObject normalized;
  std::uintptr_t normalizedAddress = 0;
  std::vector<std::uint8_t> normalizedStack;
  // The normalized object gets the thrown class's name and the same address and stack as the raw
  // query.
  NormalizeException(normalized, normalizedAddress, normalizedStack, nullptr);
  EXPECT_EQ(normalizedAddress, throwAddress);
  EXPECT_EQ(ExceptionClassName(&normalized), "EForeignThrown");
  EXPECT_EQ(normalizedStack, stack);
}

TEST(ForeignRtl, HandlerHooksStoreTheExceptionAddress) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  ASSERT_TRUE(InstallForeignRtlHooks(library.Rtl(), false));
  const ContinueForeignExceptions continuing;
  using ThrowProc = std::uintptr_t(__cdecl*)(const void* value);
  using HandlerProc = std::uintptr_t(__cdecl*)(const EXCEPTION_RECORD* record, void* frame,
                                               const std::uint32_t* catchInfo);
  const auto throwValue = reinterpret_cast<ThrowProc>(library["FixtureThrow"]);
  const auto handler = reinterpret_cast<HandlerProc>(library["____ExceptionHandler"]);
  // The handler is called directly with this record; its ExceptionAddress is what the get-object
  // hook is expected to store.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kForeignExceptionCode;
  record.ExceptionAddress = reinterpret_cast<void*>(0x00C0FFE0);
  // The catch argument's address is the sixth word, 4 on when the fifth is 8.
  const struct {
    std::uint32_t fifth, sixth, stored;
  } cases[] = {{8, 0x1000, 0x1004}, {4, 0x2000, 0x2000}, {0, 0x3000, 0x3000}};
  for (const auto& c : cases) {
    const std::uint32_t catchInfo[6] = {0, 0, 0, 0, c.fifth, c.sixth};
    // A fresh throw each round, so the current block is new and its record still unwritten.
    const std::uintptr_t thrownBlock = throwValue(nullptr);
    ASSERT_NE(thrownBlock, 0u);
    const std::uintptr_t objectBlock = handler(&record, nullptr, catchInfo);
    ASSERT_NE(objectBlock, 0u);
    Address at = 0;
    // The block the handler returns carries the exception address, while the thrown block carries
    // the catch argument's address.
    const TThrowStackHeader fetched = RecordOf(objectBlock, at);
    EXPECT_TRUE(ThrowRecordValid(fetched));
    EXPECT_EQ(fetched.address, 0x00C0FFE0u);
    const TThrowStackHeader current = RecordOf(thrownBlock, at);
    EXPECT_TRUE(ThrowRecordValid(current));
    EXPECT_EQ(current.address, c.stored) << c.fifth;
  }
  // The forwarding hook gives back what the routine left in edx:eax.
  const std::uint32_t catchInfo[6] = {};
  // Called directly, the hook must pass on the routine's 64-bit result unchanged; the expected
  // constant is what the fixture's routine returns.
  EXPECT_EQ(InitCatchArgHook(0, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(catchInfo)), 0, 0,
                             0, 0, 0),
            0x6B6B6B6B5A5A5A5Aull);
}

// A block the run-time allocated without the record (before the hooks, or
// too large to carry one): the hooks write nothing behind it, and the report
// takes the thrown object but no throw address or stack from it.
TEST(ForeignRtl, BlockWithoutTheRecordIsLeftAlone) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  ASSERT_TRUE(InstallForeignRtlHooks(library.Rtl(), false));
  const ContinueForeignExceptions continuing;
  static const EForeignThrown thrown("thrown before the hooks");
  // Descriptor (object size 4, a class object), the thrown value, then 12
  // bytes where a record would lie that do not make one.
  std::array<std::uint8_t, 86 + 12 + 10> block{};
  const std::uint32_t objectSize = 4, value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&thrown));
  std::memcpy(block.data() + 16, &objectSize, 4);
  // Per the comment above, the object size is stored at offset 16 and offset 68 marks a class
  // object; the thrown value's address sits in the last word before offset 86.
  block[68] = 1;
  std::memcpy(block.data() + 82, &value, 4);
  // A header with equal words and count 1 that the validity check rejects, so the hooks must treat
  // the block as having no record.
  const TThrowStackHeader notARecord{0x00401234, 0x00401234, 1};
  ASSERT_FALSE(ThrowRecordValid(notARecord));
  std::memcpy(block.data() + 86, &notARecord, 12);
  // Each trailing byte holds its own index, so any change to it shows up in the final comparison.
  for (std::size_t i = 98; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  const auto before = block;
  const auto blockAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block.data()));
  // The fake block is made the thread's current exception for the hooks and the report; the old
  // value is put back at the end.
  auto* current = reinterpret_cast<std::uint32_t*>(library["FixturePtd"] + 0x120);
  const std::uint32_t previous = *current;
  *current = blockAddress;

  // The throw and the catch argument would store their addresses into a record.
  const std::uintptr_t raiseArguments[3] = {0, 0x00C0FFE0, blockAddress};
  RaiseExceptionHook(kForeignExceptionCode, 0, 3, raiseArguments);
  EXPECT_EQ(gForeignRaised, 1) << "the exception is raised all the same";
  const std::uint32_t catchInfo[6] = {0, 0, 0, 0, 8, 0x1000};
  EXPECT_EQ(InitCatchArgHook(0, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(catchInfo)), 0, 0,
                             0, 0, 0),
            0x6B6B6B6B5A5A5A5Aull);
  // The raise still happens and the hook still forwards its result, but neither the header nor the
  // trailing bytes may change.
  EXPECT_TRUE(block == before) << "nothing written behind the block";

  std::uintptr_t address = 0;
  const void* object = nullptr;
  std::vector<std::uint8_t> stack;
  // Without a valid record only the thrown object comes back; address and stack stay empty.
  ThrowStackOfException(address, object, stack);
  EXPECT_EQ(object, &thrown);
  EXPECT_EQ(address, 0u);
  EXPECT_TRUE(stack.empty());
  TExceptionObject normalized;
  std::uintptr_t normalizedAddress = 0;
  std::vector<std::uint8_t> normalizedStack;
  NormalizeException(normalized, normalizedAddress, normalizedStack, nullptr);
  EXPECT_EQ(ExceptionClassName(&normalized), "EForeignThrown");
  EXPECT_EQ(normalizedAddress, 0u);
  EXPECT_TRUE(normalizedStack.empty());
  *current = previous;
}

TEST(ForeignRtl, AnyExceptionHandlerCallsTheHookAtTheLastSequence) {
  FixtureLibrary library;
  ASSERT_NE(library.module, nullptr);
  // The test program's own run-time supplies no such entry until one is set by hand.
  EXPECT_EQ(AnyExceptionHandlerEntry(), 0u) << "our run-time has no such handler";
  RuntimeRoutines.anyExceptHandler = static_cast<Address>(library["FixtureAnyJump"]);
  EXPECT_EQ(AnyExceptionHandlerEntry(), library["FixtureAnyJump"]);
  const std::uintptr_t site = library["FixtureAnySite"];
  // Nine bytes: the first five become the hook call and the next four must stay, which the check
  // after installing confirms.
  std::uint8_t before[9];
  std::memcpy(before, reinterpret_cast<const void*>(site), sizeof before);
  TForeignRtlHooks found;
  // true makes the installer also search for the any-exception site reached through the entry set
  // above.
  ASSERT_TRUE(InstallForeignRtlHooks(library.Rtl(), true, &found));
  EXPECT_EQ(found.anyExceptionSite, site);
  EXPECT_EQ(CallTarget(site), CodeAddress(&AnyExceptionCallHook));
  EXPECT_EQ(std::memcmp(before + 5, reinterpret_cast<const std::uint8_t*>(site) + 5, 4), 0);

  using AnyProc = std::uint32_t(__cdecl*)(const EXCEPTION_RECORD* record);
  const auto any = reinterpret_cast<AnyProc>(library["FixtureAnyJump"]);
  auto* edx = reinterpret_cast<volatile std::uint32_t*>(library["FixtureAnyEdx"]);
  EXCEPTION_RECORD record{};
  record.ExceptionAddress = reinterpret_cast<void*>(0x00401000);
  record.ExceptionInformation[1] = 0x00ABCDEF;
  // The hook reports the second exception parameter for the foreign code when at least 3
  // parameters are present, and the exception address otherwise, including for other codes.
  const struct {
    DWORD code, parameters;
    std::uint32_t address;
  } cases[] = {
      {kForeignExceptionCode, 3, 0x00ABCDEF},  // the throw address
      {kForeignExceptionCode, 1, 0x00401000},  // no second parameter
      {EXCEPTION_ACCESS_VIOLATION, 2, 0x00401000},
  };
  for (const auto& c : cases) {
    record.ExceptionCode = c.code;
    record.NumberParameters = c.parameters;
    *edx = 0;
    EXPECT_EQ(any(&record), c.address) << std::hex << c.code << " " << c.parameters;
    EXPECT_EQ(*edx, 0x22222222u);
  }
  UndoPatches();
  EXPECT_EQ(std::memcmp(before, reinterpret_cast<const void*>(site), sizeof before), 0);
}

TEST(ForeignRtl, ThrowBlockHeaderWithAndWithoutItems) {
  static std::uint8_t arena[256];
  static std::size_t requested = 0;
  // Captureless, so it converts to a plain function pointer; it records the size, fills the arena
  // with 0xCC so zeroing is visible, and fails above 256 bytes.
  auto allocate = [](std::size_t n) -> void* {
    requested = n;
    std::memset(arena, 0xCC, sizeof arena);
    return n <= sizeof arena ? arena : nullptr;
  };
  // Two 5-byte items, so the expected count is 10 / 5 = 2.
  const std::vector<std::uint8_t> twoItems = {1, 0x10, 0x20, 0x40, 0x00, 0, 0x30, 0x20, 0x40, 0x00};
  for (const auto& items : {std::vector<std::uint8_t>{}, twoItems}) {
    void* block = AllocThrowBlock(86, items, allocate);
    ASSERT_EQ(block, arena);
    // Block size plus the 12-byte header plus the items: 86 + 12 + 10 = 108 for the two items.
    EXPECT_EQ(requested, 86 + 12 + items.size());
    // The block itself comes back zeroed, the header sits at offset 86 with a zero address, and
    // the items are copied right after it.
    for (std::size_t i = 0; i < 86; ++i) ASSERT_EQ(arena[i], 0) << i;
    TThrowStackHeader header;
    std::memcpy(&header, arena + 86, 12);
    EXPECT_TRUE(ThrowRecordValid(header));
    EXPECT_EQ(header.address, 0u);
    EXPECT_EQ(header.count, items.size() / 5);
    EXPECT_EQ(std::vector<std::uint8_t>(arena + 98, arena + 98 + items.size()), items);
  }
  // 250 + 12 + 10 = 272 exceeds the 256-byte arena, so the allocator returns null and so does the
  // call.
  EXPECT_EQ(AllocThrowBlock(250, twoItems, allocate), nullptr) << "the allocation fails";
  // Adding the 12-byte header to 0xFFFFFFF0 would carry past 32 bits; the call must give null
  // rather than a too-small block.
  EXPECT_EQ(AllocThrowBlock(0xFFFFFFF0u, {}, allocate), nullptr) << "the size overflows";
}

// --- abnormal ends, in a child process ------------------------------------------------------

using test::ChildRun;

ChildRun RunChild(const std::string& mode) {
  // The child is this same program, found through its own module path.
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The child's mode and result file go after the --child flag, matching what main expects.
  return test::RunChildWithFile(self, "--child " + mode, "qelrtlhooks_" + mode);
}

TEST(AbnormalEnd, ReportedThroughTheInstalledHandler) {
  const struct {
    const char* mode;
    const char* fields;  // class|message|can continue|address|stack and frame pointer known|handlers
  } cases[] = {
      {"terminate", "BcbTermination|Abnormal program termination|0|0|1"},
      {"pure-virtual", "EPureVirtualCall|Pure virtual function call|0|0|1"},
      {"invalid-parameter",
       "EInvalidParameter|Invalid parameter passed to a C run-time routine fread (stdio.c, line 12): count > 0|0|0|1"},
  };
  // Then which of the C run-time DLL's handlers were installed: those whose
  // setters it exports (the lane's exports neither).
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  // A handler counts as installed in the child only if msvcrt.dll exports its setter, so the
  // expected last field depends on the machine's C run-time.
  const std::string handlers = std::string("|") + (Export(crt, "_set_purecall_handler") ? "1" : "0") +
                               (Export(crt, "_set_invalid_parameter_handler") ? "1" : "0");
  for (const auto& c : cases) {
    const ChildRun run = RunChild(c.mode);
    // The child's hooks end it with exit code 3; 4 or 5 from RunChildMode would mean a failed
    // install or a return past the hook.
    EXPECT_EQ(run.exitCode, 3u) << c.mode;
    // Only the first line is compared, the summary WriteChildReport puts before any report text.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), c.fields + handlers) << c.mode;
  }
}

TEST(AbnormalEnd, ForeignTerminationGivesABugReport) {
  // This mode also composes a full bug report after the summary line, so the checks search the
  // whole output.
  const ChildRun run = RunChild("terminate-report");
  EXPECT_EQ(run.exitCode, 3u);
  EXPECT_NE(run.output.find("BcbTermination"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Abnormal program termination."), std::string::npos);
  EXPECT_NE(run.output.find("qelExcept version"), std::string::npos);
}

// The child's side.
const char* gChildFile = nullptr;
bool gComposeReport = false;

// Copied because DescribeFault fills in fields of the exception; the copy is what gets written.
void WriteChildReport(const TRuntimeException& caught) {
  TRuntimeException e = caught;
  DescribeFault(e);
  // Fields: class, message, can-continue flag, address in decimal, then 1 only if both stack and
  // frame pointers are set and the fault was on this thread.
  std::string text = ExceptionClassName(&e.object) + "|" + ExceptionMessageText(&e.object) + "|" +
                     (e.canContinue ? "1" : "0") + "|" + std::to_string(e.address) + "|" +
                     (e.stackPointer && e.framePointer && e.threadId == GetCurrentThreadId() ? "1" : "0");
  const TRuntimeHandlers handlers = InstalledRuntimeHandlers();
  text += '|';
  for (bool installed : {handlers.crtPurecallHandler, handlers.crtInvalidParameterHandler})
    text += installed ? '1' : '0';
  text += '\n';
  if (gComposeReport) {
    std::string report;
    ComposeBugReport(false, &e.object, e.address, e.threadId, e.stackPointer, e.framePointer, false,
                     e.thrownObject, report);
    text += report;
  }
  // If the file cannot be opened nothing is written, and the parent sees empty output.
  if (FILE* f = std::fopen(gChildFile, "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

int RunChildMode(const std::string& mode, const char* file) {
  gChildFile = file;
  // The thread facilities are set up before the run-time hooks are installed with WriteChildReport
  // as the callback that receives the fault.
  MainThreadId = GetCurrentThreadId();
  InstallThreadList();
  InstallRuntimeHooks(WriteChildReport);
  if (mode == "terminate" || mode == "terminate-report") {
    gComposeReport = mode == "terminate-report";
    // Held for the whole call so the library and its patches stay in place while its terminate
    // routine runs.
    const FixtureLibrary library;
    // Exit code 4 tells the parent the foreign hooks could not be installed.
    if (!InstallForeignRtlHooks(library.Rtl(), true)) return 4;
    // The fixture's terminate routine was redirected to the hook, so this call should not come
    // back.
    reinterpret_cast<void(__cdecl*)()>(library["FixtureTerminate"])();
  } else if (mode == "pure-virtual") {
    // Construction runs the base constructor's pure-virtual call.
    const PureDerived object;
  } else if (mode == "invalid-parameter") {
    // Called directly with the strings the parent expects in the message.
    InvalidParameterHook(L"count > 0", L"fread", L"stdio.c", 12, 0);
  }
  return 5;  // not ended by the hook
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  // Exactly "--child MODE FILE" runs one child mode; any other command line runs the tests.
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return qel::RunChildMode(argv[2], argv[3]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
