// Every setting's type, capacity and default; placeholders.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "qelExceptSettings.h"

namespace qel {
namespace {

// Chooses the comparison at compile time by the setting's type: bool and uint32_t against the cast
// expected value, std::string against a string made from it, and anything else through Str(),
// which the TShortString settings have.
template <class T, class V>
void ExpectSetting(const char* name, const T& setting, V expected) {
  SCOPED_TRACE(name);
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint32_t>) {
    EXPECT_EQ(setting, static_cast<T>(expected));
  } else if constexpr (std::is_same_v<T, std::string>) {
    EXPECT_EQ(setting, std::string(expected));
  } else {
    EXPECT_EQ(setting.Str(), std::string(expected));
  }
}

// The static_assert fails the build when a setting's declared type changes, and #name labels the
// trace. The macro expands to two statements, so it only works as a statement of its own.
#define SETTING(name, type, value)                          \
  static_assert(std::is_same_v<decltype(name), type>, #name); \
  ExpectSetting(#name, name, value)

// One row per setting, in the settings file's order, giving each default and its exact type; a new
// setting needs a row here too.
TEST(Settings, EveryDefaultWithItsType) {
  SETTING(MainThreadId, uint32_t, 0);
  SETTING(CatchExceptions, bool, true);
  SETTING(PatchRtlGui, bool, true);
  SETTING(FreezeTimeout, uint32_t, 0);
  SETTING(ShowExceptBox, bool, true);
  SETTING(PauseRunningThreads, bool, true);
  SETTING(AutoSaveBugReport, bool, false);
  SETTING(AutoMailBugReport, bool, false);
  SETTING(CopyBugReportToClipboard, bool, true);
  SETTING(AutoContinue, bool, false);
  SETTING(AutoRestartSeconds, uint32_t, 0);
  SETTING(AutoCloseSeconds, uint32_t, 0);
  SETTING(AutoDelaySeconds, uint32_t, 60);
  SETTING(DefaultButton, uint32_t, 0);
  SETTING(BugReportVisible, bool, false);
  SETTING(OwnerDrawnButtons, bool, true);
  SETTING(ConsoleOutput, bool, true);
  SETTING(ResetFpuOnException, bool, false);
  SETTING(IgnoredExceptionClasses, std::string, "");
  SETTING(HtmlMode, bool, false);

  SETTING(ListAllThreads, bool, true);
  SETTING(ListModules, bool, true);
  SETTING(ListHardware, bool, true);
  SETTING(ShowCommandLine, bool, true);
  SETTING(HideItemsWithoutLineNumber, bool, false);
  SETTING(ShowRelativeAddresses, bool, true);
  SETTING(ShowRelativeLines, bool, true);
  SETTING(ListAllStackCandidates, bool, false);
  SETTING(DisAsmListingOption, bool, false);
  SETTING(DisAsmLineLimit, uint32_t, 20);
  SETTING(ScreenShotSetting, uint32_t, 102400);

  SETTING(MailAddresses, TShortString<75>, "bugreport@zivo.example");
  SETTING(MailFrom, std::string, "");
  SETTING(MailSubject, TShortString<50>, "bug report");
  SETTING(AttachBugReportFile, bool, true);
  SETTING(DeleteAttachmentsAfterSending, bool, false);
  SETTING(AdditionalAttachments, std::string, "");
  SETTING(SendViaDirectSmtp, bool, false);
  SETTING(SendViaSmtpServer, bool, false);
  SETTING(SendViaMapi, bool, true);
  SETTING(SendViaMailto, bool, true);
  SETTING(SmtpServer, TShortString<50>, "");
  SETTING(SmtpPort, uint32_t, 25);
  SETTING(SmtpAccount, TShortString<50>, "");
  SETTING(SmtpPassword, TShortString<75>, "");
  SETTING(MailSentMessage, TShortString<200>, "The mail was sent successfully.");
  SETTING(MailFailedMessage, TShortString<200>, "Sorry, sending the mail didn't work.");

  SETTING(BugReportFile, TShortString<255>, "bugreport.txt");
  SETTING(BugReportFileSizeLimit, uint32_t, 50000);
  // The box title's default is the bare placeholder, checked as stored, before any expansion.
  SETTING(ExceptBoxTitle, TShortString<100>, "%appname%");
  SETTING(ExceptMessage, TShortString<255>, "An error occurred in the application.");
  SETTING(FrozenMessage, TShortString<255>, "The application seems to be frozen.");
  SETTING(MailButtonCaption, TShortString<30>, "mail bug report");
  SETTING(SaveButtonCaption, TShortString<30>, "save bug report");
  SETTING(PrintButtonCaption, TShortString<30>, "print bug report");
  SETTING(ShowButtonCaption, TShortString<30>, "show bug report");
  SETTING(ContinueButtonCaption, TShortString<30>, "continue application");
  SETTING(RestartButtonCaption, TShortString<30>, "restart application");
  SETTING(CloseButtonCaption, TShortString<30>, "close application");

  // HtmlPageRoutine's default, the page builder, is checked beside the builder.
  EXPECT_EQ(DisAsmListingRoutine, nullptr);
}

TEST(Settings, ShortStringsKeepTheirCapacity) {
  // A length byte and room for N characters, as stored.
  EXPECT_EQ(sizeof(TShortString<75>), 76u);
  // Both sizes hold because every member is a byte, so the struct has no padding: N characters
  // plus the length byte.
  EXPECT_EQ(sizeof(TShortString<255>), 256u);
  // A copy, so the global setting stays as it is for the other tests.
  TShortString<75> password = SmtpPassword;
  // Assign cuts at the capacity: of 100 characters only the first 75 are kept.
  password.Assign(std::string(100, 'p'));  // the plain text of a long scrambled password
  EXPECT_EQ(password.Str(), std::string(75, 'p'));
  password.Assign("secret");
  EXPECT_EQ(password.Str(), "secret");
  // An empty text sets the length to 0, and Str() then gives an empty string.
  password.Assign("");
  EXPECT_EQ(password.Str(), "");
}

TEST(Settings, Placeholders) {
  // Values in declaration order: appName, exceptMsg, lineBreak.
  const TPlaceholderValues all{"Tarvik.exe", "Access violation", "\r\n"};
  struct {
    const char* text;
    TPlaceholderValues values;
    const char* expected;
  } cases[] = {
      {"%appname%", all, "Tarvik.exe"},
      {"An error: %exceptMsg%.%LF%Sorry", all, "An error: Access violation.\r\nSorry"},
      {"%APPNAME% - %appname% %ExceptMSG%%lf%", all, "Tarvik.exe - Tarvik.exe Access violation\r\n"},
      // What a value brings in is not expanded again, whichever comes first.
      {"%exceptMsg%|%appname%", {"%LF%", "100% of %appname%%LF%", "\r\n"}, "100% of %appname%%LF%|%LF%"},
      // A placeholder without a value stays; so do broken ones and lone "%".
      {"%appname%: %exceptMsg%%LF%", {"T.exe", std::nullopt, std::nullopt}, "T.exe: %exceptMsg%%LF%"},
      {"%LF%<%exceptmsg>%appname", all, "\r\n<%exceptmsg>%appname"},
      {"100%%appname%%", all, "100%Tarvik.exe%"},
      {"", all, ""},
  };
  // The cases cover mixed case, values that hold placeholders and stay unexpanded, placeholders
  // without a value, unclosed ones and a doubled '%', where the first '%' is copied and the match
  // starts at the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExpandPlaceholders(c.text, c.values), c.expected);
  }
  // The program's name with its extension; the bug report file's without.
  struct { const char* file; const char* program; const char* app; } names[] = {
      {"C:\\Programas\\Lunsel.exe", "Lunsel.exe", "Lunsel"},
      {"C:/x/y/Tarvik.v2.exe", "Tarvik.v2.exe", "Tarvik.v2"},
      {"D:Tarvik", "Tarvik", "Tarvik"},
  };
  // A colon counts as a separator, as in a drive-relative name, and only the text from the last
  // dot on is cut, so a name with several dots keeps all but its last part.
  for (const auto& n : names) {
    EXPECT_EQ(ProgramNameOfFile(n.file), n.program);
    EXPECT_EQ(AppNameOfFile(n.file), n.app);
  }
}

}  // namespace
}  // namespace qel
