// The real Lunsel.exe on one end of a virtual null-modem cable (COM<A>, its
// stored start port COM8); the test writes whole and cut frames into the far
// end (COM<B>) as a scale sending without pause delivers them to 50 ms reads,
// and reads what the program lists. Each write waits until the program has
// listed what the bytes so far complete, so the next write lands in a later read.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FrameBytes.h"
#include "LaneTools.h"

using namespace reader::testing;

namespace {

constexpr DWORD kWait = 10000;

struct TSent {
  int status1, status2;
  std::string peso, tara, formatted;  // formatted with a comma; the test puts the system's separator in
  std::string Bytes() const { return Frame(status1, status2, peso, tara); }
};

class LunselStream : public ::testing::Test {
protected:
  void SetUp() override {
    char sepText[4] = {};
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sepText, sizeof sepText);
    sep = sepText[0] ? sepText[0] : '.';
    ASSERT_NE(lunsel.Window(), nullptr) << "Lunsel's window";
    lunsel.Click("Conectar");
    ASSERT_TRUE(IsWindowEnabled(lunsel.Control("Button", "Desconectar"))) << "Lunsel connected to COM8";
    ASSERT_TRUE(peer.Ok());
  }
  std::vector<std::string> Lines(const TSent& t) const {
    std::string formatted = t.formatted;
    for (char& c : formatted)
      if (c == ',') c = sep;
    return DecodedLines(t.status1, t.status2, t.peso, formatted, t.tara);
  }
  // Writes the bytes, then waits for the listing of the frame they complete.
  void WriteAndExpect(const std::string& bytes, const TSent& shown, const char* step) {
    ASSERT_TRUE(peer.Write(bytes)) << step;
    EXPECT_EQ(WaitForDecoded(lunsel.Window(), Lines(shown), kWait), Lines(shown)) << step;
  }

  TProgram lunsel{LUNSEL_EXE, "Leitor de Balança - Protocolo ZIVO"};
  TFarEnd peer{ComFromEnv("ZIVO_COM_B", 9)};
  char sep = ',';
};

const TSent kA{0x99, 0x80, "01234", "00100", "1234"};
const TSent kB{0xE2, 0xFE, "98765", "00007", "9876,5"};
const TSent kC{0x84, 0x80, "12345", "00000", "123,45"};

TEST_F(LunselStream, ReadsEndingInsideAFrameShowEachFrameAsSent) {
  for (const size_t cut : {size_t{5}, size_t{9}}) {
    const std::string b = kB.Bytes();
    const std::string when = "cut after " + std::to_string(cut);
    WriteAndExpect(kA.Bytes() + b.substr(0, cut), kA, (when + ": a frame and the start of the next").c_str());
    WriteAndExpect(b.substr(cut), kB, (when + ": the rest of the frame").c_str());
    WriteAndExpect(kC.Bytes(), kC, (when + ": a third frame").c_str());
  }
  EXPECT_TRUE(lunsel.Running());
}

TEST_F(LunselStream, FortyFramesAtOnceShowTheNewest) {
  std::string all;
  for (int i = 1; i <= 40; ++i) {
    char digits[6];
    std::snprintf(digits, sizeof digits, "%05d", i);
    all += Frame(0x81, 0x80, digits, "00002");
  }
  WriteAndExpect(kC.Bytes(), kC, "a frame first");
  WriteAndExpect(all, {0x81, 0x80, "00040", "00002", "40"}, "forty frames in one write");
  Sleep(500);
  EXPECT_EQ(WaitForDecoded(lunsel.Window(), Lines({0x81, 0x80, "00040", "00002", "40"}), 0),
            Lines({0x81, 0x80, "00040", "00002", "40"}))
      << "nothing else listed afterwards";
  EXPECT_TRUE(lunsel.Running());
}

}  // namespace
