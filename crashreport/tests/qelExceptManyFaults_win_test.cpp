// Several threads of a shipped program fault at the same moment (threads made
// from outside: writes to address 0, divisions by zero, jumps into a page
// without execute rights). Each fault gets its own box in turn, whatever the
// user chose in an earlier one: the test reads every box's report, clicks as
// a user would, and sees the program end as first chosen only after the last
// box. Prints how long after the faults each box came and the program ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "RunningProgram.h"
#include "ShippedProgramFaults.h"
#include "qelStrings.h"
#include "qelWinHandles.h"

namespace {

using qel::TOwnedHandle;
using qel::test::Child;
using qel::test::FaultMessage;
using qel::test::THistory;
using qel::test::TProgram;
using qel::test::TProgramSymbols;
using qel::test::TRunningProgram;

// A thread of the program, made suspended, that faults once it runs.
struct TFaultingThread {
  TOwnedHandle Thread;
  std::string Heading;  // of its block in a report
  std::string ClassName, Message;
  uintptr_t FaultAt = 0;  // the faulting instruction
};

enum class TFaultKind { WriteToZero, DivideByZero, RunDataPage };

// Each thread gets code (or a page) of its own, so that every fault has its
// own address.
TFaultingThread MakeFaultingThread(const TRunningProgram& run, TFaultKind kind) {
  TFaultingThread t;
  uintptr_t start = 0;
  switch (kind) {
    case TFaultKind::WriteToZero: {
      const uint8_t code[] = {0x31, 0xC0,                          // xor eax, eax
                              0xC7, 0x00, 0x01, 0x00, 0x00, 0x00,  // mov dword [eax], 1
                              0xC2, 0x04, 0x00};                   // ret 4
      start = run.Code(code, sizeof code);
      t.ClassName = "EAccessViolation";
      t.FaultAt = start + 2;
      t.Message = FaultMessage(t.FaultAt, "Write", 0);
      break;
    }
    case TFaultKind::DivideByZero: {
      const uint8_t code[] = {0x31, 0xC9,                    // xor ecx, ecx
                              0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 1
                              0x31, 0xD2,                    // xor edx, edx
                              0xF7, 0xF1,                    // div ecx
                              0xC2, 0x04, 0x00};             // ret 4
      start = run.Code(code, sizeof code);
      t.ClassName = "EDivByZero";
      t.Message = "Division by zero.";
      t.FaultAt = start + 9;
      break;
    }
    case TFaultKind::RunDataPage:
      start = run.DataPage();
      t.ClassName = "EAccessViolation";
      t.Message = FaultMessage(start, "Execution", start);
      t.FaultAt = start;
      break;
  }
  if (start == 0) return t;
  DWORD tid = 0;
  t.Thread.reset(CreateRemoteThread(run.Info.hProcess, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                                    nullptr, CREATE_SUSPENDED, &tid));
  t.Heading = "thread " + qel::HexStrPadded(tid, 1, '0') + ":";
  return t;
}

// The program's next box, once the one before it is gone; nullptr when none
// comes within 3 minutes.
HWND NextBox(const TRunningProgram& run, HWND previous) {
  for (int i = 0; i < 1200 && previous != nullptr && IsWindow(previous); ++i) Sleep(50);
  if (previous != nullptr && IsWindow(previous)) return nullptr;
  return qel::test::WaitForTopWindow(run.Info.dwProcessId, "qelExceptWndClass", "", 1800);
}

// The heading of the first thread block: the thread whose fault the report is about.
std::string FirstBlockHeading(const std::string& report) {
  const size_t first = report.find("\r\n\r\n");
  if (first == std::string::npos) return {};
  return report.substr(first + 4, report.find("\r\n", first + 4) - first - 4);
}

struct TCase {
  const TProgram& Program;
  int Faults;
  const char* FirstButton;  // clicked in the first box
  const char* LaterButton;  // in every later one
  DWORD ExitCode;           // 1 closed, 2 restarted
  int LateFaults = 0;       // made once the first box is clicked
};

// The requests in the program's queue, the shown box's own included, once
// there are n of them (waited for up to a minute); -1 when unreadable.
int QueuedRequests(const TRunningProgram& run, const TProgramSymbols& symbols, int n) {
  int pending = -1;
  for (int i = 0; i < 600; ++i) {
    if (!qel::test::ReadVariable(run.Info.hProcess, run.Info.dwProcessId, symbols,
                                 "qel::(anonymous namespace)::gPending", &pending, sizeof pending))
      return -1;
    if (pending >= n) break;
    Sleep(100);
  }
  return pending;
}

void RunCase(const TCase& c) {
  const TProgram& p = c.Program;
  const TProgramSymbols symbols(p.Symbols);
  ASSERT_TRUE(symbols.Read()) << p.Symbols;
  const TRunningProgram run(p.Exe);
  ASSERT_NE(run.Window, nullptr);
  const qel::test::TMainWindowLook look(run.Window);
  const qel::test::TSuccessorCleanup cleanup(run.Info.dwProcessId, look);

  const TFaultKind kinds[] = {TFaultKind::WriteToZero, TFaultKind::DivideByZero, TFaultKind::RunDataPage};
  std::vector<TFaultingThread> threads;
  for (int i = 0; i < c.Faults; ++i) {
    threads.push_back(MakeFaultingThread(run, kinds[i % 3]));
    ASSERT_TRUE(threads.back().Thread) << "thread " << i;
  }
  const DWORD start = GetTickCount();
  for (const TFaultingThread& t : threads) ResumeThread(t.Thread.get());

  const int boxes = c.Faults + c.LateFaults;
  std::set<std::string> reported;
  std::string times;
  THistory history{};
  HWND box = nullptr;
  DWORD clicked = start;
  for (int k = 0; k < boxes; ++k) {
    SCOPED_TRACE("box " + std::to_string(k + 1));
    box = NextBox(run, box);
    ASSERT_NE(box, nullptr) << "only " << k << " boxes of " << boxes;
    const DWORD seen = GetTickCount();
    times += " box " + std::to_string(k + 1) + " " + std::to_string(seen - start) + " ms (" +
             std::to_string(seen - clicked) + " after the click),";
    // Still the same program: whatever was clicked before ends it only after the last box.
    EXPECT_EQ(WaitForSingleObject(run.Info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(qel::test::OtherInstanceWindow(run.Info.dwProcessId, look), nullptr);

    const std::string report = qel::test::ReadBoxReport(
        box, p, std::string(c.ExitCode == 2 ? "restart" : "close") + std::to_string(boxes) + "_" + std::to_string(k + 1));
    ASSERT_FALSE(report.empty());
    const std::string heading = FirstBlockHeading(report);
    EXPECT_TRUE(reported.insert(heading).second) << "a second box about " << heading;
    const TFaultingThread* fault = nullptr;
    for (size_t i = 0; i < threads.size(); ++i)
      if (threads[i].Heading == heading) {
        fault = &threads[i];
        // The queue's order: the late faults come last.
        EXPECT_EQ(static_cast<int>(i) >= c.Faults, k >= c.Faults) << heading;
      }
    ASSERT_NE(fault, nullptr) << "a box about none of the faults: " << heading;
    qel::test::ExpectReport(report, p, fault->ClassName, fault->Message, fault->Heading);
    // The faulting thread's first frame is the faulting instruction.
    char at[16];
    std::snprintf(at, sizeof at, "\r\n%08x ", static_cast<unsigned>(fault->FaultAt));
    EXPECT_EQ(qel::test::Section(report, heading).find(at), heading.size()) << report.substr(0, 600);
    // None of these can go on.
    HWND cont = Child(box, "Button", "continue application");
    EXPECT_TRUE(cont == nullptr || !IsWindowEnabled(cont));

    if (k == boxes - 1) {
      ASSERT_TRUE(qel::test::ReadHistory(run.Info.hProcess, run.Info.dwProcessId, symbols, history));
    }
    // Every fault is queued before the user chooses (a thread slow to reach
    // its fault under load would come after the end); the late ones before
    // the last of the others is clicked.
    if (k == 0) {
      ASSERT_EQ(QueuedRequests(run, symbols, c.Faults), c.Faults);
    }
    if (c.LateFaults > 0 && k == c.Faults - 1) {
      ASSERT_EQ(QueuedRequests(run, symbols, 1 + c.LateFaults), 1 + c.LateFaults);
    }
    HWND button = Child(box, "Button", k == 0 ? c.FirstButton : c.LaterButton);
    ASSERT_NE(button, nullptr);
    clicked = GetTickCount();
    PostMessageA(button, BM_CLICK, 0, 0);
    if (k == 0) {
      for (int i = 0; i < c.LateFaults; ++i) {
        threads.push_back(MakeFaultingThread(run, kinds[(c.Faults + i) % 3]));
        ASSERT_TRUE(threads.back().Thread) << "late thread " << i;
        ResumeThread(threads.back().Thread.get());
      }
    }
  }
  const DWORD code = run.ExitCodeWithin(120000);
  const DWORD end = GetTickCount();
  EXPECT_EQ(code, c.ExitCode);
  std::printf("%s, %d faults at once and %d after the first click, \"%s\" first, \"%s\" later:%s end %u ms (%u after "
              "the last click)\n",
              p.Name, c.Faults, c.LateFaults, c.FirstButton, c.LaterButton, times.c_str(),
              static_cast<unsigned>(end - start), static_cast<unsigned>(end - clicked));
  std::fflush(stdout);

  // Every fault in the history, nothing older.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(history[static_cast<size_t>(i)] != 0, i < boxes) << i;
  if (c.ExitCode == 2) qel::test::ExpectSuccessor(run.Info.dwProcessId, look, symbols, history);
}

constexpr const char* kClose = "close application";
constexpr const char* kRestart = "restart application";

// "close application" in every box: eight boxes, then the program ends (exit code 1).
TEST(ManyFaultsAtOnce, EightFaultsInTarvikEachGetTheirBoxBeforeTheClose) {
  RunCase({qel::test::kTarvik, 8, kClose, kClose, 1});
}

// "restart application" in the first box stands against the later boxes'
// "close application": the new program comes up after the eighth box,
// handed the eight exceptions.
TEST(ManyFaultsAtOnce, ARestartChosenFirstComesAfterTheEighthBox) {
  RunCase({qel::test::kTarvik, 8, kRestart, kClose, 2});
}

// Two at once in Lunsel, each way round: the first choice stands.
TEST(ManyFaultsAtOnce, TwoFaultsInLunselEndAsTheFirstBoxChose) {
  {
    SCOPED_TRACE("close first");
    RunCase({qel::test::kLunsel, 2, kClose, kRestart, 1});
  }
  {
    SCOPED_TRACE("restart first");
    RunCase({qel::test::kLunsel, 2, kRestart, kClose, 2});
  }
}

// A fault made after the close was chosen, while the queue still runs, is
// queued behind it and gets its box before the end.
TEST(ManyFaultsAtOnce, AFaultAfterTheCloseWasChosenStillGetsItsBox) {
  RunCase({qel::test::kLunsel, 2, kClose, kClose, 1, 1});
}

}  // namespace
