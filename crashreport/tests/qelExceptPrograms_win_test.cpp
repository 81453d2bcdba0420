// The reporter in the programs as they are shipped: Tarvik and Lunsel run,
// this program makes a fault in them from outside (a thread of theirs that
// starts in a page without execute rights; their main thread sent into such a
// page), finds the exception box, reads its report through the Win32 API and
// checks what the user reads, then saves, mails, restarts and closes. The mail
// cases run in the test network of scripts/with-mailnet.sh.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "../mail/tests/MailNamespace.h"
#include "RunningProgram.h"
#include "ShippedProgramFaults.h"
#include "qelExceptSettings.h"
#include "qelStrings.h"
#include "qelWinHandles.h"

namespace {

using qel::TOwnedHandle;
using qel::test::BoxReport;
using qel::test::Child;
using qel::test::ExeFolder;
using qel::test::FaultMessage;
using qel::test::kPrograms;
using qel::test::THistory;
using qel::test::TProgram;
using qel::test::TProgramSymbols;
using qel::test::TRunningProgram;
using qel::test::WaitForTopWindow;

void ExpectReport(const std::string& report, const TProgram& p, const std::string& message,
                  const std::string& faultHeading) {
  qel::test::ExpectReport(report, p, "EAccessViolation", message, faultHeading);
}

// "save bug report" with the file dialog's proposal: the file beside the
// program holds the report.
void Save(const TRunningProgram& run, const TProgram& p, HWND box, const std::string& report) {
  const std::string saved = ExeFolder(p.Exe) + "bugreport.txt";
  DeleteFileA(saved.c_str());
  HWND save = Child(box, "Button", "save bug report");
  ASSERT_NE(save, nullptr);
  PostMessageA(save, BM_CLICK, 0, 0);
  const HWND dialog = WaitForTopWindow(run.Info.dwProcessId, "", "save bug report", 1200);
  ASSERT_NE(dialog, nullptr);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  std::string file;
  for (int i = 0; i < 600 && file.find("\r\nhardware:") == std::string::npos; ++i) {
    Sleep(100);
    std::ifstream in(saved, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(file.find(report.substr(0, report.find("\r\n\r\n"))), std::string::npos) << file.substr(0, 400);
}

// "close application": the program ends with exit code 1.
void Close(const TRunningProgram& run, HWND box) {
  HWND close = Child(box, "Button", "close application");
  ASSERT_NE(close, nullptr);
  PostMessageA(close, BM_CLICK, 0, 0);
  EXPECT_EQ(run.ExitCodeWithin(120000), 1u);
}

void SaveAndClose(const TRunningProgram& run, const TProgram& p, HWND box, const std::string& report) {
  Save(run, p, box, report);
  DeleteFileA((ExeFolder(p.Exe) + "bugreport.txt").c_str());
  Close(run, box);
}

// A fault in a thread of the program started at address: its box, its
// report and the heading of the thread's block.
struct TThreadFault {
  HWND Box = nullptr;
  std::string Report;
  std::string Heading;
};

TThreadFault FaultInThread(const TRunningProgram& run, const TProgram& p, uintptr_t start, const char* kind) {
  TThreadFault fault;
  DWORD tid = 0;
  const TOwnedHandle thread = run.StartThread(start, &tid);
  if (!thread) {
    ADD_FAILURE() << "no thread started in " << p.Name;
    return fault;
  }
  fault.Report = BoxReport(run, p, fault.Box, kind);
  fault.Heading = "thread " + qel::HexStrPadded(tid, 1, '0') + ":";
  return fault;
}

// A thread of the program that writes to address 0 (two instructions written
// into it): the report says a write, and disassembles the faulting code.
TEST(ShippedPrograms, ThreadWritingToAddressZero) {
  for (const TProgram& p : kPrograms) {
    SCOPED_TRACE(p.Name);
    const TRunningProgram run(p.Exe);
    ASSERT_NE(run.Window, nullptr);
    const uint8_t code[] = {0x31, 0xC0,                          // xor eax, eax
                            0xC7, 0x00, 0x01, 0x00, 0x00, 0x00,  // mov dword [eax], 1
                            0xC2, 0x04, 0x00};                   // ret 4
    const uintptr_t remote = run.Code(code, sizeof code);
    ASSERT_NE(remote, 0u);
    const TThreadFault fault = FaultInThread(run, p, remote, "write");
    ASSERT_NE(fault.Box, nullptr);
    ASSERT_FALSE(fault.Report.empty());
    ExpectReport(fault.Report, p, FaultMessage(remote + 2, "Write", 0), fault.Heading);
    EXPECT_NE(fault.Report.find("\r\ndisassembling:\r\n"), std::string::npos);
    Close(run, fault.Box);
  }
}

// A thread started in a page without execute rights: the system says 8, an
// execution, not a write.
TEST(ShippedPrograms, ThreadStartedInADataPage) {
  for (const TProgram& p : kPrograms) {
    SCOPED_TRACE(p.Name);
    const TRunningProgram run(p.Exe);
    ASSERT_NE(run.Window, nullptr);
    const uintptr_t page = run.DataPage();
    ASSERT_NE(page, 0u);
    const TThreadFault fault = FaultInThread(run, p, page, "thread");
    ASSERT_NE(fault.Box, nullptr);
    ASSERT_FALSE(fault.Report.empty());
    ExpectReport(fault.Report, p, FaultMessage(page, "Execution", page), fault.Heading);
    SaveAndClose(run, p, fault.Box, fault.Report);
  }
}

TEST(ShippedPrograms, MainThreadSentIntoADataPage) {
  for (const TProgram& p : kPrograms) {
    SCOPED_TRACE(p.Name);
    const TRunningProgram run(p.Exe);
    ASSERT_NE(run.Window, nullptr);
    const uintptr_t page = run.DataPage();
    ASSERT_NE(page, 0u);
    // A thread of the program (a few instructions written into it) makes the
    // page the main window's procedure; the next message to the window then
    // runs into it on the main thread.
    const auto setWindowLong = reinterpret_cast<uintptr_t>(&SetWindowLongA);  // user32 lies at one base in every process
    const auto put32 = [](uint8_t* at, uintptr_t v) { std::memcpy(at, &v, 4); };
    uint8_t code[] = {0x68, 0, 0, 0, 0,        // push page
                      0x6A, 0xFC,              // push GWL_WNDPROC
                      0x68, 0, 0, 0, 0,        // push window
                      0xB8, 0, 0, 0, 0,        // mov eax, SetWindowLongA
                      0xFF, 0xD0,              // call eax
                      0x31, 0xC0,              // xor eax, eax
                      0xC2, 0x04, 0x00};       // ret 4
    put32(code + 1, page);
    put32(code + 8, reinterpret_cast<uintptr_t>(run.Window));
    put32(code + 13, setWindowLong);
    const uintptr_t remote = run.Code(code, sizeof code);
    ASSERT_NE(remote, 0u);
    const TOwnedHandle thread = run.StartThread(remote);
    ASSERT_TRUE(thread);
    ASSERT_EQ(WaitForSingleObject(thread.get(), 120000), WAIT_OBJECT_0);
    PostMessageA(run.Window, WM_NULL, 0, 0);
    HWND box = nullptr;
    const std::string report = BoxReport(run, p, box, "main");
    ASSERT_NE(box, nullptr);
    ASSERT_FALSE(report.empty());
    ExpectReport(report, p, FaultMessage(page, "Execution", page),
                 "main thread (" + qel::HexStrPadded(run.Info.dwThreadId, 1, '0') + ")");
    SaveAndClose(run, p, box, report);
  }
}

// "restart application": the program ends (exit code 2) and a new one of
// the same program comes up, holding the history of the one it replaced, and
// runs on; it closes normally.
TEST(ShippedPrograms, RestartBringsUpANewProgram) {
  for (const TProgram& p : kPrograms) {
    SCOPED_TRACE(p.Name);
    const TProgramSymbols symbols(p.Symbols);
    ASSERT_TRUE(symbols.Read()) << p.Symbols;
    const TRunningProgram run(p.Exe);
    ASSERT_NE(run.Window, nullptr);
    const qel::test::TMainWindowLook look(run.Window);
    const qel::test::TSuccessorCleanup cleanup(run.Info.dwProcessId, look);
    const TThreadFault fault = FaultInThread(run, p, run.DataPage(), "restart");
    ASSERT_NE(fault.Box, nullptr);
    // The exception is in the history before the box comes up; nothing older.
    THistory oldHistory{};
    ASSERT_TRUE(qel::test::ReadHistory(run.Info.hProcess, run.Info.dwProcessId, symbols, oldHistory));
    EXPECT_NE(oldHistory[0], 0u);
    for (size_t i = 1; i < oldHistory.size(); ++i) EXPECT_EQ(oldHistory[i], 0u) << i;

    HWND restart = Child(fault.Box, "Button", "restart application");
    ASSERT_NE(restart, nullptr);
    PostMessageA(restart, BM_CLICK, 0, 0);
    EXPECT_EQ(run.ExitCodeWithin(120000), 2u);
    qel::test::ExpectSuccessor(run.Info.dwProcessId, look, symbols, oldHistory);
  }
}

// A save under a name of about 300 characters: the system's save dialog
// faults on it (under Wine it writes over its own stack). That is the save's
// failure only: the dialog goes, the box stays up and takes input, and a
// second save under the proposed name writes the report.
TEST(ShippedPrograms, ASaveWhoseDialogFaultsLeavesTheBoxForAnotherTry) {
  const TProgram& p = qel::test::kTarvik;
  const TRunningProgram run(p.Exe);
  ASSERT_NE(run.Window, nullptr);
  const TThreadFault fault = FaultInThread(run, p, run.DataPage(), "longname");
  ASSERT_NE(fault.Box, nullptr);
  ASSERT_FALSE(fault.Report.empty());

  HWND save = Child(fault.Box, "Button", "save bug report");
  ASSERT_NE(save, nullptr);
  PostMessageA(save, BM_CLICK, 0, 0);
  const HWND dialog = WaitForTopWindow(run.Info.dwProcessId, "", "save bug report", 1200);
  ASSERT_NE(dialog, nullptr);
  constexpr int kFileNameEdit = 0x480;  // edt1, the dialog's file name
  HWND name = GetDlgItem(dialog, kFileNameEdit);
  if (name == nullptr) name = Child(dialog, "Edit", "");
  ASSERT_NE(name, nullptr);
  const std::string longName = std::string(296, 'x') + ".txt";
  DWORD_PTR set = 0;
  ASSERT_NE(SendMessageTimeoutA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(longName.c_str()), SMTO_ABORTIFHUNG,
                                60000, &set),
            0);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  for (int i = 0; i < 1200 && IsWindow(dialog); ++i) Sleep(50);
  EXPECT_FALSE(IsWindow(dialog)) << "the dialog is still up";
  ASSERT_EQ(WaitForSingleObject(run.Info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the program ended with " << std::hex << run.ExitCodeWithin(0);
  ASSERT_TRUE(IsWindow(fault.Box));
  EXPECT_TRUE(IsWindowVisible(fault.Box));
  EXPECT_TRUE(IsWindowEnabled(fault.Box));

  Save(run, p, fault.Box, fault.Report);
  DeleteFileA((ExeFolder(p.Exe) + "bugreport.txt").c_str());
  Close(run, fault.Box);
}

// --- in the test network only (scripts/with-mailnet.sh) ----------------------------------

// The spool of the network's SMTP servers, seen through Wine's drive Z:.
std::string SpoolFile(int n, const std::string& name) {
  const char* spool = std::getenv("ZIVO_MAIL_SPOOL");
  if (spool == nullptr) return {};
  std::ifstream in(std::string("Z:") + spool + "/" + std::to_string(n) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
void SetVariable(const TRunningProgram& run, const TProgramSymbols& symbols, const std::string& name, const T& value) {
  EXPECT_TRUE(qel::test::WriteVariable(run.Info.hProcess, run.Info.dwProcessId, symbols, name, &value, sizeof value))
      << name;
}

// "mail bug report": the shipped settings hand the mail to the user's mail
// program; here the running program is set, as an installation for a network
// with a mail server would be, to send through the network's SMTP server with
// its account. The message arrives with the report as its text, the saved
// report attached, the settings' subject, and the box says it was sent.
TEST(ShippedProgramsMail, MailReachesTheNetworksServer) {
  ASSERT_NE(std::getenv("ZIVO_MAIL_SPOOL"), nullptr) << "runs inside scripts/with-mailnet.sh only";
  int spooled = 0;
  for (const TProgram& p : kPrograms) {
    SCOPED_TRACE(p.Name);
    const TProgramSymbols symbols(p.Symbols);
    ASSERT_TRUE(symbols.Read()) << p.Symbols;
    const TRunningProgram run(p.Exe);
    ASSERT_NE(run.Window, nullptr);
    SetVariable(run, symbols, "qel::SendViaMapi", false);
    SetVariable(run, symbols, "qel::SendViaMailto", false);
    SetVariable(run, symbols, "qel::SendViaSmtpServer", true);
    SetVariable(run, symbols, "qel::SmtpServer", qel::TShortString<50>(mailns::kServer));
    SetVariable(run, symbols, "qel::SmtpPort", mailns::kPort);
    SetVariable(run, symbols, "qel::SmtpAccount", qel::TShortString<50>(mailns::kAccount));
    SetVariable(run, symbols, "qel::SmtpPassword", qel::TShortString<75>(mailns::kPassword));
    SetVariable(run, symbols, "qel::MailAddresses", qel::TShortString<75>("support@zivo.test"));

    const TThreadFault fault = FaultInThread(run, p, run.DataPage(), "mail");
    ASSERT_NE(fault.Box, nullptr);
    ASSERT_FALSE(fault.Report.empty());
    Save(run, p, fault.Box, fault.Report);
    HWND mail = Child(fault.Box, "Button", "mail bug report");
    ASSERT_NE(mail, nullptr);
    PostMessageA(mail, BM_CLICK, 0, 0);
    const HWND sent = WaitForTopWindow(run.Info.dwProcessId, "#32770", "mail bug report", 1800);
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(Child(sent, "Static", "The mail was sent successfully."), nullptr);
    PostMessageA(sent, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ++spooled;

    const std::string head = fault.Report.substr(0, fault.Report.find("\r\n\r\n"));
    const std::string meta = SpoolFile(spooled, "meta.txt");
    EXPECT_NE(meta.find("server 127.0.0.27:587\nlogin reporter\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\nrcpt support@zivo.test\n"), std::string::npos) << meta;
    EXPECT_EQ(SpoolFile(spooled, "subject.txt"), "bug report");
    EXPECT_NE(SpoolFile(spooled, "body.txt").find(head), std::string::npos);
    EXPECT_NE(SpoolFile(spooled, "attachments/bugreport.txt").find(head), std::string::npos);
    DeleteFileA((ExeFolder(p.Exe) + "bugreport.txt").c_str());
    Close(run, fault.Box);
  }
}

}  // namespace
