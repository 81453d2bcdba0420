// The patch table and its relocation (under Windows: the linked table
// against the routines' own addresses).
#include <gtest/gtest.h>

#include <cstring>

#include "qelExceptSettings.h"

#if defined(_WIN32)
#include <windows.h>

#include "Forms.h"
#include "System.h"
#include "Threads.h"
#include "Units.h"
#include "qelScreenShot.h"
#endif

namespace qel {
namespace {

// The table's shape is fixed: 27 entries, the capture routine last at index 26, and seven foreign
// run-time entries from first to last. Relocation keeps 0 as the mark of an empty entry and adds
// the module base to anything else, so 0x1234 at base 0x400000 becomes 0x401234. Off Windows every
// linked entry must stay empty.
TEST(PatchTable, RelocationKeepsEmptyEntriesEmpty) {
  EXPECT_EQ(kPatchEntryCount, 27u);
  EXPECT_EQ(peCaptureRoutine, 26u);
  EXPECT_EQ(peForeignLast - peForeignFirst, 6u);
  EXPECT_EQ(RelocatePatchEntry(0, 0x400000), 0u);
  EXPECT_EQ(RelocatePatchEntry(0x1234, 0x400000), 0x401234u);
#if !defined(_WIN32)
  for (uint32_t entry : qelPatchTable) EXPECT_EQ(entry, 0u);
#endif
}

#if defined(_WIN32)
// A non-virtual member function's address, as the Itanium ABI stores it in the pointer's first word.
template <class F>
uintptr_t AddressOf(F member) {
  // Two words: the routine's address, then the this-adjustment; the static_assert stops the copy
  // when the pointer has another size.
  uintptr_t words[2];
  static_assert(sizeof member == sizeof words);
  std::memcpy(words, &member, sizeof words);
  return words[0];
}

TEST(PatchTable, FilledEntriesPointAtTheFrameworkRoutines) {
  // The entries hold offsets from this executable's base, so they are relocated against its own
  // handle.
  const auto instance = reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
  auto at = [&](TPatchEntry e) { return RelocatePatchEntry(qelPatchTable[e], instance); };
  // The explicit type picks the overload taking a TObject pointer.
  void (zf::TApplication::*handle)(zf::TObject*) = &zf::TApplication::HandleException;
  EXPECT_EQ(at(peAppHandleException), AddressOf(handle));
  EXPECT_EQ(at(peAppShowException), AddressOf(&zf::TApplication::ShowException));
  EXPECT_EQ(at(peStartUp), AddressOf(&zf::TUnitTable::Initialize));
  EXPECT_EQ(at(peFinalizeUnits), AddressOf(&zf::TUnitTable::Finalize));
  EXPECT_EQ(at(peTopLevelHandler), reinterpret_cast<uintptr_t>(&zf::TopLevelExceptionHandler));
  EXPECT_EQ(at(peCaptureRoutine), reinterpret_cast<uintptr_t>(&CaptureScreenPng));
  EXPECT_EQ(at(peShowException), reinterpret_cast<uintptr_t>(&zf::ShowException));
  EXPECT_EQ(at(peCheckSynchronize), reinterpret_cast<uintptr_t>(&zf::CheckSynchronize));
  EXPECT_EQ(at(peHalt0), reinterpret_cast<uintptr_t>(&zf::Halt0));
  EXPECT_EQ(at(peRuntimeErrorText), reinterpret_cast<uintptr_t>(zf::RuntimeErrorText));
  EXPECT_EQ(at(peDoneExcept), reinterpret_cast<uintptr_t>(&zf::DoneExcept));
  // Exactly the 11 entries checked above are filled; every other entry must be 0.
  size_t filled = 0;
  for (uint32_t entry : qelPatchTable) filled += entry != 0;
  EXPECT_EQ(filled, 11u);
}
#endif

}  // namespace
}  // namespace qel
