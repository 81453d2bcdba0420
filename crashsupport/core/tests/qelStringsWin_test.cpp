// System error texts and the locale's decimal separator, as the i686 programs see them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qelStrings.h"

using namespace qel;

namespace {

// The system's own text for a code, made one line independently of the library.
std::string SystemText(DWORD code, HMODULE module) {
  char buf[1024];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD n = FormatMessageA(flags, module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  std::string s;
  for (DWORD i = 0; i < n; ++i) {
    if (buf[i] == '\r') s += ' ';
    else if (buf[i] != '\n') s += buf[i];
  }
  return s;
}

}  // namespace

TEST(ErrorText, SystemCodes) {
  const std::string fileNotFound = ErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fileNotFound, SystemText(ERROR_FILE_NOT_FOUND, nullptr));
  EXPECT_FALSE(fileNotFound.empty());
  EXPECT_EQ(fileNotFound.find_first_of("\r\n"), std::string::npos);
  // An access violation's status code is mapped to its Win32 code first.
  EXPECT_EQ(ErrorText(0xC0000005u), SystemText(ERROR_NOACCESS, nullptr));
}

namespace {

// Beside this program lies a stand-in network message module with texts of
// our own: the program's folder is searched first.
bool NetMessageModulePresent() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dll = path;
  dll.resize(dll.find_last_of('\\') + 1);
  return GetFileAttributesA((dll + "netmsg.dll").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The system's text without any module, or the fallback.
std::string WithoutModule(DWORD code) {
  const std::string system = SystemText(code, nullptr);
  char fallback[40];
  std::snprintf(fallback, sizeof fallback, "Unknown error $%lx", static_cast<unsigned long>(code));
  return system.empty() ? fallback : system;
}

}  // namespace

TEST(ErrorText, NetworkCodesConsultTheirMessageModule) {
  ASSERT_TRUE(NetMessageModulePresent());
  struct Case {
    DWORD code;
    std::string text;
  };
  const Case cases[] = {
      {2100, "First network message. "},
      {2102, "Network message 2102, on two lines. "},
      {2999, "Last network message. "},
      // a network code the module lacks
      {2500, WithoutModule(2500)},
      // outside the range the module is not asked, though it has these texts
      {2099, WithoutModule(2099)},
      {3000, WithoutModule(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorText(c.code), c.text);
  }
  EXPECT_EQ(ErrorText(2500), "Unknown error $9c4") << "the system itself has no text for it";
  EXPECT_NE(ErrorText(2099), "Below the network range. ");
  EXPECT_NE(ErrorText(3000), "Above the network range. ");
}

TEST(ErrorText, UnknownCodeGivesTheFallback) {
  EXPECT_EQ(ErrorText(0x3FFFFF00u), "Unknown error $3fffff00");
}

TEST(LocaleDecimalSep, ThreadLocaleAndByteSizes) {
  char buf[2] = {0, 0};
  const char expected = GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buf, 2) > 0 && buf[0] ? buf[0] : ',';
  EXPECT_EQ(LocaleDecimalSep(), expected);
  EXPECT_EQ(LocaleDecimalSep(), expected) << "cached";
  EXPECT_EQ(ByteSizeText(1536), std::string("1") + expected + "50 KB");
}
