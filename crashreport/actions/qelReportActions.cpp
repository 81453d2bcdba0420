// Mail, save, print, restart and close for a finished bug report.
#include "qelReportActions.h"

#include <commdlg.h>
#include <mapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qelExceptGuard.h"
#include "qelExceptProcess.h"
#include "qelExceptSettings.h"
#include "qelMailNet.h"
#include "qelMailText.h"
#include "qelSmtp.h"
#include "qelStrings.h"

namespace qel {

namespace {

struct THandleClose {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using THandle = std::unique_ptr<void, THandleClose>;

struct TModuleFree {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using TModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, TModuleFree>;

struct TViewUnmap {
  void operator()(void* p) const { UnmapViewOfFile(p); }
};
using TView = std::unique_ptr<void, TViewUnmap>;

struct TKeyClose {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using TKey = std::unique_ptr<std::remove_pointer_t<HKEY>, TKeyClose>;

struct TDcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using TDc = std::unique_ptr<std::remove_pointer_t<HDC>, TDcDelete>;

BOOL CALLBACK AddWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> ThreadWindows() {
  std::vector<HWND> windows;
  EnumThreadWindows(GetCurrentThreadId(), &AddWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// A fault in an action (in a system dialog above all, which may have written
// over its own part of the stack: the guard's jump lands in this frame, above
// it) is the action's failure: the windows it opened on this thread go and
// its owner, disabled by a modal dialog, takes input again. False after a
// fault.
template <class F>
bool RunActionGuarded(HWND owner, F&& action) {
  const std::vector<HWND> before = ThreadWindows();
  if (RunGuarded(action)) return true;
  // Only windows missing from the earlier snapshot are destroyed. IsWindow is checked again
  // because destroying an owner window also destroys the windows it owns, so later handles in the
  // list may already be gone.
  for (HWND window : ThreadWindows())
    if (std::find(before.begin(), before.end(), window) == before.end() && IsWindow(window)) DestroyWindow(window);
  // A modal dialog disables its owner, and a dialog destroyed by force never enables it again, so
  // the owner would stay dead to input without this step.
  if (owner != nullptr && IsWindow(owner)) EnableWindow(owner, TRUE);
  return false;
}

// The module is null, so this is the running program's path. When the path fills the whole buffer
// (n == MAX_PATH), it may be cut off, so the result is empty rather than a cut path.
std::string ModuleFileName() {
  char name[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, name, sizeof name);
  return std::string(name, n < sizeof name ? n : 0);
}

// Keeps the trailing backslash, so a path like "C:\App\x.exe" gives "C:\App\" and callers can
// append a file name directly. Without any backslash the result is empty, and the name it prefixes
// stays as it was.
std::string ModuleDirectory() {
  const std::string path = ModuleFileName();
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A name counts as absolute when it starts with a backslash (root or UNC) or has a colon second.
// "report.txt" is relative, "C:\r.txt" and "\\srv\r" are not, and anything under three characters
// is relative.
bool IsRelative(const std::string& name) { return name.size() < 3 || (name[0] != '\\' && name[1] != ':'); }

// Folders count as missing, so a directory that happens to carry the report file's name is never
// attached.
bool FileExists(const std::string& name) {
  const DWORD a = GetFileAttributesA(name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// SendMailtoShell passes 32766 to MailtoCommand on the NT family and 0 otherwise.
bool IsNtFamily() {
  OSVERSIONINFOA vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  return GetVersionExA(&vi) && vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// The screenshot as "screenShot.png" in the temporary folder; its name, or empty.
std::string WriteScreenshotFile(const std::string& png) {
  char temp[MAX_PATH + 1] = {};
  // GetTempPathA gives 0 on failure and the needed size when the buffer is too small. Both cases
  // end here with no screenshot file.
  const DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) return {};
  std::string name = temp;
  if (name.back() != '\\') name += '\\';
  name += "screenShot.png";
  // Makes the temporary folder if it is missing; a failure surfaces in CreateFileA below.
  CreateFolderPath(name);
  // CREATE_ALWAYS replaces a screenshot left by an earlier report. Share mode 0 keeps others out
  // while it is written.
  const THandle file(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return {};
  DWORD written = 0;
  // A short write counts as failure, so a partial PNG is never attached.
  const bool ok = WriteFile(file.get(), png.data(), static_cast<DWORD>(png.size()), &written, nullptr) &&
                  written == png.size();
  return ok ? name : std::string();  // closed here, before any mail program opens it
}

// Resolves a relative name against the program's folder, the same way automatic saving does, so
// the file attached is the one SaveBugReport appends to. It is empty when that file does not exist
// yet.
std::string AttachedBugReportFile(const TReportActionSettings& settings) {
  std::string name = BugReportFileName(settings);
  if (IsRelative(name)) name = ModuleDirectory() + name;
  return FileExists(name) ? name : std::string();
}

// Both the sent and failed messages use the mail button caption as their title. Placeholders in
// the text are expanded with CRLF line breaks.
void ShowMessage(HWND owner, const TReportActionSettings& settings, const std::string& text, UINT icon) {
  const std::string message = ExpandPlaceholders(text, {.lineBreak = "\r\n"});
  MessageBoxA(owner, message.c_str(), settings.MailButtonCaption.c_str(), icon | MB_OK);
}

// Takes the window out of the topmost band so a mail program's window can come in front of it. It
// is not moved, sized or activated.
void MakeNonTopmost(HWND window) {
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace

// Only the fields backed by reporter settings are copied. Dns, NameServers and both thread
// callbacks keep their defaults, so with these settings SendMapiMail never releases the main
// thread.
TReportActionSettings ReportActionSettingsFromSettings() {
  TReportActionSettings s;
  s.MailFrom = MailFrom;
  s.MailAddresses = MailAddresses.Str();
  s.MailSubject = MailSubject.Str();
  s.AttachBugReportFile = AttachBugReportFile;
  s.DeleteAttachmentsAfterSending = DeleteAttachmentsAfterSending;
  s.AdditionalAttachments = AdditionalAttachments;
  s.SendViaDirectSmtp = SendViaDirectSmtp;
  s.SendViaSmtpServer = SendViaSmtpServer;
  s.SendViaMapi = SendViaMapi;
  s.SendViaMailto = SendViaMailto;
  s.SmtpServer = SmtpServer.Str();
  s.SmtpPort = SmtpPort;
  s.SmtpAccount = SmtpAccount.Str();
  s.SmtpPassword = SmtpPassword.Str();
  s.MailSentMessage = MailSentMessage.Str();
  s.MailFailedMessage = MailFailedMessage.Str();
  s.MailButtonCaption = MailButtonCaption.Str();
  s.SaveButtonCaption = SaveButtonCaption.Str();
  s.PrintButtonCaption = PrintButtonCaption.Str();
  s.BugReportFile = BugReportFile.Str();
  s.BugReportFileSizeLimit = BugReportFileSizeLimit;
  s.PauseRunningThreads = PauseRunningThreads;
  return s;
}

// The successor's process id is part of the name, so a new process finds its block by formatting
// its own id.
std::string RestartMappingName(DWORD processId) { return "qelExceptRestart$" + HexStr(processId); }

// Only %appname% is filled, taken from the program's file name.
std::string BugReportFileName(const TReportActionSettings& settings) {
  return ExpandPlaceholders(settings.BugReportFile, {.appName = AppNameOfFile(ModuleFileName())});
}

// Works from the deepest missing folder upward by recursion. For "C:\a\b\f.txt": dir "C:\a\b" is
// missing, so it recurses on "C:\a\b", then on "C:\a" whose dir "C:" exists. It then creates C:\a,
// then C:\a\b, parents first. A name without a folder part, or with only a leading backslash,
// gives false.
bool CreateFolderPath(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('\\');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string dir = fileName.substr(0, slash);
  const DWORD a = GetFileAttributesA(dir.c_str());
  // An existing path that is a file, not a folder, cannot hold the file, so false.
  if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir.size() <= 2) return false;  // "C:" that does not exist
  const bool parent = CreateFolderPath(dir);
  // The parent is made first, and CreateDirectoryA runs even when that failed. The result is true
  // only when both steps succeeded.
  return CreateDirectoryA(dir.c_str(), nullptr) && parent;
}

// The routine is looked up at run time. A missing library or routine reads as offline, which skips
// both SMTP steps of the mail chain. The returned flags are not used.
bool IsConnected() {
  using TGetConnectedState = BOOL(WINAPI*)(LPDWORD flags, DWORD reserved);
  static constexpr TScrambledText kLibrary("wininet.dll");
  static constexpr TScrambledText kRoutine("InternetGetConnectedState");
  const TModule library(LoadLibraryA(kLibrary.Plain().c_str()));
  if (!library) return false;
  const auto routine = reinterpret_cast<TGetConnectedState>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), kRoutine.Plain().c_str())));
  DWORD flags = 0;
  return routine != nullptr && routine(&flags, 0) != FALSE;
}

uint8_t SendMapiMail(const TReportActionSettings& settings, const std::string& addresses, const std::string& subject,
                     const std::string& body, bool silent, HWND owner, const std::string& attachments) {
  // While HoldsLoaderLock reports true, nothing is loaded and no dialog runs. The result is the
  // same as a failed send, so the chain can still reach mailto.
  if (HoldsLoaderLock()) return SendNotSent;
  static constexpr TScrambledText kLibrary("mapi32.dll");
  static constexpr TScrambledText kRoutine("MAPISendMail");
  const TModule library(LoadLibraryA(kLibrary.Plain().c_str()));
  if (!library) return SendNotSent;
  const auto sendMail = reinterpret_cast<LPMAPISENDMAIL>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), kRoutine.Plain().c_str())));
  if (sendMail == nullptr) return SendNotSent;

  const std::vector<std::string> items = AddressItems(addresses);
  std::vector<std::string> names, smtp;
  for (const std::string& item : items) {
    const size_t lt = item.find('<');
    const size_t gt = item.find('>', lt == std::string::npos ? 0 : lt);
    names.push_back(lt == std::string::npos ? item : item.substr(0, lt));
    smtp.push_back("SMTP:" + (lt == std::string::npos ? item : item.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1)));
  }
  // lpszName and lpszAddress point into the strings of names and smtp. Those vectors are not
  // changed after this, so the pointers stay valid until sendMail returns.
  std::vector<MapiRecipDesc> recipients(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    recipients[i] = MapiRecipDesc{};
    recipients[i].ulRecipClass = MAPI_TO;
    recipients[i].lpszName = names[i].data();
    recipients[i].lpszAddress = smtp[i].data();
  }
  // Each attachment path stays in paths for the same reason. nPosition -1 leaves placing the
  // attachment to the mail client.
  std::vector<std::string> paths = AttachmentNames(attachments);
  std::vector<MapiFileDesc> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    files[i] = MapiFileDesc{};
    files[i].nPosition = static_cast<ULONG>(-1);
    files[i].lpszPathName = paths[i].data();
  }
  // The structure wants writable char pointers, so the subject and body are copied.
  std::string subjectText = subject, noteText = body;
  MapiMessage message{};
  message.lpszSubject = subjectText.data();
  message.lpszNoteText = noteText.data();
  message.nRecipCount = static_cast<ULONG>(recipients.size());
  message.lpRecips = recipients.empty() ? nullptr : recipients.data();
  message.nFileCount = static_cast<ULONG>(files.size());
  message.lpFiles = files.empty() ? nullptr : files.data();
  // Silent with recipients sends with no flags at all, so no logon screen and no dialog. Without
  // recipients the dialog is always asked for, silent or not, because someone must pick a
  // recipient.
  const FLAGS flags = silent && !items.empty() ? 0 : MAPI_LOGON_UI | MAPI_DIALOG;

  // A topmost owner would cover the mail client's dialog, so it is lowered here and made topmost
  // again once MAPI returns.
  const bool topmost = owner != nullptr && (GetWindowLongA(owner, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  if (topmost) MakeNonTopmost(owner);
  // The main thread is released only if threads are paused, a release callback is set, and it
  // reports a release. It is held again only in that case.
  const bool released = settings.PauseRunningThreads && settings.ReleaseMainThread && settings.ReleaseMainThread();
  ULONG result = MAPI_E_FAILURE;
  // The owner is passed as the UI parent. After a fault, result keeps MAPI_E_FAILURE, which maps
  // to SendNotSent below.
  RunActionGuarded(owner, [&] { result = sendMail(0, reinterpret_cast<ULONG_PTR>(owner), &message, flags, 0); });
  if (released && settings.HoldMainThread) settings.HoldMainThread();
  if (topmost) SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (result == SUCCESS_SUCCESS) return SendSent;
  // User abort becomes SendCancelled, which stops the chain with no mailto and no box. Every other
  // error is SendNotSent.
  return result == MAPI_USER_ABORT ? SendCancelled : SendNotSent;
}

bool SendMailtoShell(const std::string& addresses, const std::string& subject, const std::string& body) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "mailto\\shell\\open\\command", 0, KEY_READ, &opened) != ERROR_SUCCESS)
    return false;
  const TKey key(opened);
  char value[MAX_PATH + 1] = {};
  // Reads at most MAX_PATH bytes into a buffer of MAX_PATH+1. The next line writes the terminator
  // itself, because a registry string may be stored without one.
  DWORD size = MAX_PATH;
  if (RegQueryValueExA(key.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
    return false;
  value[size < MAX_PATH ? size : MAX_PATH] = 0;
  char expanded[4096] = {};
  // ExpandEnvironmentStringsA gives the size it needs, terminator included. A result larger than
  // the buffer, or 0, falls back to the unexpanded command.
  const DWORD n = ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
  const std::string command = n > 0 && n <= sizeof expanded ? std::string(expanded) : std::string(value);
  std::string line = MailtoCommand(command, MailtoUrl(addresses, subject, body), IsNtFamily() ? 32766 : 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Nothing waits for the mail client and both handles are closed at once, so true means the
  // client was started, not that the mail went.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

namespace {

// Each step of the chain runs only while the ones before it failed: direct SMTP, the configured
// server, MAPI, then the mailto client. The first success decides the result.
uint8_t MailBugReportUnguarded(const TReportActionSettings& settings, const std::string& report,
                               const std::string& screenshot, HWND owner, bool silent) {
  const std::string subject = MailSubjectText(settings.MailSubject, report, ProgramNameOfFile(ModuleFileName()));
  const std::string sender = MailSenderText(settings.MailFrom, settings.MailAddresses);

  std::vector<std::string> attachmentNames;
  // The bug report file is attached only when the option is on and the file already exists on
  // disk.
  const std::string reportFile = settings.AttachBugReportFile ? AttachedBugReportFile(settings) : std::string();
  if (!reportFile.empty()) attachmentNames.push_back(reportFile);
  if (!screenshot.empty()) {
    const std::string shot = WriteScreenshotFile(screenshot);
    if (!shot.empty()) attachmentNames.push_back(shot);
  }
  std::string attachments;
  // Attachments are joined with '|', for example "C:\App\h.txt|C:\Temp\screenShot.png".
  // AdditionalAttachments is appended as it stands.
  for (const std::string& n : attachmentNames) attachments += (attachments.empty() ? "" : "|") + n;
  if (!settings.AdditionalAttachments.empty())
    attachments += (attachments.empty() ? "" : "|") + settings.AdditionalAttachments;

  uint8_t result = SendNotSent;
  bool sentBySmtp = false;
  // Without addresses, IsConnected is not even asked and both SMTP steps are skipped.
  const bool online = !settings.MailAddresses.empty() && IsConnected();
  TSmtpMail mail;
  mail.Sender = sender;
  mail.Recipients = settings.MailAddresses;
  mail.Subject = subject;
  mail.Body = report;
  mail.Attachments = attachments;
  // The direct attempt runs with the server fields left untouched. The server attempt sets Server,
  // Port, Account and Password on the same mail object.
  if (online && settings.SendViaDirectSmtp) {
    TSystemMailNetwork network;
    network.Dns = settings.Dns;
    network.NameServers = settings.NameServers;
    sentBySmtp = SendSmtpMail(network, mail);
  }
  if (!sentBySmtp && online && settings.SendViaSmtpServer && !settings.SmtpServer.empty()) {
    TSystemMailNetwork network;
    network.Dns = settings.Dns;
    network.NameServers = settings.NameServers;
    mail.Server = settings.SmtpServer;
    // The port is narrowed to 16 bits, so a value above 65535 wraps.
    mail.Port = static_cast<uint16_t>(settings.SmtpPort);
    mail.Account = settings.SmtpAccount;
    mail.Password = settings.SmtpPassword;
    sentBySmtp = SendSmtpMail(network, mail);
  }
  if (sentBySmtp) result = SendSent;
  // MAPI gets the same subject, body and attachment list that SMTP would have sent.
  if (result == SendNotSent && settings.SendViaMapi)
    result = SendMapiMail(settings, settings.MailAddresses, subject, report, silent, owner, attachments);
  // The mailto step starts an interactive mail client, so it is skipped when silent.
  if (result == SendNotSent && settings.SendViaMailto && !silent) {
    attachments.clear();  // a mailto URL carries no attachments
    if (owner != nullptr) MakeNonTopmost(owner);
    if (SendMailtoShell(settings.MailAddresses, subject, report)) result = SendSent;
  }
  // Only an SMTP success gets the sent box, since MAPI and mailto show their own client. A
  // cancelled send shows nothing, and the failure box appears only when every step failed.
  if (!silent) {
    if (sentBySmtp) ShowMessage(owner, settings, settings.MailSentMessage, MB_ICONINFORMATION);
    else if (result == SendNotSent) ShowMessage(owner, settings, settings.MailFailedMessage, MB_ICONERROR);
  }
  if (result == SendSent && settings.DeleteAttachmentsAfterSending) {
    // Each file named goes, but never the bug report file: it is the saved history, not made for this mail.
    for (const std::string& name : AttachmentNames(attachments)) {
      if (!reportFile.empty() && TextEquals(name, reportFile)) continue;
      // Clearing the attributes lets a read-only attachment be deleted. After a mailto send the
      // list is empty, so nothing goes.
      SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(name.c_str());
    }
  }
  return result;
}

}  // namespace

// After a fault, the failure box is shown if not silent, run under its own guard. The result is
// SendNotSent even if a step had already sent the mail.
uint8_t MailBugReport(const TReportActionSettings& settings, const std::string& report, const std::string& screenshot,
                      HWND owner, bool silent) {
  uint8_t result = SendNotSent;
  if (RunActionGuarded(owner, [&] { result = MailBugReportUnguarded(settings, report, screenshot, owner, silent); }))
    return result;
  if (!silent) RunGuarded([&] { ShowMessage(owner, settings, settings.MailFailedMessage, MB_ICONERROR); });
  return SendNotSent;
}

namespace {

bool SaveBugReportUnguarded(const TReportActionSettings& settings, const std::string& report, HWND owner,
                            bool automatic) {
  // A relative name goes to the program's folder when saving is automatic, or to a save dialog
  // started there otherwise. An absolute name is used directly, with no dialog.
  std::string name = BugReportFileName(settings);
  if (IsRelative(name)) {
    if (automatic) {
      name = ModuleDirectory() + name;
    } else {
      // The save dialog is not opened while HoldsLoaderLock reports true; the user hears a beep
      // instead.
      if (HoldsLoaderLock()) {
        MessageBeep(0);
        return false;
      }
      char file[MAX_PATH] = {};
      // lstrcpynA cuts a name that is too long to the dialog's buffer and always terminates it.
      lstrcpynA(file, name.c_str(), sizeof file);
      const std::string dir = ModuleDirectory();
      OPENFILENAMEA ofn{};
      ofn.lStructSize = sizeof ofn;
      ofn.hwndOwner = owner;
      // The filter needs a pair of strings ending in a double zero; the literal's own terminator
      // supplies the second zero.
      ofn.lpstrFilter = "*.txt\0*.txt\0";
      ofn.nFilterIndex = 1;
      ofn.lpstrFile = file;
      ofn.nMaxFile = sizeof file;
      ofn.lpstrInitialDir = dir.c_str();
      ofn.lpstrTitle = settings.SaveButtonCaption.c_str();
      ofn.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
      if (!GetSaveFileNameA(&ofn)) return false;
      name = file;
    }
  }
  // A failure here is not checked; CreateFileA then fails and the save returns false.
  CreateFolderPath(name);
  // OPEN_ALWAYS keeps the old reports so the new one can be appended. With share mode 0, a file
  // that another handle holds open makes the save fail.
  const THandle file(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  const uint32_t limit = settings.BugReportFileSizeLimit;
  // Limit 0 empties the file first, so it holds only the newest report.
  if (limit == 0) {
    SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file.get());
  }
  // Before is the old length, where the new report starts, and ReportTrimPosition takes it as an
  // argument.
  const DWORD before = SetFilePointer(file.get(), 0, nullptr, FILE_END);
  if (before == INVALID_SET_FILE_POINTER) return false;
  // Every saved report ends with a blank line (CRLF CRLF); the trimming counts whole reports with
  // it.
  const std::string text = report + "\r\n\r\n";
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
    return false;
  const DWORD size = before + written;
  // ReportTrimPosition chooses how many leading bytes to drop, and the rest is moved to the front.
  // As in the tests, six 10,000-byte reports under a 50,000 limit leave the last three. A single
  // report bigger than the limit stays whole.
  if (limit != 0 && size > limit) {
    size_t cut = 0;
    {
      // The mapping and view must be gone before SetEndOfFile below, because a file with a mapped
      // view cannot be cut. The inner scope destroys the view first, then the mapping.
      const THandle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
      const TView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
      if (view) {
        char* data = static_cast<char*>(view.get());
        cut = ReportTrimPosition(data, size, before, limit);
        // With cut 0 nothing moves, and the file keeps its full length above the limit.
        if (cut > 0) memmove(data, data + cut, size - cut);
      }
    }
    if (cut > 0) {
      SetFilePointer(file.get(), static_cast<LONG>(size - cut), nullptr, FILE_BEGIN);
      SetEndOfFile(file.get());
    }
  }
  return true;
}

}  // namespace

bool SaveBugReport(const TReportActionSettings& settings, const std::string& report, HWND owner, bool automatic) {
  bool saved = false;
  // True only when no fault happened and the save itself succeeded.
  return RunActionGuarded(owner, [&] { saved = SaveBugReportUnguarded(settings, report, owner, automatic); }) && saved;
}

namespace {

bool PrintBugReportUnguarded(const TReportActionSettings& settings, const std::string& report, HWND owner) {
  if (HoldsLoaderLock()) {
    MessageBeep(0);
    return false;
  }
  PRINTDLGA pd{};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = owner;
  // PD_RETURNDC makes the dialog return a printer DC. Page ranges, selection, print-to-file and
  // the network button are hidden.
  pd.Flags = PD_RETURNDC | PD_NOPAGENUMS | PD_NOSELECTION | PD_NOWARNING | PD_USEDEVMODECOPIESANDCOLLATE |
             PD_HIDEPRINTTOFILE | PD_NONETWORKBUTTON;
  // On cancel or a missing DC, the DEVMODE and DEVNAMES blocks the dialog may have allocated are
  // freed here.
  if (!PrintDlgA(&pd) || pd.hDC == nullptr) {
    if (pd.hDevMode) GlobalFree(pd.hDevMode);
    if (pd.hDevNames) GlobalFree(pd.hDevNames);
    return false;
  }
  // Only the DC is used, so these blocks are freed on success too. The DC is deleted by TDc when
  // the function returns.
  if (pd.hDevMode) GlobalFree(pd.hDevMode);
  if (pd.hDevNames) GlobalFree(pd.hDevNames);
  const TDc dc(pd.hDC);
  // The print caption becomes the document name of the job.
  return PrintReportOnDc(dc.get(), report, settings.PrintButtonCaption);
}

}  // namespace

bool PrintBugReport(const TReportActionSettings& settings, const std::string& report, HWND owner) {
  bool printed = false;
  return RunActionGuarded(owner, [&] { printed = PrintBugReportUnguarded(settings, report, owner); }) && printed;
}

bool PrintReportOnDc(HDC dc, const std::string& report, const std::string& documentName) {
  SetMapMode(dc, MM_TEXT);
  // PrintLayout turns the device's resolution, size and physical offsets into a printable area in
  // device pixels.
  const TPrintLayout page = PrintLayout(TPrintCaps{
      GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES), GetDeviceCaps(dc, HORZSIZE), GetDeviceCaps(dc, VERTSIZE),
      GetDeviceCaps(dc, LOGPIXELSX), GetDeviceCaps(dc, LOGPIXELSY), GetDeviceCaps(dc, PHYSICALOFFSETX),
      GetDeviceCaps(dc, PHYSICALOFFSETY)});
  const int top = page.Top, bottom = page.Bottom, left = page.Left, width = page.Width;
  const int logY = GetDeviceCaps(dc, LOGPIXELSY);
  // A page with no room gives false before anything is started or drawn.
  if (bottom <= top || width <= 0) return false;

  // A negative height asks for the character height in pixels. At 300 dpi, 300 * 8 / 72 = 33, so
  // the font is 8 points tall.
  const HFONT font = CreateFontA(-(logY * 8 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Courier New");
  const HGDIOBJ previous = SelectObject(dc, font);
  DOCINFOA doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = documentName.c_str();
  bool ok = StartDocA(dc, &doc) > 0 && StartPage(dc) > 0;
  int y = top;
  size_t pos = 0;
  // Lines are split at CRLF. An empty line is drawn as one space, and so is the text after a final
  // CRLF, so a report ending in a line break prints one extra blank.
  while (ok && pos <= report.size()) {
    size_t eol = report.find("\r\n", pos);
    if (eol == std::string::npos) eol = report.size();
    const std::string line = eol > pos ? report.substr(pos, eol - pos) : std::string(1, ' ');
    RECT r{left, y, left + width, y};
    // DT_CALCRECT only measures: it grows r.bottom to the height the word-wrapped line needs at
    // this width.
    DrawTextA(dc, line.c_str(), static_cast<int>(line.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_EXTERNALLEADING);
    // A page break happens only when the line would cross the bottom and the page already has
    // text. A line taller than a page is therefore printed anyway instead of breaking forever.
    if (y + (r.bottom - r.top) > bottom && y > top) {
      ok = EndPage(dc) > 0 && StartPage(dc) > 0;
      y = top;
      r = RECT{left, y, left + width, y + (r.bottom - r.top)};
    }
    // The measurement may have changed the width, so the full printable width is set again before
    // drawing.
    r.left = left;
    r.right = left + width;
    DrawTextA(dc, line.c_str(), static_cast<int>(line.size()), &r, DT_WORDBREAK | DT_EXTERNALLEADING);
    y = r.bottom;
    if (eol == report.size()) break;
    // Skips the two bytes of the CRLF.
    pos = eol + 2;
  }
  ok = ok && EndPage(dc) > 0;
  // EndDoc runs even after a failed page so the job is closed, and its result joins ok.
  ok = EndDoc(dc) > 0 && ok;
  // The old font goes back into the DC before the new one is deleted.
  SelectObject(dc, previous);
  DeleteObject(font);
  return ok;
}

void RestartApplication(const uint64_t (&history)[10]) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string commandLine = GetCommandLineA();
  HANDLE mapping = nullptr;  // kept until this process ends
  // The copy starts suspended, so the named block exists and is filled before its first
  // instruction runs.
  if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);  // no access list: every user may open it
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // The name carries the new process's id; the size is exactly one TRestartHandOver.
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(TRestartHandOver),
                                 RestartMappingName(pi.dwProcessId).c_str());
    if (mapping != nullptr) {
      const TView view(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(TRestartHandOver)));
      if (view) {
        auto* block = static_cast<TRestartHandOver*>(view.get());
        block->PredecessorId = GetCurrentProcessId();
        HANDLE duplicate = nullptr;
        // The duplicate lives in the new process, so the mapping outlives this one, which ends
        // right after. The successor closes that handle itself.
        DuplicateHandle(GetCurrentProcess(), mapping, pi.hProcess, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS);
        // The handle value is stored in the block's 32-bit field.
        block->MappingHandle = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(duplicate));
        memcpy(block->History, history, sizeof block->History);
      }
    }
    // The new process is resumed even when the mapping or view failed; it then finds no block.
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // ExitProcess runs only if terminating the current process returned. Both use exit code 2.
  TerminateProcess(GetCurrentProcess(), 2);
  ExitProcess(2);
}

void CloseApplication() {
  // Exit code 1, the value the close test expects.
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);
}

}  // namespace qel
