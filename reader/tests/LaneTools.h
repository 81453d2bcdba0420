// What the reader's lane tests share beside the window driver: the far end
// of a virtual cable and a real program started for the test.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "WinDriver.h"

namespace reader::testing {

// The far end of the cable, opened by the test itself.
class TFarEnd {
public:
  explicit TFarEnd(int com) {
    const std::string path = "\\\\.\\COM" + std::to_string(com);
    FHandle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~TFarEnd() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  TFarEnd(const TFarEnd&) = delete;
  TFarEnd& operator=(const TFarEnd&) = delete;
  bool Ok() const { return FHandle != INVALID_HANDLE_VALUE; }
  bool Write(const std::string& s) {
    DWORD done = 0;
    return WriteFile(FHandle, s.data(), static_cast<DWORD>(s.size()), &done, nullptr) && done == s.size();
  }

private:
  HANDLE FHandle = INVALID_HANDLE_VALUE;
};

// A started program, closed (or, failing that, ended) with the test.
class TProgram {
public:
  TProgram(const std::string& exe, const std::string& caption) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string cmd = "\"" + exe + "\"";
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &FInfo)) return;
    const DWORD start = GetTickCount();
    while (!FWindow && GetTickCount() - start < 20000) {
      for (HWND h : TopWindows(FInfo.dwProcessId, ""))
        if (WindowText(h) == caption) FWindow = h;
      Sleep(50);
    }
  }
  ~TProgram() {
    if (!FInfo.hProcess) return;
    if (FWindow) PostMessageA(FWindow, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(FInfo.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(FInfo.hProcess, 1);
    CloseHandle(FInfo.hThread);
    CloseHandle(FInfo.hProcess);
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;
  HWND Window() const { return FWindow; }
  bool Running() const { return FInfo.hProcess && WaitForSingleObject(FInfo.hProcess, 0) == WAIT_TIMEOUT; }

  HWND Control(const std::string& cls, const std::string& text) const { return ChildWithText(FWindow, cls, text); }
  void Click(const std::string& text) const { ASSERT_TRUE(ClickButton(FWindow, text)) << text; }
  bool Checked(const std::string& text) const {
    return SendMessageA(Control("Button", text), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  void SetChecked(const std::string& text, bool on) const {
    if (Checked(text) != on) Click(text);
    ASSERT_EQ(Checked(text), on) << text;
  }

private:
  PROCESS_INFORMATION FInfo{};
  HWND FWindow = nullptr;
};

// The reader's decoded lines once they are exactly `expected`; what it lists
// last (empty when it lists nothing) after `ms`.
inline std::vector<std::string> WaitForDecoded(HWND reader, const std::vector<std::string>& expected, DWORD ms) {
  const DWORD start = GetTickCount();
  std::vector<std::string> last;
  do {
    last.clear();
    for (HWND h : Descendants(reader)) {
      if (lstrcmpiA(ClassOf(h).c_str(), "RichEdit20A") != 0) continue;
      std::vector<std::string> lines = WindowLines(h);
      if (!lines.empty() && lines[0].rfind("STATUS1 = ", 0) == 0) last = std::move(lines);
    }
    if (last == expected) break;
    Sleep(50);
  } while (GetTickCount() - start < ms);
  return last;
}

}  // namespace reader::testing
