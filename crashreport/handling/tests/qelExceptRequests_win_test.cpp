// Exception requests with the real exception thread, pipe, report and
// screenshot; the exception box is a recording stand-in. The test's main
// thread is the program's main thread. Outcomes that end the process (close,
// restart) are seen in child programs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildRun.h"
#include "qelExceptFreeze.h"
#include "qelExceptHistory.h"
#include "qelExceptPause.h"
#include "qelExceptProcess.h"
#include "qelExceptRequests.h"
#include "qelExceptSettings.h"
#include "qelExceptThreads.h"
#include "qelRequestsTestSupport.h"
#include "../../../framework/SysUtils.h"

using namespace qel;
using namespace qeltest;

namespace {

// The box takes at least 300 ms. doneAtReturn is read right after ReportException returns, so it
// is true only if the worker was held until the box finished.
TEST_F(Requests, AWorkerIsHeldUntilItsReportIsDone) {
  std::atomic<bool> boxDone{false};
  gBoxAction = [&] {
    Sleep(300);
    boxDone = true;
  };
  bool doneAtReturn = false;
  DWORD worker = 0;
  ASSERT_TRUE(RunOnThread(
      [&] {
        ReportException(false, &kConvertError, 0x401000, true, 0, 0, nullptr);
        doneAtReturn = boxDone;
      },
      120000, &worker));
  EXPECT_TRUE(doneAtReturn);
  const auto calls = BoxCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ThreadId, ExceptionThreadId());  // the box runs on the exception thread
  EXPECT_EQ(calls[0].ClassName, "EConvertError");
  EXPECT_TRUE(calls[0].CanContinue);
  EXPECT_NE(calls[0].Report.find("exception class   : EConvertError"), std::string::npos) << calls[0].Report;
  // One report fills exactly one history slot, so the second slot stays zero.
  EXPECT_NE(ExceptionTimeHistory()[0], 0u);
  EXPECT_EQ(ExceptionTimeHistory()[1], 0u);
}

TEST_F(Requests, AWaitingWorkerStillAnswersMessagesSentToItsWindows) {
  HWND workerWindow = nullptr;
  LRESULT answer = 0;
  gBoxAction = [&] {
    DWORD_PTR result = 0;
    // The worker owns the window and is blocked in ReportException. The answer becomes 1 only if
    // that wait handles sent messages, and the 20 s timeout keeps the test from hanging.
    if (SendMessageTimeoutA(workerWindow, TCountingWindow::kSent, 0, 0, SMTO_NORMAL, 20000, &result))
      answer = static_cast<LRESULT>(result);
  };
  TCountingWindow::Sent = 0;
  ASSERT_TRUE(RunOnThread(
      [&] {
        TCountingWindow window;
        workerWindow = window.Handle();
        ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);
      },
      120000));
  EXPECT_EQ(answer, 1);
}

// The exception being handled is worked out on the reporting thread: the
// exception thread cannot see it.
__attribute__((noinline)) void ThrowConvertError() { throw zf::EConvertError("'x' is not a valid integer value"); }

TEST_F(Requests, TheExceptionBeingHandledIsTakenOnTheReportingThread) {
  ASSERT_TRUE(RunOnThread(
      [] {
        try {
          ThrowConvertError();
        } catch (...) {
          // No object is passed; the class and message come from the exception being handled,
          // taken on this thread. The expected message line ends with a period that the thrown
          // text lacks.
          ReportException(false, nullptr, 0, true, 0, 0, nullptr, ThrownObjectOf(std::current_exception()));
        }
      },
      120000));
  const auto calls = BoxCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ClassName, "EConvertError");
  EXPECT_NE(calls[0].Report.find("exception message : 'x' is not a valid integer value."), std::string::npos)
      << calls[0].Report;
}

TEST_F(Requests, TheFpuIsResetAfterAReportWhenAsked) {
  const uint16_t changed = 0x037F;
  uint16_t after = 0;
  ResetFpuOnException = true;
  // Loads a control word other than the default before the report. The report must restore
  // DefaultFpuControlWord because ResetFpuOnException is set, and the flag is cleared afterwards
  // so later tests are unaffected.
  asm volatile("fldcw %0" : : "m"(changed));
  ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);
  asm volatile("fnstcw %0" : "=m"(after));
  ResetFpuOnException = false;
  EXPECT_EQ(after, DefaultFpuControlWord);
  EXPECT_EQ(BoxCalls().size(), 1u);
}

TEST_F(Requests, TheMainThreadKeepsDispatchingWhileItsReportIsMade) {
  TCountingWindow window;
  TCountingWindow::Sent = TCountingWindow::Posted = 0;
  LRESULT sentAnswer = 0;
  int postedSeen = 0;
  gBoxAction = [&] {
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(window.Handle(), TCountingWindow::kSent, 0, 0, SMTO_NORMAL, 20000, &answer))
      sentAnswer = static_cast<LRESULT>(answer);
    PostMessageA(window.Handle(), TCountingWindow::kPosted, 0, 0);
    // Polls up to 400 times at 50 ms, which is 20 s, for the main thread to dispatch the posted
    // message while it waits.
    for (int i = 0; i < 400 && TCountingWindow::Posted == 0; ++i) Sleep(50);
    postedSeen = TCountingWindow::Posted;
  };
  TRuntimeException e;
  e.object = kConvertError;
  e.canContinue = true;
  ReportRuntimeException(e);
  ASSERT_EQ(BoxCalls().size(), 1u);
  EXPECT_EQ(sentAnswer, 1);
  EXPECT_EQ(postedSeen, 1);  // dispatched by the waiting main thread
}

TEST_F(Requests, AQuitWhileTheMainThreadWaitsIsKeptAndTheWaitGoesOn) {
  const DWORD main = GetCurrentThreadId();
  std::atomic<bool> boxDone{false};
  gBoxAction = [&] {
    // The WM_QUIT reaches the main thread while it waits. The wait must go on until the box ends,
    // and the quit with wParam 42 must still be in the queue afterwards.
    PostThreadMessageA(main, WM_QUIT, 42, 0);
    Sleep(500);
    boxDone = true;
  };
  ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);
  EXPECT_TRUE(boxDone);  // the request pointed into this thread's stack until the end
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 42u);
}

TEST_F(Requests, AFailureOnTheExceptionThreadIsNotReported) {
  std::atomic<int> nested{0};
  gBoxAction = [&] {
    ++nested;
    // This runs on the exception thread, so the nested report is dropped: the box runs once and
    // the history gets no second entry.
    ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);  // would wait for itself
  };
  ReportFromWorker();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(BoxCalls().size(), 1u);
  EXPECT_EQ(ExceptionTimeHistory()[1], 0u);
}

TEST_F(Requests, AContinuableAbortIsNotReported) {
  const TExceptionObject abort{{"EAbort", "Exception"}, "Operation aborted"};
  // The class chain is listed, so a class derived from EAbort counts as an abort too. Continuable
  // aborts, whether from a worker or the main thread, give no box and no history.
  const TExceptionObject derived{{"EMyAbort", "EAbort", "Exception"}, ""};
  ReportFromWorker(&abort);
  ReportFromWorker(&derived);
  ReportException(false, &abort, 0, true, 0, 0, nullptr);
  EXPECT_TRUE(BoxCalls().empty());
  EXPECT_EQ(ExceptionTimeHistory()[0], 0u);
}

TEST_F(Requests, IgnoredClassesGetTheBoxWithoutReportOrScreenshot) {
  IgnoredExceptionClasses = " eFoo ,  econverterror ,x";
  // 100000 alone would capture a screenshot (mode 0). The ignored class still gets empty strings,
  // while "EConvert" matches no whole item and gets a report line ending in CRLF and a PNG.
  ScreenShotSetting = 100000;
  const TExceptionObject nearMiss{{"EConvert", "Exception"}, "near miss"};
  ReportFromWorker(&kConvertError);
  ReportFromWorker(&nearMiss);
  const auto calls = BoxCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Report, "");
  EXPECT_EQ(calls[0].Screenshot, "");
  EXPECT_NE(calls[1].Report.find("exception class   : EConvert\r\n"), std::string::npos);
  EXPECT_EQ(calls[1].Screenshot.substr(0, 4), "\x89PNG");
}

// The bit depth in the PNG header: 8 for the colour palette, 4 for grey.
int PngBitDepth(const std::string& png) { return png.size() > 24 ? static_cast<uint8_t>(png[24]) : -1; }

TEST_F(Requests, TheScreenshotSettingPicksTheMode) {
  struct Case {
    uint32_t setting;
    int bitDepth;  // -1: no screenshot
  };
  // This matches the mapping ScreenShotMode is tested for: 100000 gives an 8-bit image, 4 a 4-bit
  // one, and 0 no screenshot.
  const Case cases[] = {{100000, 8}, {4, 4}, {0, -1}};
  for (const Case& c : cases) {
    ScreenShotSetting = c.setting;
    ReportFromWorker();
  }
  const auto calls = BoxCalls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Byte 24 follows the 8-byte signature and the IHDR length, type, width and height (4 bytes
    // each), so it is the bit depth.
    EXPECT_EQ(PngBitDepth(calls[i].Screenshot), cases[i].bitDepth) << cases[i].setting;
    EXPECT_EQ(calls[i].Screenshot.empty(), cases[i].bitDepth < 0);
  }
}

TEST_F(Requests, AFreezeNeverPausesButEntersTheHistory) {
  // Static, so the capture-less lambda given as EnumProcessThreads can count calls. The frozen
  // report must enumerate no threads, and the ordinary one must enumerate once.
  static std::atomic<int> enumerations{0};
  TPauseLinks links;
  links.EnumProcessThreads = [] {
    ++enumerations;
    return std::vector<uint32_t>{};
  };
  SetPauseLinks(links);
  PauseRunningThreads = true;
  enumerations = 0;
  ASSERT_TRUE(RunOnThread([] { ReportException(true, nullptr, 0, true, 0, 0, nullptr); }, 120000));
  EXPECT_EQ(enumerations, 0);
  EXPECT_NE(ExceptionTimeHistory()[0], 0u);
  ReportFromWorker();
  EXPECT_EQ(enumerations, 1);  // an ordinary report pauses
  EXPECT_NE(ExceptionTimeHistory()[1], 0u);
  // Puts the default pause links back before the remaining checks, so later tests do not use the
  // counting enumerator.
  SetPauseLinks(TPauseLinks{});
  const auto calls = BoxCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].Frozen);
  EXPECT_NE(calls[0].Report.find("The application seems to be frozen."), std::string::npos) << calls[0].Report;
}

TEST_F(Requests, HtmlModeHandsTheReportOverInsteadOfTheBox) {
  HtmlMode = true;
  std::string page;
  // In HTML mode the report arrives through the third argument and no box is shown.
  ReportFromWorker(&kConvertError, true, &page);
  EXPECT_TRUE(BoxCalls().empty());
  EXPECT_NE(page.find("exception class   : EConvertError"), std::string::npos) << page;
}

TEST_F(Requests, AutoSaveWritesTheReport) {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  // The process id in the name keeps parallel runs apart, and the file is deleted before and after
  // so only this report is read.
  const std::string file = std::string(temp) + "qelrequests_autosave_" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(file.c_str());
  AutoSaveBugReport = true;
  BugReportFile.Assign(file);
  ReportFromWorker();
  AutoSaveBugReport = false;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  DeleteFileA(file.c_str());
  ASSERT_EQ(BoxCalls().size(), 1u);
  EXPECT_NE(text.str().find(BoxCalls()[0].Report), std::string::npos);
  EXPECT_FALSE(BoxCalls()[0].Report.empty());
}

TEST_F(Requests, ARequestThatCannotBeWrittenIsDropped) {
  // Once stopped, the thread id reads 0xFFFFFFFF, and reports from both a worker and the main
  // thread are dropped: no box, no history.
  StopExceptionThread();
  EXPECT_EQ(ExceptionThreadId(), 0xFFFFFFFFu);
  ReportFromWorker();
  ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);
  EXPECT_TRUE(BoxCalls().empty());
  EXPECT_EQ(ExceptionTimeHistory()[0], 0u);
}

TEST_F(Requests, WithTheLoaderLockTheReportIsMadeOnTheReportingThread) {
  // Takes the loader lock's critical section from the PEB. If HoldsLoaderLock does not see it, no
  // report is made, boxThread stays 0 and the check fails.
  auto* lock = static_cast<CRITICAL_SECTION*>(PebCriticalSection(kPebLoaderLockOffset));
  ASSERT_NE(lock, nullptr);
  DWORD boxThread = 0;
  DWORD reporter = 0;
  ASSERT_TRUE(RunOnThread(
      [&] {
        EnterCriticalSection(lock);
        if (HoldsLoaderLock()) ReportException(false, &kConvertError, 0, true, 0, 0, nullptr);
        LeaveCriticalSection(lock);
        const auto calls = BoxCalls();
        if (!calls.empty()) boxThread = calls[0].ThreadId;
      },
      120000, &reporter));
  EXPECT_EQ(boxThread, reporter);
}

TEST_F(Requests, TheExceptionThreadIsListedAsTheReportersOwn) {
  void* creation = nullptr;
  std::string title;
  uint32_t creator = 0;
  // The exception thread gets an empty title and highest priority.
  ThreadTitle(ExceptionThreadId(), false, creation, title, creator);
  EXPECT_EQ(title, "");  // kept out of reports
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, ExceptionThreadId());
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);
  CloseHandle(thread);
}

TEST(RequestsFpu, ResetFpuLoadsTheDefaultControlWord) {
  const uint16_t changed = 0x037F;
  uint16_t after = 0;
  asm volatile("fldcw %0" : : "m"(changed));
  ResetFpu();
  asm volatile("fnstcw %0" : "=m"(after));
  EXPECT_EQ(after, DefaultFpuControlWord);
}

// --- outcomes that end the process, in child programs -------------------------

struct TChildRun {
  // Stays 0xFFFFFFFF when the child could not be started.
  DWORD ExitCode = 0xFFFFFFFF;
  std::string Notes;
  std::string SavedReport;
};

std::string ReadFileText(const std::string& name) {
  // A missing file reads as an empty string, which is what an outcome with no notes expects.
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using test::ProgramBeside;

// The child gets its mode, the note file and the mode's numbers. waitForNote:
// a note the run must leave (a successor's, after the child ended).
TChildRun RunChild(const std::string& mode, const std::string& numbers = "", const char* waitForNote = nullptr) {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  // The counter gives each run its own note file. Old files are deleted first because the child
  // appends to them.
  static int serial = 0;
  const std::string notes =
      std::string(temp) + "qelrequests_child_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial);
  DeleteFileA(notes.c_str());
  DeleteFileA((notes + ".report").c_str());
  // The command line has the quoted program path, the mode, the quoted note path and then the
  // mode's numbers, as the child reads them in argv order.
  test::ChildProcess child("\"" + ProgramBeside("qelexceptrequests_child.exe") + "\" " + mode + " \"" + notes +
                           "\" " + numbers);
  TChildRun run;
  if (!child.Started()) return run;
  if (!child.Wait(120000)) {
    ADD_FAILURE() << "child did not end: " << child.Command();
    // The child is ended with code 99 so the wrong exit code also shows in the checks.
    child.Terminate(99);
    child.Wait(INFINITE);
  }
  run.ExitCode = child.ExitCode();
  // A restarted successor writes its note after the child has ended, so the file is polled up to
  // 1200 times at 100 ms, which is 120 s.
  for (int i = 0; waitForNote != nullptr && i < 1200; ++i) {
    if (ReadFileText(notes).find(waitForNote) != std::string::npos) break;
    Sleep(100);
  }
  run.Notes = ReadFileText(notes);
  run.SavedReport = ReadFileText(notes + ".report");
  DeleteFileA(notes.c_str());
  DeleteFileA((notes + ".report").c_str());
  return run;
}

TEST(RequestOutcomes, AnAbortThatCannotContinueClosesWithoutAReport) {
  const TChildRun run = RunChild("abort-fatal");
  // The child's exit codes are 1 for closed, 2 for restarted and 0 for going on. The abort closes
  // before any box, so there are no notes.
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_EQ(run.Notes, "");
}

TEST(RequestOutcomes, AutoCloseEndsEvenAContinuableRequestAfterItsReport) {
  const TChildRun run = RunChild("autoclose");
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_EQ(run.Notes, "");  // no box
  EXPECT_NE(run.SavedReport.find("exception class   : EConvertError"), std::string::npos) << run.SavedReport;
}

TEST(RequestOutcomes, AFatalRequestClosesAfterTheBox) {
  const TChildRun run = RunChild("fatal-box");
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_EQ(run.Notes, "box\n");
}

TEST(RequestOutcomes, TheTenthExceptionWithinTheRestartSpanRestarts) {
  // "10 25" means nine earlier exceptions spread over 25 s plus this one, so ten within the
  // child's 30 s restart setting, which restarts. "9 25" has one fewer, and "10 31" spreads them
  // too widely, so both go on.
  const TChildRun restarted = RunChild("restart", "10 25", "successor");
  EXPECT_EQ(restarted.ExitCode, 2u);
  EXPECT_EQ(restarted.Notes, "successor 10\n");  // the successor got the whole history
  struct Case {
    const char* args;
    const char* name;
  };
  const Case goOn[] = {{"9 25", "nine within 30 s"}, {"10 31", "ten over 31 s"}};
  for (const Case& c : goOn) {
    const TChildRun run = RunChild("restart", c.args);
    EXPECT_EQ(run.ExitCode, 0u) << c.name;
    EXPECT_EQ(run.Notes, "") << c.name;
  }
}

// --- real faults and throws, through the run-time hooks ------------------------

struct TBoxNote {
  unsigned Serial = 0;
  std::string ClassName;
  bool Here = false;  // the box ran on the reporting thread
  unsigned Ms = 0;
  bool ReportNamesClass = false;
};

// Words are skipped until "box", and then the five fields of one box are read. Other notes, such
// as "same address", are passed over.
std::vector<TBoxNote> BoxNotes(const std::string& notes) {
  std::vector<TBoxNote> boxes;
  std::istringstream in(notes);
  std::string word;
  while (in >> word)
    if (word == "box") {
      TBoxNote b;
      std::string where;
      int names = 0;
      in >> b.Serial >> b.ClassName >> where >> b.Ms >> names;
      b.Here = where == "here";
      b.ReportNamesClass = names == 1;
      boxes.push_back(b);
    }
  return boxes;
}

TEST(RequestOutcomes, EightThreadsFaultingAtOnceGetEightReportsInThePipesOrder) {
  const TChildRun run = RunChild("eight-at-once");
  EXPECT_EQ(run.ExitCode, 1u) << run.Notes;  // closed after the last report, not before
  const std::vector<TBoxNote> boxes = BoxNotes(run.Notes);
  ASSERT_EQ(boxes.size(), 8u) << run.Notes;
  std::map<std::string, int> classes;
  for (size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].Serial, i + 1) << run.Notes;
    // In the child's note, "there" means the box ran on the exception thread, so every one of the
    // eight boxes must have run there.
    EXPECT_FALSE(boxes[i].Here);
    EXPECT_TRUE(boxes[i].ReportNamesClass) << boxes[i].ClassName;
    ++classes[boxes[i].ClassName];
  }
  // Kinds 0 and 3 are read and write faults, two threads each, which makes four access violations.
  // Division by zero and the uncaught throw account for two each.
  const std::map<std::string, int> expected{{"EAccessViolation", 4}, {"EDivByZero", 2}, {"EConvertError", 2}};
  EXPECT_EQ(classes, expected) << run.Notes;
  std::printf("eight threads at once: the eighth report after %u ms\n", boxes.back().Ms);
  // Reports the time to the eighth box, counted from the moment the threads were let go, in the
  // test output.
  RecordProperty("EighthReportMs", static_cast<int>(boxes.back().Ms));
}

TEST(RequestOutcomes, AFaultWhileHoldingTheHeapLockIsReported) {
  const TChildRun run = RunChild("heap-locked");
  EXPECT_EQ(run.ExitCode, 1u) << run.Notes;
  const std::vector<TBoxNote> boxes = BoxNotes(run.Notes);
  ASSERT_EQ(boxes.size(), 1u) << run.Notes;
  EXPECT_EQ(boxes[0].ClassName, "EAccessViolation");
  // The box ran off the exception thread, and the saved report must name the faulting worker
  // function.
  EXPECT_TRUE(boxes[0].Here);  // no other thread could allocate meanwhile
  EXPECT_TRUE(boxes[0].ReportNamesClass);
  EXPECT_NE(run.SavedReport.find("FaultHoldingHeap"), std::string::npos) << run.SavedReport;
}

TEST(RequestOutcomes, AnUncaughtThrowAtACaughtOnesAddressShowsItsOwnThrowSite) {
  const TChildRun run = RunChild("same-address");
  EXPECT_EQ(run.ExitCode, 1u) << run.Notes;
  EXPECT_NE(run.Notes.find("same address"), std::string::npos) << run.Notes;
  ASSERT_EQ(BoxNotes(run.Notes).size(), 1u) << run.Notes;
  // The caught and the uncaught object share an address, yet the one report must show the second
  // throw's site and not the first's.
  EXPECT_NE(run.SavedReport.find("ThrowSecond"), std::string::npos) << run.SavedReport;
  EXPECT_EQ(run.SavedReport.find("ThrowFirst"), std::string::npos) << run.SavedReport;
}

}  // namespace
