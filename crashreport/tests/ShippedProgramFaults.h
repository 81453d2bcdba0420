// Faults made from outside in the shipped programs, and what their boxes
// and reports must say: shared by the tests that drive Tarvik and Lunsel as
// built for users. The including test defines where the programs and their
// symbol listings lie (TARVIK_EXE, LUNSEL_EXE, *_SYMBOLS) and ZIVO_ARTIFACTS.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "RunningProgram.h"
#include "qelStrings.h"
#include "qelWinHandles.h"

namespace qel::test {

struct TProgram {
  const char* Exe;
  const char* Name;     // the file name without ".exe"
  const char* Entry;    // the source file of WinMain
  const char* Symbols;  // the listing of its symbols made when it was built
};

inline const TProgram kTarvik{TARVIK_EXE, "Tarvik", "Tarvik.cpp", TARVIK_SYMBOLS};
inline const TProgram kLunsel{LUNSEL_EXE, "Lunsel", "Lunsel.cpp", LUNSEL_SYMBOLS};
inline const TProgram kPrograms[] = {kTarvik, kLunsel};

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The report's block of one thread: its heading line up to the empty line.
inline std::string Section(const std::string& report, const std::string& heading) {
  const size_t at = report.find("\r\n" + heading);
  if (at == std::string::npos) return {};
  const size_t end = report.find("\r\n\r\n", at + 2);
  return report.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

// Every frame of a thread's block in the program's own code ("00401389 +229
// Tarvik.exe ...") names a routine of the program's symbol table that holds
// the frame's call: none is named past its end. The program lies at its
// preferred base (the modules list says so).
inline void ExpectRoutinesHoldTheirFrames(const std::string& block, const std::string& exe,
                                          const TProgramSymbols& symbols) {
  constexpr uintptr_t kImageBase = 0x400000;
  std::istringstream lines(block);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, offset, module;
    fields >> address >> offset >> module;
    if (module != exe || offset.size() < 2 || offset[0] != '+') continue;
    const uintptr_t at = std::strtoul(address.c_str(), nullptr, 16) - kImageBase;
    const uintptr_t start = at - std::strtoul(offset.c_str() + 1, nullptr, 16);
    // A return address follows its call: the call's last byte is the routine's.
    EXPECT_TRUE(symbols.RoutineHolds(start, at - 1)) << line;
    ++checked;
  }
  EXPECT_GE(checked, 3) << block;
}

// What every report of a fault must say; faultHeading is the heading of the
// thread that faulted, whose block comes first.
inline void ExpectReport(const std::string& report, const TProgram& p, const std::string& className,
                         const std::string& message, const std::string& faultHeading) {
  const std::string exe = std::string(p.Name) + ".exe";
  EXPECT_NE(report.find("executable        : " + exe), std::string::npos) << report;
  EXPECT_NE(report.find("exception class   : " + className + "\r\n"), std::string::npos) << report;
  EXPECT_NE(Lower(report).find("exception message : " + Lower(message) + "\r\n"), std::string::npos) << report;
  const size_t first = report.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(report.compare(first + 4, faultHeading.size(), faultHeading), 0) << report.substr(first, 200);

  // The main thread named down to WinMain with its source line, and the C
  // run-time's main below it under its own name.
  const std::string main = Section(report, "main thread (");
  ASSERT_FALSE(main.empty()) << report;
  const size_t winMain = main.find(" WinMain\r\n");
  ASSERT_NE(winMain, std::string::npos) << main;
  const size_t lineStart = main.rfind("\r\n", winMain) + 2;
  const std::string winMainLine = main.substr(lineStart, winMain - lineStart);
  EXPECT_NE(winMainLine.find(exe + "   " + p.Entry + " "), std::string::npos) << winMainLine;
  const std::string below = main.substr(winMain + 10);
  const size_t crtMain = below.find(" main\r\n");
  ASSERT_NE(crtMain, std::string::npos) << main;
  EXPECT_NE(below.substr(0, crtMain).find("crt0_c.c"), std::string::npos) << main;
  EXPECT_EQ(main.find("(anonymousnamespace)"), std::string::npos) << main;
  EXPECT_EQ(main.find("::"), std::string::npos) << main;
  const TProgramSymbols symbols(p.Symbols);
  ASSERT_TRUE(symbols.Read()) << p.Symbols;
  ExpectRoutinesHoldTheirFrames(main, exe, symbols);

  EXPECT_NE(report.find("\r\nmodules:\r\n00400000 " + exe), std::string::npos);
  EXPECT_NE(report.find("\r\noperating system  : "), std::string::npos);
  EXPECT_NE(report.find("\r\nprocessors        : "), std::string::npos);
}

// The report a box shows, its report area opened when it is hidden; kept in
// the artifacts as <program>_<kind>_fault.txt. Empty when it cannot be read.
inline std::string ReadBoxReport(HWND box, const TProgram& p, const std::string& kind) {
  char title[64] = {};
  GetWindowTextA(box, title, sizeof title);
  EXPECT_EQ(std::string(title), std::string(p.Name) + ".exe");  // "%appname%": with the extension
  HWND edit = Child(box, "Edit", "");
  if (edit == nullptr) {
    if (HWND show = Child(box, "Button", "show bug report")) PostMessageA(show, BM_CLICK, 0, 0);
    for (int i = 0; i < 600 && edit == nullptr; ++i) {
      Sleep(100);
      edit = Child(box, "Edit", "");
    }
  }
  const std::string report = edit == nullptr ? std::string() : ControlText(edit);
  if (FILE* f = std::fopen((std::string(ZIVO_ARTIFACTS "/") + p.Name + "_" + kind + "_fault.txt").c_str(), "wb")) {
    std::fwrite(report.data(), 1, report.size(), f);
    std::fclose(f);
  }
  return report;
}

// The program's box (waited for up to 3 minutes) and its report.
inline std::string BoxReport(const TRunningProgram& run, const TProgram& p, HWND& box, const char* kind) {
  box = WaitForTopWindow(run.Info.dwProcessId, "qelExceptWndClass", "", 1800);
  return box == nullptr ? std::string() : ReadBoxReport(box, p, kind);
}

// The message of an access violation outside every module: the faulting
// instruction's address, the access kind and the address accessed.
inline std::string FaultMessage(uintptr_t at, const char* kind, uintptr_t accessed) {
  return "Access violation at address " + qel::HexStrPadded(static_cast<uint32_t>(at), 1, '0') + ". " + kind +
         " of address " + qel::HexStrPadded(static_cast<uint32_t>(accessed), 1, '0') + ".";
}

// --- the program that a restart brings up ---------------------------------------------

// The exception-time history of a running program, newest first.
using THistory = std::array<uint64_t, 10>;
inline constexpr const char* kHistoryVariable = "qel::(anonymous namespace)::gHistory";

inline bool ReadHistory(HANDLE process, DWORD pid, const TProgramSymbols& symbols, THistory& history) {
  return ReadVariable(process, pid, symbols, kHistoryVariable, history.data(), sizeof history);
}

// The main window of a program: its class and title, to know another
// instance of the program by.
struct TMainWindowLook {
  char ClassName[64] = {};
  char Title[128] = {};
  explicit TMainWindowLook(HWND window) {
    GetClassNameA(window, ClassName, sizeof ClassName);
    GetWindowTextA(window, Title, sizeof Title);
  }
};

// A visible top-level window that looks so, in a process other than the given one.
struct TOtherSearch {
  DWORD NotPid;
  const TMainWindowLook& Look;
  HWND Window = nullptr;
};

inline BOOL CALLBACK FindOtherWindow(HWND h, LPARAM p) {
  auto* search = reinterpret_cast<TOtherSearch*>(p);
  DWORD owner = 0;
  GetWindowThreadProcessId(h, &owner);
  const TMainWindowLook look(h);
  if (owner != search->NotPid && IsWindowVisible(h) && std::strcmp(look.ClassName, search->Look.ClassName) == 0 &&
      std::strcmp(look.Title, search->Look.Title) == 0)
    search->Window = h;
  return search->Window == nullptr;
}

inline HWND OtherInstanceWindow(DWORD notPid, const TMainWindowLook& look) {
  TOtherSearch search{notPid, look};
  EnumWindows(FindOtherWindow, reinterpret_cast<LPARAM>(&search));
  return search.Window;
}

// Ends an instance the program's restart left behind when the test stopped
// before closing it, so that it cannot be taken for a later test's.
class TSuccessorCleanup {
public:
  TSuccessorCleanup(DWORD oldPid, const TMainWindowLook& look) : FOldPid(oldPid), FLook(look) {}
  TSuccessorCleanup(const TSuccessorCleanup&) = delete;
  TSuccessorCleanup& operator=(const TSuccessorCleanup&) = delete;
  ~TSuccessorCleanup() {
    HWND window = OtherInstanceWindow(FOldPid, FLook);
    DWORD pid = 0;
    if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0) return;
    const TOwnedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), 30000);
  }

private:
  DWORD FOldPid;
  const TMainWindowLook& FLook;
};

// The program a restart of process oldPid brings up: its main window shows
// (within 2 minutes) as the old one's did, it holds the history it was
// handed, and it runs on until it is closed normally (exit code 0).
inline void ExpectSuccessor(DWORD oldPid, const TMainWindowLook& look, const TProgramSymbols& symbols,
                            const THistory& handedOver) {
  HWND window = nullptr;
  for (int i = 0; i < 1200 && window == nullptr; ++i) {
    Sleep(100);
    window = OtherInstanceWindow(oldPid, look);
  }
  ASSERT_NE(window, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const TOwnedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE,
                                         FALSE, pid));
  ASSERT_TRUE(process);
  THistory history{};
  EXPECT_TRUE(ReadHistory(process.get(), pid, symbols, history));
  EXPECT_EQ(history, handedOver);
  PostMessageA(window, WM_CLOSE, 0, 0);
  DWORD code = 99;
  if (WaitForSingleObject(process.get(), 120000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.get(), &code);
  else
    TerminateProcess(process.get(), 99);
  EXPECT_EQ(code, 0u);
}

}  // namespace qel::test
