// A program's own exception handler with a bug of its own: it writes to
// address 0 while the first of three queued reports is processed (an event
// handler of phase 0 or 1, on the exception thread or moved to the main
// thread; an action handler told "close" or "show bug report" while that
// report's box is up). That costs the first report only: the two other
// faults get their boxes, and "close application" in them ends the program
// with exit code 1 after the last one. The child mode plays that program;
// the test reads the boxes and presses their buttons.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "RunningProgram.h"
#include "System.h"
#include "Threads.h"
#include "Units.h"
#include "qelExcept.h"
#include "qelExceptPause.h"
#include "qelExceptRequests.h"
#include "qelExceptSettings.h"

namespace {

constexpr int kWorkers = 3;
const char* gNoteFile = nullptr;
std::string gMode;
std::atomic<int> gFaults{0};
std::atomic<int> gRequests{0};
HANDLE gGo = nullptr;

void Note(const std::string& line) { qel::test::AppendLine(gNoteFile, line); }

volatile std::uintptr_t gNowhere = 0;

// Faults the first time it is reached.
void FaultOnce(const char* where) {
  if (gFaults.fetch_add(1) != 0) return;
  const uint32_t self = GetCurrentThreadId();
  Note(std::string("handler faults ") + where +
       (self == qel::MainThreadId ? " on the main thread" : self == qel::ExceptionThreadId() ? " on the exception thread" : " elsewhere"));
  *reinterpret_cast<volatile int*>(gNowhere) = 1;
  Note("handler went on past its fault");
}

// Phase 0 of every report, before the handler under test: the three faults
// are queued before any of them is done, so that a close chosen in a box is
// never the last request's (it would end the program at once).
void WaitForTheQueue(qel::THandlerCall& call) {
  if (call.Phase != 0) return;
  const int seen = gRequests.fetch_add(1);
  for (int i = 0; i < 600 && seen + qel::PendingExceptionRequests() < kWorkers; ++i) Sleep(100);
  Note("report " + std::to_string(seen + 1));
}

void FaultingEventHandler(qel::THandlerCall&) { FaultOnce("in an event phase"); }

// The first report is made one that cannot continue before its handler faults.
void MakeTheFirstFatal(qel::THandlerCall& call) {
  if (gRequests.load() == 1) call.CanContinue = false;
}

void FaultingActionHandler(qel::THandlerCall& call) {
  if ((gMode == "close" && call.Action == qel::eaCloseApplication) ||
      (gMode == "show" && call.Action == qel::eaShowBugReport))
    FaultOnce("told an action");
}

uint32_t FaultingWorker(void* index) {
  WaitForSingleObject(gGo, 60000);
  *reinterpret_cast<volatile int*>(gNowhere + 0x10 + reinterpret_cast<uintptr_t>(index)) = 1;
  return 7;
}

const zf::TUnitEntry kUnits[] = {QEL_REPORTER_UNITS};

int PlayFaultingHandler(const char* mode, const char* noteFile) {
  gNoteFile = noteFile;
  gMode = mode;
  qel::ShowExceptBox = true;
  qel::ScreenShotSetting = 0;
  qel::ConsoleOutput = false;
  qel::ListAllThreads = false;
  zf::TUnitTable units(kUnits);
  zf::ProgramUnits = &units;
  units.Initialize();

  qel::AddExceptHandler(qel::hkExceptEvent, WaitForTheQueue, false, 0);
  if (gMode == "fatal") qel::AddExceptHandler(qel::hkExceptEvent, MakeTheFirstFatal, false, 0);
  if (gMode == "phase0" || gMode == "phase1" || gMode == "phase1main" || gMode == "fatal")
    qel::AddExceptHandler(qel::hkExceptEvent, FaultingEventHandler, gMode == "phase1main", gMode == "phase0" ? 0 : 1);
  else
    qel::AddExceptHandler(qel::hkAction, FaultingActionHandler, false, qel::AnyPhase);

  gGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> workers;
  for (uintptr_t i = 0; i < kWorkers; ++i)
    workers.push_back(zf::BeginThread(nullptr, 0, FaultingWorker, reinterpret_cast<void*>(i * 4), 0, nullptr));
  SetEvent(gGo);
  // The main thread serves its messages (handlers moved to it come that
  // way) until every worker has ended or the reporter ends the program.
  const DWORD start = GetTickCount();
  while (WaitForMultipleObjects(kWorkers, workers.data(), TRUE, 0) == WAIT_TIMEOUT && GetTickCount() - start < 600000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  Note("every worker ended");
  zf::Halt0();
}

// A visible exception box of the child other than previous (which is waited
// for to go first); nullptr when none comes within 3 minutes or the child
// has ended.
HWND NextBox(const qel::test::ChildProcess& child, HWND previous) {
  const DWORD processId = child.Pid();
  for (int i = 0; i < 1200 && previous != nullptr && IsWindow(previous); ++i) Sleep(50);
  if (previous != nullptr && IsWindow(previous)) return nullptr;
  for (int i = 0; i < 1800 && !child.Wait(0); ++i) {
    for (HWND w = FindWindowExA(nullptr, nullptr, "qelExceptWndClass", nullptr); w != nullptr;
         w = FindWindowExA(nullptr, w, "qelExceptWndClass", nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == processId && IsWindowVisible(w)) return w;
    }
    Sleep(100);
  }
  return nullptr;
}

// The exception message line of the box's report: it names the address
// written, one for each worker.
std::string ReportedMessage(HWND box) {
  const HWND edit = qel::test::Child(box, "Edit", "");
  const std::string report = edit == nullptr ? std::string() : qel::test::ControlText(edit);
  const size_t at = report.find("exception message : ");
  return at == std::string::npos ? report.substr(0, 400) : report.substr(at, report.find("\r\n", at) - at);
}

void Press(HWND box, const std::string& caption) {
  HWND button = FindWindowExA(box, nullptr, "Button", caption.c_str());
  ASSERT_NE(button, nullptr) << caption;
  // The box takes the button's notification (a click sent from another
  // thread can lose its press).
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

struct TCase {
  const char* Mode;
  // The first report's box comes up and this button makes the handler fault
  // in it; nullptr: the first report faults before its box.
  const char* FirstBoxButton;
  const char* Fault;  // the note of the handler's fault
  // The first report ended the program's run (it could not continue, or
  // its box's "close application" stands): later boxes cannot continue.
  bool FirstEnds = false;
};

void RunCase(const TCase& c) {
  SCOPED_TRACE(c.Mode);
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string notes = std::string(temp) + "faultinghandler_" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(notes.c_str());
  DWORD exitCode = 0;
  std::set<std::string> messages;
  {
    std::string command = "\"";
    command.append(qel::test::ProgramBeside("qelexcept_faultinghandlers_win_test.exe"));
    command.append("\" --faulting-handler ").append(c.Mode).append(" \"").append(notes).append("\"");
    const qel::test::ChildProcess child(command);
    ASSERT_TRUE(child.Started());
    // A case that fails half-way leaves no program behind.
    struct TEnd {
      const qel::test::ChildProcess& Child;
      ~TEnd() {
        if (!Child.Wait(0)) Child.Terminate(99);
      }
    } end{child};
    HWND box = nullptr;
    if (c.FirstBoxButton != nullptr) {
      box = NextBox(child, nullptr);
      ASSERT_NE(box, nullptr) << "no first box";
      messages.insert(ReportedMessage(box));
      Press(box, c.FirstBoxButton);
    }
    for (int k = 0; k < kWorkers - 1; ++k) {
      box = NextBox(child, box);
      ASSERT_NE(box, nullptr) << "box " << k + 1 << " of the other faults is missing; exit code " << std::hex
                              << child.ExitCode() << "; notes:\n" << qel::test::ReadWholeFile(notes);
      const std::string message = ReportedMessage(box);
      EXPECT_NE(message.find("Write of address"), std::string::npos) << message;
      EXPECT_EQ(message.find("of address 00000000"), std::string::npos) << "the handler's own fault: " << message;
      EXPECT_TRUE(messages.insert(message).second) << "a second box about " << message;
      // Once the first report decided the end, each later one can only end
      // it too. Otherwise the second box can still let its thread go on.
      if (k == 0) {
        const HWND cont = FindWindowExA(box, nullptr, "Button", qel::ContinueButtonCaption.Str().c_str());
        ASSERT_NE(cont, nullptr);
        EXPECT_EQ(IsWindowEnabled(cont) != FALSE, !c.FirstEnds);
      }
      Press(box, qel::CloseButtonCaption.Str());
    }
    if (!child.Wait(120000)) child.Terminate(99);
    exitCode = child.ExitCode();
  }
  const std::string noted = qel::test::ReadWholeFile(notes);
  DeleteFileA(notes.c_str());
  EXPECT_EQ(exitCode, 1u) << noted;
  // The handler faulted once, never went on past it, and each fault was reported.
  EXPECT_EQ(noted.find("handler faults"), noted.rfind("handler faults")) << noted;
  EXPECT_NE(noted.find(std::string("handler faults ") + c.Fault + "\n"), std::string::npos) << noted;
  EXPECT_EQ(noted.find("went on"), std::string::npos) << noted;
  EXPECT_NE(noted.find("report 3\n"), std::string::npos) << noted;
  EXPECT_EQ(noted.find("every worker ended"), std::string::npos) << noted;
}

TEST(FaultingHandler, AnEventHandlerOfPhaseOneCostsTheFirstReportOnly) {
  RunCase({"phase1", nullptr, "in an event phase on the exception thread"});
}

TEST(FaultingHandler, AnEventHandlerOfPhaseZeroCostsTheFirstReportOnly) {
  RunCase({"phase0", nullptr, "in an event phase on the exception thread"});
}

// The first report cannot continue: its failure closes the program, but only
// once the two queued reports have had their boxes.
TEST(FaultingHandler, AReportThatCannotContinueClosesAfterTheQueuedBoxes) {
  RunCase({"fatal", nullptr, "in an event phase on the exception thread", true});
}

TEST(FaultingHandler, AHandlerMovedToTheMainThreadCostsTheFirstReportOnly) {
  RunCase({"phase1main", nullptr, "in an event phase on the main thread"});
}

// Told "close" in the first box: that box goes, and the user's close still
// stands (handlers cannot stop it): it comes after the queued boxes.
TEST(FaultingHandler, AnActionHandlerToldCloseCostsTheFirstReportOnly) {
  RunCase({"close", "close application", "told an action on the exception thread", true});
}

// A button of the first box whose handler faults: the box goes.
TEST(FaultingHandler, AHandlerFaultingWhileTheBoxIsUpCostsThatBoxOnly) {
  RunCase({"show", "show bug report", "told an action on the exception thread"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--faulting-handler") return PlayFaultingHandler(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
