// Values of the exception reporter's settings; both programs use them unchanged.
#include "qelExceptSettings.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace qel {

// Each default below is checked, together with its declared type, by the settings test, so
// changing one means changing that test's row as well.
uint32_t MainThreadId = 0;
bool CatchExceptions = true;
bool PatchRtlGui = true;
uint32_t FreezeTimeout = 0;
bool ShowExceptBox = true;
// Settings that the report actions copy take their defaults from the header's kDefault constants,
// so both places read one value.
bool PauseRunningThreads = kDefaultPauseRunningThreads;
bool AutoSaveBugReport = false;
bool AutoMailBugReport = false;
bool CopyBugReportToClipboard = true;
bool AutoContinue = false;
uint32_t AutoRestartSeconds = 0;
uint32_t AutoCloseSeconds = 0;
uint32_t AutoDelaySeconds = 60;
uint32_t DefaultButton = 0;
bool BugReportVisible = false;
bool OwnerDrawnButtons = true;
bool ConsoleOutput = true;
bool ResetFpuOnException = false;
std::string IgnoredExceptionClasses;
bool HtmlMode = false;

bool ListAllThreads = true;
bool ListModules = true;
bool ListHardware = true;
bool ShowCommandLine = true;
bool HideItemsWithoutLineNumber = false;
bool ShowRelativeAddresses = true;
bool ShowRelativeLines = true;
bool ListAllStackCandidates = false;
bool DisAsmListingOption = false;
uint32_t DisAsmLineLimit = 20;
uint32_t ScreenShotSetting = 102400;

// The literal constructor static_asserts that a default fits the setting's capacity, so too long a
// default stops the build instead of being cut.
TShortString<75> MailAddresses("bugreport@zivo.example");
std::string MailFrom;
TShortString<50> MailSubject(kDefaultMailSubject);
bool AttachBugReportFile = kDefaultAttachBugReportFile;
bool DeleteAttachmentsAfterSending = kDefaultDeleteAttachmentsAfterSending;
std::string AdditionalAttachments;
bool SendViaDirectSmtp = kDefaultSendViaDirectSmtp;
bool SendViaSmtpServer = kDefaultSendViaSmtpServer;
bool SendViaMapi = kDefaultSendViaMapi;
bool SendViaMailto = kDefaultSendViaMailto;
TShortString<50> SmtpServer;
uint32_t SmtpPort = kDefaultSmtpPort;
TShortString<50> SmtpAccount;
TShortString<75> SmtpPassword;
TShortString<200> MailSentMessage(kDefaultMailSentMessage);
TShortString<200> MailFailedMessage(kDefaultMailFailedMessage);

TShortString<255> BugReportFile(kDefaultBugReportFile);
uint32_t BugReportFileSizeLimit = kDefaultBugReportFileSizeLimit;
// The title is the bare placeholder, which ExpandPlaceholders replaces only when it is given an
// appName.
TShortString<100> ExceptBoxTitle("%appname%");
TShortString<255> ExceptMessage("An error occurred in the application.");
TShortString<255> FrozenMessage("The application seems to be frozen.");
TShortString<30> MailButtonCaption(kDefaultMailButtonCaption);
TShortString<30> SaveButtonCaption(kDefaultSaveButtonCaption);
TShortString<30> PrintButtonCaption(kDefaultPrintButtonCaption);
TShortString<30> ShowButtonCaption("show bug report");
TShortString<30> ContinueButtonCaption("continue application");
TShortString<30> RestartButtonCaption("restart application");
TShortString<30> CloseButtonCaption("close application");

// HtmlPageRoutine lives with the page builder, its default.
TDisAsmListingRoutine DisAsmListingRoutine = nullptr;

// Keeps what follows the last backslash, slash or colon, so a drive-relative name works too:
// "C:\x\P.exe" and "D:P.exe" both give "P.exe". A name with none of them comes back whole, and one
// ending in a separator gives an empty string.
std::string ProgramNameOfFile(const std::string& exeFileName) {
  const size_t slash = exeFileName.find_last_of("\\/:");
  return slash == std::string::npos ? exeFileName : exeFileName.substr(slash + 1);
}

// Cuts at the last dot, searched only after the path is gone, so a dot in a folder name never
// counts: "x/P.v2.exe" gives "P.v2", and a name without a dot stays as it is.
std::string AppNameOfFile(const std::string& exeFileName) {
  std::string name = ProgramNameOfFile(exeFileName);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

namespace {

// Case-insensitive match of the placeholder starting at position at. The length check comes first,
// so the loop never reads past the end; callers pass at below text.size(), so the subtraction
// cannot wrap.
bool PlaceholderAt(const std::string& text, size_t at, std::string_view placeholder) {
  if (text.size() - at < placeholder.size()) return false;
  for (size_t i = 0; i < placeholder.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[at + i]), b = static_cast<unsigned char>(placeholder[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

}  // namespace

// One left-to-right scan: at a '%' each placeholder with a value is tried in table order, the
// first match is appended, and the scan resumes after it in text, so inserted values are never
// looked at again. Any other character, a lone '%' included, is copied; "100%%appname%%" keeps the
// first '%', expands the name, then keeps the last '%'.
std::string ExpandPlaceholders(const std::string& text, const TPlaceholderValues& values) {
  const std::pair<std::string_view, const std::optional<std::string>*> placeholders[] = {
      {kPlaceholderAppName, &values.appName},
      {kPlaceholderExceptMsg, &values.exceptMsg},
      {kPlaceholderLineBreak, &values.lineBreak},
  };
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '%') {
      for (const auto& [placeholder, value] : placeholders) {
        // A placeholder without a value is skipped, so its text falls through to the one-character
        // copy below and stays.
        if (!value->has_value() || !PlaceholderAt(text, at, placeholder)) continue;
        result += **value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result += text[at++];
  }
  return result;
}

#if !defined(_WIN32)
// Host builds have no linked image to fill it: every entry empty.
extern "C" const uint32_t qelPatchTable[kPatchEntryCount] = {};
#endif

}  // namespace qel
