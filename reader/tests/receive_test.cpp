/*
 * Feeds byte chunks to Receive_Chunk with a recording IFrameLists and checks what it lists, what
 * waits in the buffer and what it throws, and checks Peso_Formatado on its own. Reader carries the
 * unfinished bytes between calls, so a test models one stream by calling Feed repeatedly on the
 * same Reader. Each completed frame clears both lists and refills them, so after any read they
 * hold the newest decoded frame, and the ClearLists count tells how many reads completed one. The
 * Framing tests cut frames at every offset, mix in junk, noise and bad check bytes, and bound the
 * buffer under megabytes of noise.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Recepcao.h"
#include "FrameBytes.h"
#include "SysUtils.h"
#include "ZIVO_Unit.h"

using namespace reader;
using namespace reader::testing;

namespace {

// Records instead of displaying. ClearLists empties both lists, so they hold only the newest
// frame, and clears counts the frames listed.
struct TLists : IFrameLists {
  int clears = 0;
  std::vector<std::string> received, decoded;
  void ClearLists() override {
    ++clears;
    received.clear();
    decoded.clear();
  }
  void AddReceived(const std::string& l) override { received.push_back(l); }
  void AddDecoded(const std::string& l) override { decoded.push_back(l); }
};

// Builds the eighteen decoded lines from the strings the decoder should print. flags1 holds four
// and flags2 six characters, where '1' maps to True and anything else to False, in the order the
// lines appear.
std::vector<std::string> ExpectedLines(const std::string& status1, const std::string& display,
                                       const std::string& flags1, const std::string& status2,
                                       const std::string& flags2, const std::string& peso,
                                       const std::string& formatted, const std::string& tara) {
  auto tf = [](char c) { return std::string(c == '1' ? "True" : "False"); };
  return {"STATUS1 = " + status1, "  Display = " + display, "  Peso Negativo = " + tf(flags1[0]),
          "  Sobre Carga = " + tf(flags1[1]), "  Saturação = " + tf(flags1[2]),
          "  Sensor Movimento = " + tf(flags1[3]), "", "STATUS2 = " + status2, "  TR1 = " + tf(flags2[0]),
          "  TR2 = " + tf(flags2[1]), "  TR3 = " + tf(flags2[2]), "  SP1 = " + tf(flags2[3]),
          "  SP2 = " + tf(flags2[4]), "  SP3 = " + tf(flags2[5]), "", "Peso = " + peso,
          "Peso Formatado = " + formatted, "Tara = " + tara};
}

// One receiving side: buffer keeps the unfinished frame between Feed calls, and sep is the system
// decimal separator, a comma unless a test changes it.
struct Reader {
  std::string buffer;
  TLists lists;
  char sep = ',';
  void Feed(const std::string& chunk) { Receive_Chunk(buffer, chunk.data(), chunk.size(), sep, lists); }
};

const std::string kWorked = Frame(0x84, 0x80, "12345", "00000");

TEST(Receive, WorkedExampleInOneChunk) {
  // The check byte 0x04 is the XOR of every byte from STX through ETX. 0x02^0x84^0x80 = 0x06, the
  // digits 12345 give 0x31 and 00000 give 0x30, so 0x06^0x31^0x30^0x03 = 0x04.
  ASSERT_EQ(kWorked, Bytes({0x02, 0x84, 0x80, '1', '2', '3', '4', '5', '0', '0', '0', '0', '0', 0x03, 0x04}));
  Reader r;
  r.Feed(kWorked);
  EXPECT_EQ(r.lists.clears, 1);
  // The received line is the frame minus its leading STX.
  EXPECT_EQ(r.lists.received, std::vector<std::string>{kWorked.substr(1)});
  EXPECT_EQ(r.lists.decoded, ExpectedLines("010000100", "0,01", "0000", "010000000", "000000", "12345", "123,45",
                                           "00000"));
  EXPECT_EQ(r.buffer, "");
}

TEST(Receive, FlagsAndFactorsAsSent) {
  // Negative + motion, x1; overload + saturation, x0.1; all STATUS2 bits.
  Reader r;
  // Status 0x99 lists Display 1, so 01234 formats as 1234.
  r.Feed(Frame(0x99, 0x80, "01234", "00100"));
  EXPECT_EQ(r.lists.decoded, ExpectedLines("010011001", "1", "1001", "010000000", "000000", "01234", "1234",
                                           "00100"));
  // 0xFE sets all six STATUS2 flags, and 0xE2 lists Display 0,1, giving 123,4.
  r.Feed(Frame(0xE2, 0xFE, "01234", "00007"));
  EXPECT_EQ(r.lists.decoded, ExpectedLines("011100010", "0,1", "0110", "011111110", "111111", "01234", "123,4",
                                           "00007"));
  EXPECT_EQ(r.lists.clears, 2);
}

TEST(Receive, FrameSplitOverTwoChunksDecodesOnceAfterTheSecond) {
  Reader r;
  r.Feed(kWorked.substr(0, 8));
  EXPECT_EQ(r.lists.clears, 0);
  // Eight bytes are not a frame yet: nothing is listed and they wait unchanged.
  EXPECT_EQ(r.buffer, kWorked.substr(0, 8)) << "the unfinished frame waits as received";
  r.Feed(kWorked.substr(8));
  EXPECT_EQ(r.lists.clears, 1);
  EXPECT_EQ(r.lists.decoded.back(), "Tara = 00000");
  EXPECT_EQ(r.buffer, "");
}

TEST(Receive, FactorUsesTheSystemSeparatorOnOutput) {
  Reader r;
  r.sep = '.';
  // The dot reaches only the output; the display factor 0,1 is still read from the frame's own
  // text.
  r.Feed(Frame(0x82, 0x80, "01234", "00000"));
  EXPECT_EQ(r.lists.decoded.at(16), "Peso Formatado = 123.4");
  r.Feed(kWorked);
  EXPECT_EQ(r.lists.decoded.at(16), "Peso Formatado = 123.45");
}

TEST(Receive, WeightThatIsNoNumberRaisesAfterPesoLineAndTheNextFrameDecodes) {
  Reader r;
  // The throw comes after the Peso line, so sixteen lines remain listed.
  EXPECT_THROW(r.Feed(Frame(0x84, 0x80, "12A45", "00000")), zf::EConvertError);
  ASSERT_EQ(r.lists.decoded.size(), 16u);
  EXPECT_EQ(r.lists.decoded.back(), "Peso = 12A45");
  EXPECT_EQ(r.buffer, "") << "the buffer is emptied even when decoding raises";
  r.Feed(kWorked);
  EXPECT_EQ(r.lists.decoded.size(), 18u);
  EXPECT_EQ(r.lists.decoded.at(16), "Peso Formatado = 123,45");
}

TEST(PesoFormatado, ProductInShortestGeneralForm) {
  struct Case {
    const char *peso, *display;
    char sep;
    const char* out;
  };
  // Worked cases: 00100 times Display 000 is 0, 00002 times 111 is 222, and 1E-10 times 0,01
  // prints as 1E-12. A leading space is accepted, a minus sign is kept, and 1,5 reads with the
  // comma separator.
  const Case cases[] = {
      {"12345", "0,01", ',', "123,45"}, {"01234", "0,1", ',', "123,4"},  {"01234", "0,1", '.', "123.4"},
      {"12345", "1", ',', "12345"},     {"00000", "0,01", ',', "0"},     {"00010", "0,01", ',', "0,1"},
      {"99999", "0,01", '.', "999.99"}, {"00100", "000", ',', "0"},      {"00002", "111", ',', "222"},
      {"1E-10", "0,01", ',', "1E-12"},  {" 1234", "0,1", ',', "123,4"}, {"-1234", "0,01", ',', "-12,34"},
      {"1,5", "1", ',', "1,5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Peso_Formatado(c.peso, c.display, c.sep), c.out) << c.peso << " " << c.display;
  // A letter, blank text, a dot on a comma system, a second comma, a bare exponent, a lone sign
  // and hex forms all raise.
  for (const char* bad : {"12A45", "", "     ", "1.5", "1,2,3", "E5", "1E", "+", "0x10", "$1F"}) {
    EXPECT_THROW(Peso_Formatado(bad, "1", ','), zf::EConvertError) << bad;
  }
  // On a dot system the comma of a weight is no separator.
  EXPECT_THROW(Peso_Formatado("1,5", "1", '.'), zf::EConvertError);
  // The display text is converted as well, so a display of $10 raises.
  EXPECT_THROW(Peso_Formatado("00001", "$10", ','), zf::EConvertError);
}

// The framing of what arrives, with the real decoding behind it: bytes as a
// scale sending without pause delivers them to reads that end anywhere.

// A frame and the fields the reader must show for it (comma separator).
struct TSent {
  int status1, status2;
  std::string peso, tara, formatted;
  std::string bytes;  // as sent; empty: built from the fields
  // Built from the fields by Frame unless explicit bytes were given.
  std::string Raw() const { return bytes.empty() ? Frame(status1, status2, peso, tara) : bytes; }
  std::vector<std::string> Lines() const { return DecodedLines(status1, status2, peso, formatted, tara); }
};

// The lists hold exactly this frame: its text (cleaned) and its fields.
void ExpectShows(const Reader& r, const TSent& f) {
  // The received line is Remove_Invalidos of the whole raw frame, so whatever the cleaning drops,
  // STX among it, is dropped here too.
  EXPECT_EQ(r.lists.received, std::vector<std::string>{Remove_Invalidos(f.Raw())});
  EXPECT_EQ(r.lists.decoded, f.Lines());
}

std::string WithCheck(std::string f, int ck) {
  // Overwrites only the last byte, the check byte.
  f.back() = static_cast<char>(ck);
  return f;
}

const TSent kWorkedSent{0x84, 0x80, "12345", "00000", "123,45"};
const TSent kFlags{0x99, 0x80, "01234", "00100", "1234"};
const TSent kAll{0xE2, 0xFE, "98765", "00007", "9876,5"};
const TSent kBlankTare{0x84, 0x80, "12345", "", "123,45"};
// Check bytes that are STX, ETX or bytes the cleaning removes.
const TSent kCheckStx{0x84, 0x80, "12345", "00006", "123,45"};
// 0x04^0x07 = 0x03: the check byte is ETX.
const TSent kCheckEtx{0x84, 0x80, "12345", "00007", "123,45"};
// 0x04^0x04 = 0x00: the check byte is NUL.
const TSent kCheckNul{0x84, 0x80, "12345", "00004", "123,45"};
// '6'^'0' = 0x06 and '8'^'0' = 0x08, so 0x04^0x06^0x08 = 0x0A, an LF.
const TSent kCheckLf{0x84, 0x80, "12345", "00068", "123,45"};
// 0x04^0x09 = 0x0D: the check byte is CR.
const TSent kCheckCr{0x84, 0x80, "12345", "00009", "123,45"};
// Status 0x94 adds 0x10 and tare 00005 adds 0x05 to the worked 0x04, giving 0x11.
const TSent kCheckXon{0x94, 0x80, "12345", "00005", "123,45"};
// CR LF and NUL inside the frame, counted in its check byte.
const TSent kPadded{0x82, 0x80, "01234", "00010", "123,4",
                    [] {
                      // The CR, LF and NUL count in the XOR, yet the fields still decode as 01234
                      // and 00010.
                      std::string f = Bytes({0x02, 0x82, 0x0D, 0x0A, 0x80}) + "012" + Bytes({0x00}) + "3400010" +
                                      Bytes({0x0D, 0x03});
                      // The XOR runs over all 18 bytes through ETX, which makes 19 bytes with the
                      // check byte.
                      char x = 0;
                      for (char c : f) x = static_cast<char>(x ^ c);
                      return f + x;
                    }()};

TEST(Framing, TheFixturesAreWhatTheyClaim) {
  EXPECT_EQ(kWorkedSent.Raw(), Bytes({0x02, 0x84, 0x80, '1', '2', '3', '4', '5', '0', '0', '0', '0', '0', 0x03, 0x04}));
  // 0x02^0x84^0x80 = 0x06, the digits 12345 give 0x31, and with ETX 0x03 the check byte is 0x34.
  EXPECT_EQ(kBlankTare.Raw(), Bytes({0x02, 0x84, 0x80, '1', '2', '3', '4', '5', 0x03, 0x34}));
  EXPECT_EQ(kCheckStx.Raw().back(), 0x02);
  EXPECT_EQ(kCheckEtx.Raw().back(), 0x03);
  EXPECT_EQ(kCheckNul.Raw().back(), 0x00);
  EXPECT_EQ(kCheckLf.Raw().back(), 0x0A);
  EXPECT_EQ(kCheckCr.Raw().back(), 0x0D);
  EXPECT_EQ(kCheckXon.Raw().back(), 0x11);
  // 5 bytes, 3 digits, the NUL, 7 digits, CR and ETX, then the check byte: 19.
  EXPECT_EQ(kPadded.Raw().size(), 19u);
}

// Two frames back to back, read in two or three pieces cut at every pair of
// offsets: after each read the lists show the newest frame completed so far,
// listed once, and nothing before the first frame is complete.
TEST(Framing, EveryCutOfTwoFramesOverTwoAndThreeReads) {
  // Covers a blank tare before and after a full frame, check bytes equal to STX or ETX on either
  // side, and padding next to a NUL or LF check byte.
  const std::pair<const TSent*, const TSent*> pairs[] = {
      {&kFlags, &kAll},         {&kBlankTare, &kWorkedSent}, {&kWorkedSent, &kBlankTare}, {&kCheckStx, &kCheckEtx},
      {&kCheckEtx, &kCheckStx}, {&kCheckCr, &kCheckXon}, {&kPadded, &kCheckNul},  {&kCheckLf, &kPadded},
  };
  for (const auto& [first, second] : pairs) {
    const std::string a = first->Raw(), both = a + second->Raw();
    const size_t n = both.size();
    // i and j take every pair with 0 ≤ i ≤ j ≤ n, so reads may be empty. For the worked and
    // blank-tare pair n is 25, which gives 351 cut pairs.
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        SCOPED_TRACE(::testing::Message() << "frames " << first->peso << "/" << first->tara << " + " << second->peso
                                          << "/" << second->tara << ", cuts " << i << " " << j);
        Reader r;
        int listed = 0;    // frames completed by the reads so far
        int listings = 0;  // reads that completed a frame
        for (const auto& [from, to] : {std::pair{size_t{0}, i}, std::pair{i, j}, std::pair{j, n}}) {
          r.Feed(both.substr(from, to - from));
          // The second frame is complete only when all n bytes are in, and the first once a.size()
          // bytes are. With a 15-byte first frame, a read ending at offset 15 gives complete 1.
          const int complete = to == n ? 2 : to >= a.size() ? 1 : 0;
          // Only a read that completes a new frame may relist. Reads that complete nothing must
          // leave the lists and clears as they were.
          if (complete > listed) {
            ++listings;
            ExpectShows(r, complete == 2 ? *second : *first);
            listed = complete;
          }
          EXPECT_EQ(r.lists.clears, listings) << "one listing per read that completes a frame";
          // Ends the whole test at the first failure, so one bad cut does not print hundreds of
          // traces.
          if (::testing::Test::HasFailure()) return;
        }
        // Once both frames are in, nothing may wait in the buffer.
        EXPECT_EQ(r.buffer, "");
      }
    }
  }
}

// Reads of whole or partial frames with junk, noise and bad frames among them.
TEST(Framing, WhatEachReadShows) {
  // The last of the forty frames carries 00040, and status 0x81 gives factor 1, so it formats as
  // 40.
  const TSent kForty{0x81, 0x80, "00040", "00002", "40"};
  const TSent kOneField{0x81, 0x80, "00100", "", "100"};
  std::string forty;
  for (int i = 1; i <= 40; ++i) {
    std::string digits = std::to_string(i);
    // Padded to five digits: 7 becomes 00007.
    forty += Frame(0x81, 0x80, std::string(5 - digits.size(), '0') + digits, "00002");
  }
  const std::string flags = kFlags.Raw(), all = kAll.Raw();
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<const TSent*> shown;  // after each read; nullptr: nothing listed yet
    int listings;
  };
  const Case cases[] = {
      {"forty frames in one read", {forty}, {&kForty}, 1},
      {"a frame and a half, then the rest", {flags + all.substr(0, 7), all.substr(7)}, {&kFlags, &kAll}, 2},
      {"a frame and a half, then the rest and a frame",
       {flags + all.substr(0, 7), all.substr(7) + kWorkedSent.Raw()},
       {&kFlags, &kWorkedSent},
       2},
      {"junk before a frame", {"ABC\r\n\xFF\x03\x03\x80" + flags}, {&kFlags}, 1},
      {"noise after a frame is dropped", {flags + "\x81\x90\x03\x35", all}, {&kFlags, &kAll}, 2},
      {"a start cut short by the next frame", {Bytes({0x02, 0x84, 0x80, '1', '2'}) + flags}, {&kFlags}, 1},
      {"a start cut short, then the frame", {Bytes({0x02, 0x84, 0x80, '1', '2'}), flags}, {nullptr, &kFlags}, 1},
      {"a wrong check byte is not shown", {WithCheck(flags, flags.back() ^ 0x01)}, {nullptr}, 0},
      {"a wrong check byte then a good frame", {WithCheck(flags, 0x03) + all}, {&kAll}, 1},
      {"a good frame then a wrong check byte", {flags + WithCheck(all, 0x02)}, {&kFlags}, 1},
      {"a blank tare field alone", {kBlankTare.Raw()}, {&kBlankTare}, 1},
      // Bytes alike: the one field a 10-byte frame carries stands where the weight does.
      {"a blank weight field alone", {Frame(0x81, 0x80, "", "00100")}, {&kOneField}, 1},
      {"a blank tare field then a full frame", {kBlankTare.Raw(), flags}, {&kBlankTare, &kFlags}, 2},
      {"CR LF between frames", {"\r\n" + flags + "\r\n", all + "\r\n"}, {&kFlags, &kAll}, 2},
      {"CR LF and NUL inside a frame", {kPadded.Raw()}, {&kPadded}, 1},
      {"check byte NUL", {kCheckNul.Raw()}, {&kCheckNul}, 1},
      {"check byte LF", {kCheckLf.Raw()}, {&kCheckLf}, 1},
      {"check byte CR", {kCheckCr.Raw()}, {&kCheckCr}, 1},
      {"check byte XON", {kCheckXon.Raw()}, {&kCheckXon}, 1},
      {"check byte STX, then nothing", {kCheckStx.Raw()}, {&kCheckStx}, 1},
      {"check byte ETX, then nothing", {kCheckEtx.Raw()}, {&kCheckEtx}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.reads.size(), c.shown.size());
    Reader r;
    for (size_t k = 0; k < c.reads.size(); ++k) {
      // No case may throw: every frame here has numeric fields.
      EXPECT_NO_THROW(r.Feed(c.reads[k])) << "read " << k;
      if (c.shown[k]) {
        ExpectShows(r, *c.shown[k]);
      } else {
        EXPECT_TRUE(r.lists.decoded.empty()) << "read " << k;
      }
    }
    // Counts reads that completed a frame; junk, noise and bad check bytes add none.
    EXPECT_EQ(r.lists.clears, c.listings);
  }
}

// A frame whose both fields are blank decodes with an empty weight, which the
// formatted weight cannot convert; the frames after it decode as usual.
TEST(Framing, BothFieldsBlankListUpToTheWeightAndRaise) {
  const std::string blank = Frame(0x84, 0x86, "", "");
  // 0x02^0x84^0x86 = 0x00, so with ETX the check byte is 0x03 as well.
  ASSERT_EQ(blank, Bytes({0x02, 0x84, 0x86, 0x03, 0x03}));
  Reader r;
  EXPECT_THROW(r.Feed(blank), zf::EConvertError);
  std::vector<std::string> upToWeight = DecodedLines(0x84, 0x86, "", "", "");
  // Keeps the lines up to Peso, which are listed before the empty weight raises.
  upToWeight.resize(16);
  EXPECT_EQ(r.lists.decoded, upToWeight);
  // The received text keeps both 0x03 bytes, the ETX and the check byte.
  EXPECT_EQ(r.lists.received, std::vector<std::string>{Bytes({0x84, 0x86, 0x03, 0x03})});
  EXPECT_EQ(r.buffer, "");
  // A split frame after the failure still decodes, so the raise left no bytes behind.
  r.Feed(kWorkedSent.Raw().substr(0, 4));
  r.Feed(kWorkedSent.Raw().substr(4));
  ExpectShows(r, kWorkedSent);
}

// Whatever arrives, what waits between reads stays within two frames' length.
TEST(Framing, BufferStaysBoundedWhateverArrives) {
  // Two frames of at most 15 bytes each.
  constexpr size_t kBound = 30;
  std::mt19937 rng(42);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) {
    // Without any STX, no frame can start anywhere in the noise.
    do c = static_cast<char>(rng()); while (c == '\x02');
  }
  struct Case {
    const char* name;
    std::string bytes;
    size_t readSize;
  };
  const Case cases[] = {
      {"1 MB of 0xFF in one read", std::string(1 << 20, '\xFF'), 1 << 20},
      {"1 MB of noise without STX in one read", noise, 1 << 20},
      {"1 MB of noise without STX in 2048-byte reads", noise, 2048},
      {"STX then 1 MB of CR", "\x02" + std::string(1 << 20, '\r'), 1 << 20},
      {"STX and status bytes then 1 MB of NUL in 2048-byte reads",
       Bytes({0x02, 0x84, 0x80}) + std::string(1 << 20, '\0'), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    for (size_t at = 0; at < c.bytes.size(); at += c.readSize) {
      EXPECT_NO_THROW(r.Feed(c.bytes.substr(at, c.readSize)));
      // ASSERT ends the test at the first read that leaves too much waiting.
      ASSERT_LE(r.buffer.size(), kBound) << "after " << at + c.readSize << " bytes";
    }
    // A small capacity shows that no whole 2048-byte or 1 MB read was ever copied into the buffer.
    EXPECT_LT(r.buffer.capacity(), size_t{4096}) << "the whole read was never kept";
    EXPECT_EQ(r.lists.clears, 0);
    // A good frame after the noise must still decode, so the bounding left no stale bytes in front
    // of it.
    r.Feed(kWorkedSent.Raw());
    ExpectShows(r, kWorkedSent);
    EXPECT_EQ(r.buffer, "");
  }
}

}  // namespace
