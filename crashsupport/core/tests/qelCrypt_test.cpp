/*
 * Checks the Blowfish and Base64 routines of qelCrypt.h against fixed expected values and against
 * independent models built in the helpers. With both counter halves zero and legacy off,
 * BlowfishBuffer is used as plain ECB through Ecb, and the other modes are expressed in terms of
 * that. Legacy mode is modelled as ECB on byte-reversed 8-byte blocks. Counter mode is modelled as
 * XOR with ECB-encrypted CounterBlock values. Base64 output is also compared with the system
 * base64 tool run through popen. Seeded generators make every random case repeat on each run.
 */
#include "qelCrypt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

using namespace qel;

namespace {

// Reads the text two hex digits at a time into one byte each, so "0A1" gives the single byte 0x0A.
// A trailing odd digit is dropped because the loop needs i + 1 < size.
std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes each byte as its high nibble then its low nibble in upper case, so 0xAB becomes "AB",
// matching the case of the expected strings.
std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The block is taken by value, so the caller's string is untouched. Encryption happens in place
// with a zero counter and legacy off.
std::string Ecb(std::string block, const std::string& key, bool encrypt) {
  BlowfishBuffer(block.data(), static_cast<uint32_t>(block.size()), encrypt, key, 0, 0, false);
  return block;
}

// The counter block as the caller's two halves give it, plus `steps`, as an
// 8-byte big-endian number (byte 7 lowest).
std::string CounterBlock(uint32_t high, uint32_t low, uint64_t steps) {
  // Each half is written least significant byte first: high 0x01020304 and low 0x05060708 give
  // bytes 08 07 06 05 04 03 02 01.
  std::string b(8, '\0');
  for (int i = 0; i < 4; ++i) {
    b[static_cast<size_t>(i)] = static_cast<char>(low >> (8 * i));
    b[static_cast<size_t>(4 + i)] = static_cast<char>(high >> (8 * i));
  }
  uint64_t v = 0;
  // Reads the eight bytes back as one big-endian number, byte 0 highest.
  for (unsigned char c : b) v = v << 8 | c;
  // Unsigned addition wraps modulo 2^64, which is how an all-ones counter plus one becomes the
  // zero block.
  v += steps;
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return b;
}

// Each byte is the low 8 bits of one generator output. The fixed seeds in the tests make a failing
// case reproducible.
std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

TEST(Blowfish, PublishedEcbVectors) {
  // key, clear text, cipher text (big-endian blocks)
  const char* vectors[][3] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const auto& v : vectors) {
    const std::string key = Hex(v[0]);
    // Each vector is checked both ways: clear text to cipher text, then cipher text back to clear
    // text under the same key.
    EXPECT_EQ(ToHex(Ecb(Hex(v[1]), key, true)), v[2]) << "key " << v[0];
    EXPECT_EQ(ToHex(Ecb(Hex(v[2]), key, false)), v[1]) << "key " << v[0];
  }
}

TEST(Blowfish, PublishedVariableKeyVectors) {
  const std::string key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* expected[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  // Every key is a prefix of the 24-byte key, from 1 to 24 bytes, always encrypting the same
  // block. Index len - 1 picks its expected cipher text.
  for (size_t len = 1; len <= 24; ++len)
    EXPECT_EQ(ToHex(Ecb(Hex("FEDCBA9876543210"), key.substr(0, len), true)), expected[len - 1]) << "key length " << len;
  // Every password byte counts: no cut at 56 bytes.
  std::string longKey(72, '\0');
  // Fills the key with bytes 0 to 71, so the 56-byte prefix and the full key differ only past byte
  // 56.
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<char>(i);
  EXPECT_NE(Ecb("12345678", longKey, true), Ecb("12345678", longKey.substr(0, 56), true));
}

TEST(Blowfish, LegacyModeIsEcbOnTheReversedBlock) {
  std::mt19937 rng(5);
  // Reverses each whole 8-byte group in place and leaves a shorter tail as it is.
  const auto reverse8 = [](std::string s) {
    for (size_t at = 0; at + 8 <= s.size(); at += 8) std::reverse(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + 8));
    return s;
  };
  // Each round uses a key of 1 to 20 bytes and data of 8 to 32 bytes, always a whole number of
  // blocks.
  for (int round = 0; round < 50; ++round) {
    const std::string key = Random(rng, 1 + rng() % 20);
    const std::string data = Random(rng, 8 * (1 + rng() % 4));
    std::string legacy = data;
    LegacyEncryptStr(legacy, key);
    // Legacy output must equal ECB applied to the reversed blocks, with the result reversed again.
    EXPECT_EQ(legacy, reverse8(Ecb(reverse8(data), key, true)));
    EXPECT_NE(legacy, Ecb(data, key, true));
    // Legacy decryption must restore the original data.
    LegacyDecryptStr(legacy, key);
    EXPECT_EQ(legacy, data);
  }
  // A block symmetric under the reversal encrypts alike in both modes.
  std::string symmetric = Hex("0102030404030201");
  // The input reads the same reversed, so only the final reversal of the output separates the
  // legacy result from plain ECB.
  const std::string ecb = Ecb(symmetric, "pw", true);
  LegacyEncryptStr(symmetric, "pw");
  EXPECT_EQ(ToHex(symmetric), ToHex(reverse8(ecb)));
}

TEST(Blowfish, OnlyWholeBlocksChange) {
  // Both legacy and non-legacy modes, at counter 0 (ECB) and 7 (counter mode), must change only
  // the first 8 of 12 bytes.
  for (bool legacy : {false, true})
    for (uint32_t low : {0u, 7u}) {
      std::string buf = "abcdefghijkl";  // 12 bytes
      BlowfishBuffer(buf.data(), 12, true, "secret", 0, low, legacy);
      EXPECT_EQ(buf.substr(8), "ijkl");
      EXPECT_NE(buf.substr(0, 8), "abcdefgh");
    }
  // Seven bytes are less than one block, so every decrypt and encrypt form, at either counter,
  // must leave them as they are.
  std::string seven = "abcdefg";
  LegacyEncryptStr(seven, "secret");
  EXPECT_EQ(seven, "abcdefg");
  LegacyDecryptStr(seven, "secret");
  EXPECT_EQ(seven, "abcdefg");
  DecryptStrCtr(seven, "secret", 0, 1);
  EXPECT_EQ(seven, "abcdefg");
  DecryptStrCtr(seven, "secret", 0, 0);
  EXPECT_EQ(seven, "abcdefg");
}

TEST(Blowfish, CounterModeKeystream) {
  const std::string key = "mail password key";
  const struct {
    uint32_t high, low;
  } counters[] = {{0, 1}, {0x01020304, 0x05060708}, {0xFFFFFFFF, 0x11223344}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x12, 0xFFFFFFFF}};
  for (const auto& c : counters) {
    SCOPED_TRACE(testing::Message() << std::hex << c.high << " " << c.low);
    // Encrypting zeros in counter mode leaves the bare keystream, because XOR with zero keeps it.
    std::string stream(40, '\0');
    BlowfishBuffer(stream.data(), 40, true, key, c.high, c.low, false);
    for (uint64_t i = 0; i < 5; ++i)
      EXPECT_EQ(ToHex(stream.substr(i * 8, 8)), ToHex(Ecb(CounterBlock(c.high, c.low, i + 1), key, true))) << i;
    // XOR with the same keystream again restores the data.
    std::string data = "The quick brown fox jumps over the lazy dog.";
    const std::string original = data;
    BlowfishBuffer(data.data(), static_cast<uint32_t>(data.size()), true, key, c.high, c.low, false);
    EXPECT_NE(data, original);
    // A second pass with the same key and counter, again with the encrypt flag set, must undo the
    // first.
    BlowfishBuffer(data.data(), static_cast<uint32_t>(data.size()), true, key, c.high, c.low, false);
    EXPECT_EQ(data, original);
  }
  // The carry runs from byte 7 towards byte 0; all ones wrap to the zero block.
  EXPECT_EQ(ToHex(CounterBlock(0xFFFFFFFF, 0x11223344, 1)), "4433221200000000");
  EXPECT_EQ(ToHex(CounterBlock(0xFFFFFFFF, 0xFFFFFFFF, 1)), "0000000000000000");
  std::string wrapped(8, '\0');
  // The first keystream block for the all-ones counter must be the encrypted zero block, matching
  // the wrap shown above.
  BlowfishBuffer(wrapped.data(), 8, true, key, 0xFFFFFFFF, 0xFFFFFFFF, false);
  EXPECT_EQ(wrapped, Ecb(std::string(8, '\0'), key, true));
}

// Each case is a plaintext tail and the number of bytes DecryptStrCtr is expected to strip. The
// last byte n is stripped only when it is between 1 and 8 and the last n bytes all equal n. So
// "09", "00", "030203" and "07" followed by seven 08 bytes keep everything.
TEST(Blowfish, DecryptStrCtrStripsValidPaddingOnly) {
  const struct {
    const char* tailHex;
    size_t removed;
  } cases[] = {
      {"030303", 3}, {"030203", 0}, {"09", 0}, {"01", 1}, {"00", 0}, {"0808080808080808", 8}, {"0708080808080808", 0}, {"07070707070707", 7},
  };
  const std::string key = "k";
  // Counter 0 encrypts with ECB and counter 99 with counter mode, and both must decrypt to the
  // same result.
  for (uint32_t low : {0u, 99u})
    for (const auto& c : cases) {
      const std::string tail = Hex(c.tailHex);
      // Pads the tail with 'p' to 16 bytes: "030303" gives 13 'p' then 03 03 03, which should come
      // back as the 13 'p' alone.
      std::string plain = std::string(16 - tail.size(), 'p') + tail;
      std::string text = plain;
      if (low != 0)
        BlowfishBuffer(text.data(), 16, true, key, 0, low, false);
      else
        text = Ecb(text, key, true);
      DecryptStrCtr(text, key, 0, low);
      EXPECT_EQ(text, plain.substr(0, 16 - c.removed)) << c.tailHex << " counter " << low;
    }
  // An 8-byte text that is all padding comes back empty.
  std::string pad = Ecb(std::string(8, '\x08'), key, true);
  DecryptStrCtr(pad, key, 0, 0);
  EXPECT_EQ(pad, "");
  // Too short to be decrypted: the pad count is checked against the length.
  std::string shortText = "\x05\x05";
  DecryptStrCtr(shortText, key, 0, 1);
  EXPECT_EQ(shortText, "\x05\x05");
  std::string empty;
  // An empty text must stay empty.
  DecryptStrCtr(empty, key, 0, 1);
  EXPECT_EQ(empty, "");
}

TEST(Blowfish, EmptyPasswordKeysWithNoKeyBytes) {
  std::string a = "0123456789abcdef";
  // With no key bytes at all, encryption still changes the data.
  LegacyEncryptStr(a, "");
  EXPECT_NE(a, "0123456789abcdef");
  // No key bytes: like a password that changes no P-array bit.
  std::string b = "0123456789abcdef";
  LegacyEncryptStr(b, std::string(1, '\0'));
  EXPECT_EQ(a, b);
  LegacyDecryptStr(a, "");
  EXPECT_EQ(a, "0123456789abcdef");
  std::string c = Ecb("12345678", "", true);
  EXPECT_EQ(Ecb(c, "", false), "12345678");
  // Here only the length is checked: 8 bytes stay 8 bytes after the counter-mode decryption.
  DecryptStrCtr(c, "", 0, 1);
  EXPECT_EQ(c.size(), 8u);
}

TEST(Blowfish, ByteSwap32) {
  // The four bytes come out in reverse order.
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwap32(0xFF000000u), 0x000000FFu);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
  };
  // Both the string form and the pointer-and-length form must give the same text. One or two
  // leftover bytes add "==" or "=", and the high bytes in the last case use the '/' digit.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Base64Str(in), out);
    EXPECT_EQ(Base64Buf(in.data(), static_cast<int32_t>(in.size())), out);
  }
  // A length of zero, a negative length and a null pointer each give an empty result.
  EXPECT_EQ(Base64Buf("abc", 0), "");
  EXPECT_EQ(Base64Buf("abc", -3), "");
  EXPECT_EQ(Base64Buf(nullptr, 5), "");
}

TEST(Base64, AgreesWithCoreutils) {
  char dirTemplate[] = "/tmp/qelcrypt_test.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::mt19937 rng(17);
  std::vector<size_t> sizes;
  // Sizes 1 to 70 hit every remainder modulo 3 many times, and the 100000-byte case covers a long
  // input.
  for (size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  sizes.push_back(100000);
  for (size_t n : sizes) {
    const std::string data = Random(rng, n);
    const std::string path = dir + "/in";
    // The temporary stream is flushed and closed at the end of this statement, before base64 reads
    // the file.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
    // The -w0 option keeps the tool's output on one line, like Base64Str.
    FILE* p = popen(("base64 -w0 '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[4096];
    // Reads the tool's whole output until fread returns 0.
    for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) expected.append(buf, got);
    // pclose gives the tool's exit status, and a nonzero status fails the test.
    ASSERT_EQ(pclose(p), 0);
    const std::string encoded = Base64Str(data);
    // Four characters for each started group of three bytes: n = 4 gives 4 * 2 = 8.
    EXPECT_EQ(encoded.size(), 4 * ((n + 2) / 3));
    ASSERT_EQ(encoded, expected) << n << " bytes";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}
