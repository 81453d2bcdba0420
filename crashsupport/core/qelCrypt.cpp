/*
 * Blowfish keying, whole-block encryption over buffers, and Base64 encoding. Each BlowfishBuffer
 * call keys a local state from the password, runs every whole 8-byte block through BlowfishBlock
 * in one of three layouts, and zeroes that state before returning. DecryptStrCtr, LegacyEncryptStr
 * and LegacyDecryptStr only choose the flags and work on the string's bytes in place;
 * DecryptStrCtr then strips padding. Base64Str checks that the length fits in int32 and then calls
 * Base64Buf.
 */
#include "qelCrypt.h"

#include <cstring>

namespace qel {

namespace {

// The initial P-array followed by the four S-boxes.
constexpr uint32_t kInitialTables[18 + 4 * 256] = {
#include "qelCryptTables.inc"
};
// Keeps the memcpy in BlowfishKey exact: the table must have as many bytes as P followed by the
// four S-boxes.
static_assert(sizeof kInitialTables == sizeof(TBlowfishState));

// Round function: the top byte of x indexes S[0] and the lowest byte indexes S[3]; the four
// lookups are combined by add, xor, add, all modulo 2^32.
inline uint32_t F(const TBlowfishState& st, uint32_t x) {
  return ((st.S[0][x >> 24] + st.S[1][(x >> 16) & 0xFF]) ^ st.S[2][(x >> 8) & 0xFF]) + st.S[3][x & 0xFF];
}

// p[0] is the most significant byte here; LoadLE reads the bytes in the opposite order.
inline uint32_t LoadBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t LoadLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The counter block as an 8-byte big-endian number, byte 7 lowest; wraps at 2^64.
void IncrementCounter(uint8_t (&counter)[8]) {
  // A carry moves toward byte 0 only while a byte wraps to zero, so ..00 FF becomes ..01 00.
  for (int i = 7; i >= 0; --i)
    if (++counter[i] != 0) break;
}

}  // namespace

// For example, 0x11223344 becomes 0x44332211.
uint32_t ByteSwap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Decryption runs the same network with P read back to front. The loop does two rounds per pass
// with no swaps, and the last two lines cross the halves back.
void BlowfishBlock(const TBlowfishState& st, uint32_t& l, uint32_t& r, bool forward) {
  const auto q = [&](int i) { return forward ? st.P[i] : st.P[17 - i]; };
  uint32_t a = l ^ q(0);
  uint32_t b = r ^ F(st, a) ^ q(1);
  for (int i = 2; i < 16; i += 2) {
    a ^= F(st, b) ^ q(i);
    b ^= F(st, a) ^ q(i + 1);
  }
  r = a ^ F(st, b) ^ q(16);
  l = b ^ q(17);
}

void BlowfishKey(const uint8_t* password, size_t passwordLength, TBlowfishState& state) {
  // Every call starts again from the initial tables, so nothing from an earlier keying survives.
  std::memcpy(&state, kInitialTables, sizeof state);
  if (password != nullptr && passwordLength > 0) {
    size_t k = 0;
    for (uint32_t& p : state.P) {
      uint32_t word = 0;
      // Takes four password bytes big-endian, wrapping around. With "abc", the first word is
      // a,b,c,a and the second is b,c,a,b.
      for (size_t j = 0; j < 4; ++j) word = word << 8 | password[(k + j) % passwordLength];
      p ^= word;
      k = (k + 4) % passwordLength;
    }
  }
  // The chain starts from a zero block and carries l and r through. Each encryption uses the
  // tables as changed so far: 9 pairs of P, then 512 pairs of S-box entries.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    BlowfishBlock(state, l, r, true);
    state.P[i] = l;
    state.P[i + 1] = r;
  }
  for (auto& box : state.S)
    for (int i = 0; i < 256; i += 2) {
      BlowfishBlock(state, l, r, true);
      box[i] = l;
      box[i + 1] = r;
    }
}

void BlowfishBuffer(void* buffer, uint32_t length, bool encrypt, const std::string& password, uint32_t counterHigh,
                    uint32_t counterLow, bool legacy) {
  TBlowfishState st;
  BlowfishKey(reinterpret_cast<const uint8_t*>(password.data()), password.size(), st);
  uint8_t counter[8];
  // counterLow fills bytes 0..3 and counterHigh fills bytes 4..7, both little-endian, while
  // IncrementCounter counts with byte 7 lowest. With low=1 and high=0, the first block's halves
  // are 0x01000000 and 0x00000001.
  StoreLE(counter, counterLow);
  StoreLE(counter + 4, counterHigh);
  const bool counterMode = (counterHigh | counterLow) != 0;

  auto* p = static_cast<uint8_t*>(buffer);
  // Only whole blocks are processed. A 13-byte buffer has one block processed and 5 bytes left
  // unchanged.
  for (uint32_t n = length / 8; n > 0; --n, p += 8) {
    if (counterMode) {
      IncrementCounter(counter);
      uint32_t l = LoadBE(counter), r = LoadBE(counter + 4);
      // The counter block goes through the cipher in the direction that `encrypt` selects and is
      // XORed onto the data, so a second call with the same flag and counter restores the data.
      BlowfishBlock(st, l, r, encrypt);
      StoreBE(p, LoadBE(p) ^ l);
      StoreBE(p + 4, LoadBE(p + 4) ^ r);
    } else if (legacy) {
      // Legacy layout: each half is little-endian, and the second four bytes form the left half.
      uint32_t l = LoadLE(p + 4), r = LoadLE(p);
      BlowfishBlock(st, l, r, encrypt);
      StoreLE(p + 4, l);
      StoreLE(p, r);
    } else {
      uint32_t l = LoadBE(p), r = LoadBE(p + 4);
      BlowfishBlock(st, l, r, encrypt);
      StoreBE(p, l);
      StoreBE(p + 4, r);
    }
  }
  // Clears the keyed tables before the local state goes out of scope.
  std::memset(&st, 0, sizeof st);
}

void DecryptStrCtr(std::string& text, const std::string& password, uint32_t counterHigh, uint32_t counterLow) {
  // Also keeps text.back() below from being called on an empty string.
  if (text.empty()) return;
  const bool counterMode = (counterHigh | counterLow) != 0;
  BlowfishBuffer(text.data(), static_cast<uint32_t>(text.size()), counterMode, password, counterHigh, counterLow,
                 false);
  const size_t n = static_cast<uint8_t>(text.back());
  // Any invalid padding keeps the whole deciphered text. Ending 03 03 03 drops 3 bytes; a last
  // byte of 0 or 9 drops nothing.
  if (n < 1 || n > 8 || n > text.size()) return;
  for (size_t i = text.size() - n; i < text.size(); ++i)
    if (static_cast<uint8_t>(text[i]) != n) return;
  text.resize(text.size() - n);
}

void LegacyEncryptStr(std::string& text, const std::string& password) {
  // Counter 0 with legacy set selects the little-endian block layout; encrypt=true runs the cipher
  // forward.
  BlowfishBuffer(text.data(), static_cast<uint32_t>(text.size()), true, password, 0, 0, true);
}

void LegacyDecryptStr(std::string& text, const std::string& password) {
  BlowfishBuffer(text.data(), static_cast<uint32_t>(text.size()), false, password, 0, 0, true);
}

std::string Base64Buf(const void* buffer, int32_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A length of zero or less, or a null buffer, gives an empty string.
  if (length <= 0 || buffer == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(buffer);
  const auto n = static_cast<size_t>(length);
  std::string out;
  out.reserve(4 * ((n + 2) / 3));
  size_t i = 0;
  // Three bytes give 24 bits, cut into four 6-bit indexes. "Man" = 0x4D616E gives 19, 22, 5, 46,
  // which is "TWFu".
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A single leftover byte gives two characters and "==", two leftover bytes give three and "=".
  // The bits past the data come out zero because the missing bytes are never ORed in.
  if (n - i == 1) {
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Str(const std::string& s) {
  // A length above INT32_MAX gives an empty string rather than being cast to a negative length.
  return s.size() > 0x7FFFFFFFu ? std::string() : Base64Buf(s.data(), static_cast<int32_t>(s.size()));
}

}  // namespace qel
