#include "qelMapFile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>

#if defined(__i386__) || defined(__x86_64__)
#define QEL_MAP_SSE2_PATH 1
#include <cpuid.h>
#include <emmintrin.h>
#endif

#include "qelStrings.h"

namespace qel {

MapDemangleProc MapDemangleHook = nullptr;

namespace {

// Lookup order of segments: code before data, ascending start, at equal start
// the longer first.
bool SegmentBefore(const TMfSegment& a, const TMfSegment& b) {
  if (a.code != b.code) return a.code;
  if (a.start != b.start) return a.start < b.start;
  return a.length > b.length;
}

MapAddress SegmentEnd(const TMfSegment& s) { return s.start + s.length; }

// Index of the entry with the highest address <= address that answers for it:
// address lies below the next entry (the last one: below limit, 0 = none).
template <typename Table>
std::ptrdiff_t FindByAddress(const Table& table, MapAddress address, MapAddress limit) {
  const auto count = static_cast<std::ptrdiff_t>(table.size());
  return ProbeSearch(count, [&](std::ptrdiff_t i) {
    if (address < table[i].address) return -1;
    if (i + 1 < count) return address < table[i + 1].address ? 0 : 1;
    return limit == 0 || address < limit ? 0 : 1;
  });
}

bool EndsWithText(const std::string& s, const char* ext) {
  const std::size_t n = std::strlen(ext);
  return s.size() >= n && TextEquals(s.substr(s.size() - n), ext);
}

// The map's fixed hexadecimal columns, read as ParseIntBuf reads them (any
// other character counts as 0, a leading '-' negates) but unrolled for the
// width: line-number tables hold hundreds of thousands of such fields.
template <std::size_t Width>
std::uint32_t HexColumn(const char* p) {
  static_assert(Width <= 8);
  std::uint32_t value = 0;  // '-' itself counts as 0
  for (std::size_t i = 0; i < Width; ++i)
    value |= std::uint32_t{DigitValueTable[static_cast<std::uint8_t>(p[i])]} << (4 * (Width - 1 - i));
  return p[0] == '-' ? 0 - value : value;
}

template <std::size_t Width>
std::uint32_t Hex(std::string_view s, std::size_t from) {
  return HexColumn<Width>(s.data() + from);
}

// Eight characters at a time; the lowest flagged byte is the first match
// (false flags only stand above a true one).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
static_assert(std::endian::native == std::endian::little, "byte order of the word scans");

std::uint64_t Word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Eight upper-case hexadecimal digits converted together; false for any
// other character (lower case, '-', CR, anything), which the column-by-column
// reading takes.
bool HexDigits8(const char* p, std::uint32_t& value) {
  const std::uint64_t w = Word(p);
  // Bytes below 0x80 plus a constant below 0x80 never carry into the next byte.
  const std::uint64_t atLeast0 = w + kOnes * (0x80 - '0'), above9 = w + kOnes * (0x80 - '9' - 1);
  const std::uint64_t atLeastA = w + kOnes * (0x80 - 'A'), aboveF = w + kOnes * (0x80 - 'F' - 1);
  const std::uint64_t valid = ((atLeast0 & ~above9) | (atLeastA & ~aboveF)) & kHighs;
  if ((w & kHighs) != 0 || valid != kHighs) return false;
  std::uint64_t x = (w & (kOnes * 0x0F)) + 9 * ((w >> 6) & kOnes);  // one value per byte
  x = __builtin_bswap64(x);                                        // first digit highest
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFu;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFu;
  value = static_cast<std::uint32_t>(x | (x >> 16));
  return true;
}

// One flag (the byte's high bit) for every byte of w that is not zero; exact,
// as no byte carries into the next.
std::uint64_t NonZeroBytes(std::uint64_t w) {
  constexpr std::uint64_t kLows = kOnes * 0x7F;
  return (((w & kLows) + kLows) | w) & kHighs;
}

// One flag for every byte of w that is not a decimal digit.
std::uint64_t NonDigitBytes(std::uint64_t w) {
  const std::uint64_t t = w ^ (kOnes * '0');  // digits become 0..9
  return (((t & (kOnes * 0x7F)) + kOnes * (0x80 - 10)) | t) & kHighs;
}

// The decimal number of up to eight digit values (0..9, first digit in the
// lowest byte; missing leading digits as 0 bytes below them).
std::uint32_t DecimalDigits8(std::uint64_t digits) {
  digits = (digits * 10 + (digits >> 8)) & 0x00FF'00FF'00FF'00FFu;     // pairs
  digits = (digits * 100 + (digits >> 16)) & 0x0000'FFFF'0000'FFFFu;   // fours
  return static_cast<std::uint32_t>(digits * 10000 + (digits >> 32));  // all eight
}

// A line-number group as the linker writes it, p[0, 20): the number right
// aligned in six columns (blanks, then at least one digit), " 0001:" and the
// offset in eight upper-case hexadecimal digits. Any other group is left to
// the general reading, which gives the same for these.
//
// Two readers of them: a word at a time (any processor), and 16 bytes at a
// time with SSE2. The i686 programs are built for processors without SSE2,
// so the SSE2 reader is compiled for it alone (target attribute) and taken
// only where the processor reports it (the systems these programs run on
// save its registers wherever the processor has them).
#ifdef QEL_MAP_SSE2_PATH
// Flags for the bytes of v within [low, high].
[[gnu::target("sse2")]] inline __m128i Within(__m128i v, char low, char high) {
  return _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(v, _mm_set1_epi8(low)), _mm_set1_epi8(high)), v);
}

[[gnu::target("sse2")]] inline bool TwentyColumnGroupSse2(const char* p, std::uint32_t& number, std::uint32_t& offset) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));      // columns 0..15
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));  // columns 4..19
  const __m128i separator = _mm_setr_epi8(0, 0, 0, 0, 0, 0, ' ', '0', '0', '0', '1', ':', 0, 0, 0, 0);
  const int separatorFlags = _mm_movemask_epi8(_mm_cmpeq_epi8(head, separator)) & 0x0FC0;
  const int digits = _mm_movemask_epi8(Within(head, '0', '9')) & 0x3F;
  const int blanks = _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_set1_epi8(' '))) & 0x3F;
  const __m128i hexDigits = Within(tail, '0', '9');
  const int hex = _mm_movemask_epi8(_mm_or_si128(hexDigits, Within(tail, 'A', 'F'))) & 0xFF00;
  if (separatorFlags != 0x0FC0 || hex != 0xFF00 || digits == 0 || (digits | blanks) != 0x3F ||
      blanks != (digits & -digits) - 1)
    return false;
  // Digit values: the number's in bytes 2..7 (blanks and the two bytes below
  // as leading zeros), the offset's in bytes 8..15.
  const __m128i numberValues = _mm_slli_si128(
      _mm_and_si128(_mm_subs_epu8(head, _mm_set1_epi8('0')), _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0,
                                                                           0, 0, 0, 0)),
      2);
  const __m128i offsetValues = _mm_and_si128(
      _mm_sub_epi8(_mm_subs_epu8(tail, _mm_set1_epi8('0')), _mm_andnot_si128(hexDigits, _mm_set1_epi8(7))),
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128i values = _mm_or_si128(numberValues, offsetValues);
  const __m128i pairs = _mm_add_epi16(
      _mm_mullo_epi16(_mm_and_si128(values, _mm_set1_epi16(0xFF)), _mm_setr_epi16(10, 10, 10, 10, 16, 16, 16, 16)),
      _mm_srli_epi16(values, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 256, 1, 256, 1));
  // Each half's high part times its weight plus its low part, in 64-bit lanes.
  const __m128i whole = _mm_add_epi64(_mm_mul_epu32(fours, _mm_setr_epi32(10000, 0, 0x10000, 0)),
                                      _mm_srli_epi64(fours, 32));
  number = static_cast<std::uint32_t>(_mm_cvtsi128_si32(whole));
  offset = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(whole, 2)));
  return true;
}

// Two such groups side by side, p[0, 40), checked and converted together;
// false when either is not in the linker's columns (the first is then read
// alone).
[[gnu::target("sse2")]] inline bool TwoTwentyColumnGroups(const char* p, std::uint32_t (&number)[2],
                                                         std::uint32_t (&offset)[2]) {
  const __m128i head0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));       // columns 0..15
  const __m128i tail0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));   // columns 4..19
  const __m128i head1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 20));  // the second group's
  const __m128i tail1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i separator = _mm_setr_epi8(0, 0, 0, 0, 0, 0, ' ', '0', '0', '0', '1', ':', 0, 0, 0, 0);
  const __m128i digits0 = Within(head0, '0', '9'), digits1 = Within(head1, '0', '9');
  const __m128i hexDigits0 = Within(tail0, '0', '9'), hexDigits1 = Within(tail1, '0', '9');
  // A column is kept only when it holds what it should in both groups.
  const __m128i numberColumns = _mm_and_si128(_mm_or_si128(digits0, _mm_cmpeq_epi8(head0, blank)),
                                              _mm_or_si128(digits1, _mm_cmpeq_epi8(head1, blank)));
  const __m128i separators = _mm_and_si128(_mm_cmpeq_epi8(head0, separator), _mm_cmpeq_epi8(head1, separator));
  const __m128i hex = _mm_and_si128(_mm_or_si128(hexDigits0, Within(tail0, 'A', 'F')),
                                    _mm_or_si128(hexDigits1, Within(tail1, 'A', 'F')));
  const int columns = (_mm_movemask_epi8(numberColumns) & 0x3F) | (_mm_movemask_epi8(separators) & 0xFC0) |
                      (_mm_movemask_epi8(hex) & 0xFF00) << 4;
  // Each number's blanks a run from its first column, its last column a digit
  // (one byte of flags per group).
  const int numberDigits = _mm_movemask_epi8(_mm_unpacklo_epi64(digits0, digits1)) & 0x3F3F;
  const int blanks = ~numberDigits & 0x3F3F;
  if (columns != 0xFFFFF || (numberDigits & 0x2020) != 0x2020 || ((blanks + 0x0101) & blanks) != 0) return false;
  // Both numbers' digit values (blanks as 0) in one vector, each moved up two
  // bytes in its half to eight digits; both offsets' in another.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i numberValues =
      _mm_slli_epi64(_mm_unpacklo_epi64(_mm_subs_epu8(head0, zero), _mm_subs_epu8(head1, zero)), 16);
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(numberValues, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                                      _mm_srli_epi16(numberValues, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i numbers = _mm_add_epi64(_mm_mul_epu32(fours, _mm_setr_epi32(10000, 0, 10000, 0)), _mm_srli_epi64(fours, 32));
  const __m128i seven = _mm_set1_epi8(7);
  const __m128i offsetValues =
      _mm_unpackhi_epi64(_mm_sub_epi8(_mm_subs_epu8(tail0, zero), _mm_andnot_si128(hexDigits0, seven)),
                         _mm_sub_epi8(_mm_subs_epu8(tail1, zero), _mm_andnot_si128(hexDigits1, seven)));
  // Two digits to a byte (the first high), so each offset's four bytes come
  // highest first.
  const __m128i hexPairs = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(offsetValues, 4), _mm_srli_epi16(offsetValues, 8)),
                                         _mm_set1_epi16(0xFF));
  const __m128i bytes = _mm_packus_epi16(hexPairs, hexPairs);
  number[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(numbers));
  number[1] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(numbers, 2)));
  offset[0] = __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)));
  offset[1] = __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4))));
  return true;
}
#endif

[[gnu::always_inline]] inline bool TwentyColumnGroupPlain(const char* p, std::uint32_t& number, std::uint32_t& offset) {
  constexpr std::uint64_t kSixBytes = 0x0000'FFFF'FFFF'FFFFu, kSix = kHighs & kSixBytes;
  constexpr std::uint64_t kLinkerSegment = std::uint64_t{' '} | std::uint64_t{'0'} << 8 | std::uint64_t{'0'} << 16 |
                                           std::uint64_t{'0'} << 24 | std::uint64_t{'1'} << 32 |
                                           std::uint64_t{':'} << 40;
  if ((Word(p + 6) & kSixBytes) != kLinkerSegment) return false;
  const std::uint64_t field = Word(p);
  const std::uint64_t digits = ~NonDigitBytes(field) & kSix;
  const std::uint64_t blanks = ~NonZeroBytes(field ^ (kOnes * ' ')) & kSix;
  if (digits == 0 || (digits | blanks) != kSix || blanks != (((digits & (0 - digits)) - 1) & kSix)) return false;
  // Digit values, blanks as leading zeros, the last digit in the highest byte.
  number = DecimalDigits8(((field ^ (kOnes * '0')) & ((digits >> 7) * 0xFF)) << 16);
  return HexDigits8(p + 12, offset);
}

// Last index in s[from, to) that holds c, or npos; eight characters at a time
// from the end (names in publics run to the line's end).
std::size_t FindLastChar(const char* s, std::size_t from, std::size_t to, char c) {
  const std::uint64_t pattern = kOnes * static_cast<std::uint8_t>(c);
  for (; to - from >= 8; to -= 8) {
    if (const std::uint64_t hit = ~NonZeroBytes(Word(s + to - 8) ^ pattern) & kHighs)
      return to - 8 + static_cast<std::size_t>((63 - std::countl_zero(hit)) >> 3);
  }
  while (to > from)
    if (s[--to] == c) return to;
  return std::string_view::npos;
}

// First index >= from in s[0, size) that holds c, or size.
std::size_t FindChar(const char* s, std::size_t from, std::size_t size, char c) {
  const std::uint64_t pattern = kOnes * static_cast<std::uint8_t>(c);
  for (; from + 8 <= size; from += 8) {
    const std::uint64_t w = Word(s + from) ^ pattern;
    if (const std::uint64_t hit = (w - kOnes) & ~w & kHighs) return from + (std::countr_zero(hit) >> 3);
  }
  while (from < size && s[from] != c) ++from;
  return from;
}

}  // namespace

// The line table written in place while a run of groups is read: it grows a
// block at a time and what was not used goes again at the end, so that the
// output position and the last address stay in registers.
class TLineAppender {
public:
  explicit TLineAppender(TMapFile& map) : FLines(map.FLines) {
    if (!FLines.empty()) {
      FLast = FLines.back().address;
      FAny = true;
    }
  }
  TLineAppender(const TLineAppender&) = delete;
  TLineAppender& operator=(const TLineAppender&) = delete;
  ~TLineAppender() { FLines.resize(FLines.size() - static_cast<std::size_t>(FEnd - FOut)); }
  // As AddMapLine with onlyIfAbove.
  void Add(std::uint32_t number, MapAddress address) {
    if (address <= FLast && FAny) return;
    FAny = true;
    FLast = address;
    if (FOut == FEnd) {
      FOut = Grow(FLines);
      FEnd = FOut + kBlock;
    }
    *FOut++ = TMfLineNumber{static_cast<std::int32_t>(number), address};
  }

private:
  static constexpr std::size_t kBlock = 64;
  // Static, so that no pointer to the appender leaves the reading loop and
  // its state can stay in registers.
  [[gnu::noinline]] static TMfLineNumber* Grow(std::vector<TMfLineNumber>& lines) {
    const std::size_t used = lines.size();  // the last block is full
    lines.resize(used + kBlock);
    return lines.data() + used;
  }

  std::vector<TMfLineNumber>& FLines;
  TMfLineNumber* FOut = nullptr;
  TMfLineNumber* FEnd = nullptr;
  MapAddress FLast = 0;
  bool FAny = false;
};

namespace {

// The linker's own line-number groups, "<decimal> 0001:<8 hex digits>", from
// pos on within s[0, size), in one pass each; gives the position (blanks
// skipped) of the first thing that is not such a group. With lineStart, a
// line that ends (CR LF) right after a group, followed by a line that starts
// with a group in the linker's columns, is left for that one: lineStart
// follows to the start of the line the result lies in.
template <TLineGroupPath Path>
[[gnu::always_inline]] inline std::size_t ReadLinkerGroupsOn(const char* s, std::size_t pos, std::size_t size,
                                                             TMapFile& map, std::size_t* lineStart) {
  const MapAddress codeStart = map.Bounds().codeStart;
  TLineAppender lines(map);
  const auto add = [&](std::uint32_t number, std::uint32_t offset) { lines.Add(number, codeStart + offset); };
  bool afterGroup = false;  // pos is where a group ends: a line end there ends a line that is not empty
  for (;; afterGroup = true) {
    // The linker writes each group in 20 columns: runs of them are read
    // without looking for where each one ends. A group never starts with CR,
    // so a line's end is told apart before a group is looked for.
    for (std::uint32_t number, offset;; afterGroup = true) {
      if (size - pos < 20) break;
      // Where two groups follow, in a line or from its start, both are read
      // at once.
      const std::size_t at = s[pos] != '\r' ? pos : pos + 2;
      const bool newLine = at != pos;
      if (newLine && (!afterGroup || lineStart == nullptr || size - pos < 22 || s[pos + 1] != '\n')) break;
#ifdef QEL_MAP_SSE2_PATH
      if constexpr (Path == TLineGroupPath::Sse2) {
        if (std::uint32_t numbers[2], offsets[2];
            size - at >= 40 && s[at + 20] != '\r' && TwoTwentyColumnGroups(s + at, numbers, offsets)) {
          if (newLine) *lineStart = at;
          add(numbers[0], offsets[0]);
          add(numbers[1], offsets[1]);
          pos = at + 40;
          continue;
        }
        if (!TwentyColumnGroupSse2(s + at, number, offset)) break;
      } else
#endif
      if (!TwentyColumnGroupPlain(s + at, number, offset)) break;
      if (newLine) *lineStart = at;
      pos = at + 20;
      add(number, offset);
    }
    while (pos < size && s[pos] == ' ') ++pos;  // a few blanks at most between groups
    std::size_t d = pos;
    std::uint32_t number = 0;  // wraps as ParseIntBuf does
    while (d < size && static_cast<unsigned char>(s[d] - '0') < 10) number = number * 10 + (s[d++] - '0');
    std::uint32_t offset;
    if (size - d < 14 || s[d] != ' ' || std::memcmp(s + d + 1, "0001:", 5) != 0 || !HexDigits8(s + d + 6, offset))
      return pos;
    add(number, offset);
    pos = d + 14;
  }
}

std::size_t ReadLinkerGroupsPlain(const char* s, std::size_t pos, std::size_t size, TMapFile& map,
                                  std::size_t* lineStart) {
  return ReadLinkerGroupsOn<TLineGroupPath::Plain>(s, pos, size, map, lineStart);
}

#ifdef QEL_MAP_SSE2_PATH
#ifdef __i386__
// 32-bit Windows keeps the stack 4-byte aligned only, and SSE2 spills and
// memory operands need 16: realign on entry.
#define QEL_SSE2_ENTRY gnu::force_align_arg_pointer,
#else
#define QEL_SSE2_ENTRY
#endif
// Flattened: the SSE2 group readers can only be inlined into code compiled
// for SSE2 as well.
[[QEL_SSE2_ENTRY gnu::target("sse2"), gnu::flatten]] std::size_t ReadLinkerGroupsSse2(const char* s, std::size_t pos,
                                                                      std::size_t size, TMapFile& map,
                                                                      std::size_t* lineStart) {
  return ReadLinkerGroupsOn<TLineGroupPath::Sse2>(s, pos, size, map, lineStart);
}

bool ProcessorHasSse2() {
#ifdef __SSE2__
  return true;
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
#endif
}
#else
bool ProcessorHasSse2() { return false; }
#endif

// The path in use; -1 until the processor was asked.
std::atomic<int> gLineGroupPath{-1};

std::size_t ReadLinkerGroups(const char* s, std::size_t pos, std::size_t size, TMapFile& map,
                             std::size_t* lineStart = nullptr) {
#ifdef QEL_MAP_SSE2_PATH
  if (LineGroupPath() == TLineGroupPath::Sse2) return ReadLinkerGroupsSse2(s, pos, size, map, lineStart);
#endif
  return ReadLinkerGroupsPlain(s, pos, size, map, lineStart);
}

// Every line-number group of the line s[0, size) from pos on.
void ReadLineGroups(const char* s, std::size_t pos, std::size_t size, TMapFile& map) {
  const MapAddress codeStart = map.Bounds().codeStart;
  for (;;) {
    pos = ReadLinkerGroups(s, pos, size, map);
    if (pos >= size) return;
    const std::size_t colon = FindChar(s, pos, size, ':');
    if (colon == size || size - colon - 1 < 8 || colon < 5 || s[colon - 5] != ' ') return;
    if (HexColumn<4>(s + colon - 4) == 1) {
      const std::size_t digits = colon - 5 > pos ? colon - 5 - pos : 0;
      const std::int32_t number = ParseIntBuf(false, s + pos, static_cast<std::int32_t>(digits));
      map.AddMapLine(number, codeStart + HexColumn<8>(s + colon + 1), true);
    }
    pos = colon + 9;
  }
}

// Upper bound of the line-number groups in text: each takes at least 15
// characters ("1 0001:00000000"), so the table never has to grow.
constexpr std::size_t kMinLineGroupSize = 15;

}  // namespace

// --- line-number group readers ---------------------------------------------------

TLineGroupPath LineGroupPath() {
  int path = gLineGroupPath.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(ProcessorHasSse2() ? TLineGroupPath::Sse2 : TLineGroupPath::Plain);
    gLineGroupPath.store(path, std::memory_order_relaxed);
  }
  return static_cast<TLineGroupPath>(path);
}

bool SetLineGroupPath(TLineGroupPath path) {
  if (path == TLineGroupPath::Sse2 && !ProcessorHasSse2()) return false;
  gLineGroupPath.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

// --- lookups -------------------------------------------------------------------

TMfSegment TMapFile::SegmentOfAddress(bool code, MapAddress address) const {
  const auto i = ProbeSearch(static_cast<std::ptrdiff_t>(FSegments.size()), [&](std::ptrdiff_t k) {
    const TMfSegment& s = FSegments[k];
    if (s.code != code) return code ? -1 : 1;
    if (address < s.start) return -1;
    if (address >= SegmentEnd(s)) return 1;
    return 0;
  });
  return i < 0 ? TMfSegment{} : FSegments[i];
}

// True when code segments cover from..address without a gap, or when the
// map has no code segment at all (nothing says where routines end).
bool TMapFile::CoveredFrom(MapAddress from, MapAddress address) const {
  if (FSegments.empty() || !FSegments.front().code) return true;
  auto k = ProbeSearch(static_cast<std::ptrdiff_t>(FSegments.size()), [&](std::ptrdiff_t i) {
    const TMfSegment& s = FSegments[i];
    if (!s.code) return -1;
    if (address < s.start) return -1;
    if (address >= SegmentEnd(s)) return 1;
    return 0;
  });
  if (k < 0) return false;
  while (FSegments[k].start > from) {
    if (k == 0 || SegmentEnd(FSegments[k - 1]) < FSegments[k].start) return false;
    --k;
  }
  return true;
}

TMfPublic TMapFile::PublicOfAddress(MapAddress address) const {
  const auto i = FindByAddress(FPublics, address, FBounds.codeEnd);
  if (i < 0) return TMfPublic{};
  // Code past a routine's end (code of no routine the map knows) is named by
  // none: the segments say where routines lie.
  if (FPublics[i].code && !CoveredFrom(FPublics[i].address, address)) return TMfPublic{};
  return FPublics[i];
}

std::int32_t TMapFile::LineOfAddressRange(MapAddress address, MapAddress& next) const {
  next = address + 1;
  if (!FLoaded || FLines.empty()) return 0;
  const auto i = FindByAddress(FLines, address, FBounds.codeEnd);
  if (i < 0) return 0;
  // The entry must belong to the unit that holds the address.
  const TMfSegment segment = SegmentOfAddress(true, address);
  if (!segment.valid || FLines[i].address < segment.start || FLines[i].address > SegmentEnd(segment)) return 0;
  if (static_cast<std::size_t>(i) + 1 < FLines.size()) next = FLines[i + 1].address;
  return FLines[i].line;
}

std::int32_t TMapFile::LineOfAddress(MapAddress address) const {
  MapAddress next = 0;
  return LineOfAddressRange(address, next);
}

// --- table building ------------------------------------------------------------

void TMapFile::AddMapSegment(bool code, bool addBase, MapAddress start, bool merge, bool ordered, std::string unit,
                             std::uint32_t length) {
  FDisjointSegments = false;
  if (!code && FCodeOnly) return;
  if (EndsWithText(unit, ".pas") || EndsWithText(unit, ".dpr")) unit.resize(unit.size() - 4);
  if (addBase) start += code ? FBounds.codeStart : FBounds.dataStart;
  std::ptrdiff_t& last = code ? FLastCodeSegment : FLastDataSegment;
  if (merge && last >= 0) {
    TMfSegment& l = FSegments[last];
    if (l.unit == unit && start >= l.start && start <= SegmentEnd(l) + 2) {
      // Never shorter than before: the new piece may lie inside the last one.
      const MapAddress end = std::max(SegmentEnd(l), start + length);
      l.length = static_cast<std::uint32_t>(end - l.start);
      return;
    }
  }
  TMfSegment segment{true, code, start, length, std::move(unit)};
  std::ptrdiff_t at = static_cast<std::ptrdiff_t>(FSegments.size());
  if (merge && ordered) {
    at = std::upper_bound(FSegments.begin(), FSegments.end(), segment, SegmentBefore) - FSegments.begin();
    FSegments.insert(FSegments.begin() + at, std::move(segment));
    std::ptrdiff_t& other = code ? FLastDataSegment : FLastCodeSegment;
    if (other >= at) ++other;
  } else {
    FSegments.push_back(std::move(segment));
  }
  last = at;
}

void TMapFile::AddMapPublic(bool code, std::string name, MapAddress offset, bool extendSegments) {
  if (!code && FCodeOnly) return;
  // Names the build tools generate.
  if (name.size() >= 6 && name[0] == '@' && name[1] == '$' && name[2] == 'x' && name[4] == '$') return;
  std::string unit;
  if (MapDemangleHook) MapDemangleHook(name, unit);
  const MapAddress address = offset + (code ? FBounds.codeStart : FBounds.dataStart);
  TMfSegment found;
  const TMfSegment* const holder = HolderOfPublic(code, address, found);
  if (holder != nullptr) {
    if (name == holder->unit) name = "initialization";
    if (!unit.empty() && !TextEquals(unit, holder->unit)) name = unit + "." + name;
  }
  const bool held = holder != nullptr;
  FPublics.push_back(TMfPublic{true, code, std::move(name), address});
  if (!extendSegments) return;
  FDisjointSegments = false;  // segments may change from here on

  const std::ptrdiff_t lastIndex = code ? FLastCodeSegment : FLastDataSegment;
  if (lastIndex >= 0) {
    TMfSegment& l = FSegments[lastIndex];
    if (address != l.start && address >= SegmentEnd(l)) {
      MapAddress end = address + 1;
      const std::size_t next = static_cast<std::size_t>(lastIndex) + 1;
      if (next < FSegments.size() && FSegments[next].code == code) end = std::min(end, FSegments[next].start);
      if (end > SegmentEnd(l)) l.length = static_cast<std::uint32_t>(end - l.start);
    }
    if (held || address == l.start || TextEquals(l.unit, unit)) return;
  } else if (held) {
    return;
  }
  AddMapSegment(code, false, address, true, true, unit, 1);
}

const TMfSegment* TMapFile::HolderOfPublic(bool code, MapAddress address, TMfSegment& found) {
  if (!FDisjointSegments) {
    found = SegmentOfAddress(code, address);
    return found.valid ? &found : nullptr;
  }
  const auto holds = [&](std::size_t i) {
    const TMfSegment& s = FSegments[i];
    return s.code == code && s.start <= address && address < SegmentEnd(s);
  };
  // Publics come by address: mostly in the last one's segment or the next.
  for (const std::size_t i : {FLastHolder, FLastHolder + 1})
    if (i < FSegments.size() && holds(i)) return &FSegments[(FLastHolder = i)];
  // The last segment in lookup order that starts at or below address.
  const auto after = std::partition_point(FSegments.begin(), FSegments.end(), [&](const TMfSegment& s) {
    return s.code != code ? s.code : s.start <= address;
  });
  if (after == FSegments.begin()) return nullptr;
  const std::size_t i = static_cast<std::size_t>(after - FSegments.begin()) - 1;
  if (!holds(i)) return nullptr;
  FLastHolder = i;
  return &FSegments[i];
}

void TMapFile::ClearTables() {
  FSegments = {};
  FPublics = {};
  FLines = {};
  FLastCodeSegment = FLastDataSegment = -1;
  FDisjointSegments = false;
  FLastHolder = 0;
  FEntryPoint = 0;
}

void TMapFile::ReserveLines(std::size_t count) { FLines.reserve(FLines.size() + count); }

void TMapFile::AddMapLine(std::int32_t line, MapAddress address, bool onlyIfAbove) {
  if (onlyIfAbove && !FLines.empty() && address <= FLines.back().address) return;
  FLines.push_back(TMfLineNumber{line, address});
}

void TMapFile::SortSegments() {
  if (std::is_sorted(FSegments.begin(), FSegments.end(), SegmentBefore)) return;
  std::vector<std::size_t> order(FSegments.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return SegmentBefore(FSegments[a], FSegments[b]); });
  std::vector<TMfSegment> sorted;
  sorted.reserve(FSegments.size());
  std::ptrdiff_t lastCode = -1, lastData = -1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(order[i]) == FLastCodeSegment) lastCode = static_cast<std::ptrdiff_t>(i);
    if (static_cast<std::ptrdiff_t>(order[i]) == FLastDataSegment) lastData = static_cast<std::ptrdiff_t>(i);
    sorted.push_back(std::move(FSegments[order[i]]));
  }
  FSegments = std::move(sorted);
  FLastCodeSegment = lastCode;
  FLastDataSegment = lastData;
}

void TMapFile::SortTables(bool linesInOrder) {
  SortSegments();
  const auto byAddress = [](const auto& a, const auto& b) { return a.address < b.address; };
  if (!std::is_sorted(FPublics.begin(), FPublics.end(), byAddress))
    std::stable_sort(FPublics.begin(), FPublics.end(), byAddress);
  if (!linesInOrder && !std::is_sorted(FLines.begin(), FLines.end(), byAddress))
    std::stable_sort(FLines.begin(), FLines.end(), byAddress);
}

// --- text map reader -----------------------------------------------------------

std::size_t TMapLineReader::SkipBlanks(std::size_t from) const {
  while (from < FText.size() && FText[from] == ' ') ++from;
  return from;
}

std::size_t TMapLineReader::LineEnd(std::size_t from) {
  const std::size_t size = FText.size();
  for (std::size_t end = from;;) {
    const void* cr = end < size ? std::memchr(FText.data() + end, '\r', size - end) : nullptr;
    if (cr == nullptr) {
      FPos = size;
      return size;
    }
    end = static_cast<std::size_t>(static_cast<const char*>(cr) - FText.data());
    if (end + 1 < size && FText[end + 1] == '\n') {
      FPos = end + 2;
      return end;
    }
    ++end;  // a CR alone belongs to the line
  }
}

bool TMapLineReader::Next(std::string_view& line) {
  if (FPos >= FText.size()) return false;
  const std::size_t start = SkipBlanks(FPos);
  const std::size_t end = LineEnd(start);
  line = FText.substr(start, end > start ? end - start : 0);
  return true;
}

bool TMapLineReader::NextLineNumbers(std::string_view& line, TMapFile& map) {
  const char* const s = FText.data();
  const std::size_t size = FText.size();
  if (FPos >= size) return false;
  std::size_t lineStart = FPos, start, end;
  try {
    // The linker's groups hold no CR, so they lie inside the line wherever it
    // ends: only what follows them needs the search for its end.
    const std::size_t pos = ReadLinkerGroups(s, FPos, size, map, &lineStart);
    start = SkipBlanks(lineStart);
    if (pos + 1 < size && s[pos] == '\r' && s[pos + 1] == '\n') {
      end = pos;
      FPos = pos + 2;
    } else {
      end = LineEnd(pos);
      ReadLineGroups(s + start, pos - start, end - start, map);
    }
  } catch (const std::bad_alloc&) {
    throw;  // the whole map is lost, not this line
  } catch (const std::exception&) {
    start = SkipBlanks(lineStart);
    end = LineEnd(start);  // only this line is lost
  }
  line = FText.substr(start, end > start ? end - start : 0);
  return true;
}

void ParseSegmentLine(std::string_view line, TMapFile& map) {
  if (line.size() <= 72 || line[4] != ':' || line[13] != ' ' || line[22] != ' ' || line[23] != 'C' ||
      line[24] != '=')
    return;
  std::string_view rest = line.substr(0, line.rfind(' '));  // the last field (attributes) goes
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  const std::size_t cut = rest.find_last_of("=\\|");
  const std::string_view unit = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  const std::uint32_t segment = Hex<4>(line, 0);
  if (segment != 1 && segment != 2) return;
  map.AddMapSegment(segment == 1, true, Hex<8>(line, 5), false, false, std::string(unit), Hex<8>(line, 14));
}

void ParsePublicLine(std::string_view line, TMapFile& map) {
  if (line.size() <= 13 || line[4] != ':') return;
  std::string_view rest = line;
  if (rest.back() == ')') {
    const std::size_t open = rest.rfind('(');
    if (open != std::string_view::npos && open >= 13) rest = rest.substr(0, open);
  }
  const std::size_t blank = FindLastChar(rest.data(), 0, rest.size(), ' ');
  const std::size_t nameStart = blank == std::string_view::npos ? 0 : blank + 1;
  if (nameStart < 13 || nameStart >= rest.size()) return;
  const std::uint32_t segment = Hex<4>(line, 0);
  if (segment != 1 && segment != 2) return;
  map.AddMapPublic(segment == 1, std::string(rest.substr(nameStart)), Hex<8>(line, 5), false);
}

void ParseLineNumbersLine(std::string_view line, TMapFile& map) {
  ReadLineGroups(line.data(), 0, line.size(), map);
}

bool ParseEntryPointLine(std::string_view line, TMapFile& map) {
  // "Program entry point at " takes columns 1 to 23, the segment 24 to 27.
  if (line.size() < 36 || line[27] != ':') return false;
  map.SetEntryPoint(map.Bounds().codeStart + Hex<8>(line, 28));
  return true;
}

void ParseTextMap(std::string_view text, TMapFile& map) {
  using LineParser = void (*)(std::string_view, TMapFile&);
  TMapLineReader reader(text);
  std::string_view line;
  bool reservedLines = false;
  // Lines are only added above the last one, so a table in order stays so.
  const auto byAddress = [](const TMfLineNumber& a, const TMfLineNumber& b) { return a.address < b.address; };
  const bool linesInOrder = std::is_sorted(map.FLines.begin(), map.FLines.end(), byAddress);
  // Feeds the lines of one section to its parser: leading empty lines are
  // passed over, the section ends at the next empty line.
  const auto section = [&](LineParser parse) {
    bool more;
    while ((more = reader.Next(line)) && line.empty()) {
    }
    while (more && !line.empty()) {
      try {
        parse(line, map);
      } catch (const std::bad_alloc&) {
        throw;  // the whole map is lost, not this line
      } catch (const std::exception&) {
        // only this line is lost
      }
      more = reader.Next(line);
    }
  };
  while (reader.Next(line)) {
    if (line.empty()) continue;
    if (line.find("Detailed map of segments") != std::string_view::npos) {
      section(ParseSegmentLine);
      map.SortSegments();  // publics look segments up
    } else if (line.find("Publics by Value") != std::string_view::npos) {
      map.FDisjointSegments = std::is_sorted(map.FSegments.begin(), map.FSegments.end(), SegmentBefore) &&
                              std::adjacent_find(map.FSegments.begin(), map.FSegments.end(),
                                                 [](const TMfSegment& a, const TMfSegment& b) {
                                                   return a.code == b.code && b.start < SegmentEnd(a);
                                                 }) == map.FSegments.end();
      map.FLastHolder = 0;
      section(ParsePublicLine);
      map.FDisjointSegments = false;
    } else if (const std::size_t at = line.find("Line numbers for "); at != std::string_view::npos) {
      const std::size_t open = line.size() > 17 ? line.find('(', 17) : std::string_view::npos;
      if (open != std::string_view::npos && line.find(')', open + 1) != std::string_view::npos) {
        if (!reservedLines) {
          // Line numbers come last in the linker's maps: what is left bounds them.
          map.ReserveLines(reader.Remaining() / kMinLineGroupSize);
          reservedLines = true;
        }
        bool more;
        while ((more = reader.NextLineNumbers(line, map)) && line.empty()) {
        }
        while (more && !line.empty()) more = reader.NextLineNumbers(line, map);
      }
    } else if (const std::size_t entry = line.find("Program entry point at "); entry != std::string_view::npos) {
      ParseEntryPointLine(line, map);
    }
  }
  map.SortTables(linesInOrder);
}

bool ParseTextMapWhole(std::string_view text, TMapFile& map) {
  try {
    ParseTextMap(text, map);
  } catch (const std::bad_alloc&) {
    // Tables of a map too large for the address space: not a map at all
    // rather than the part that fitted.
    map.ClearTables();
  }
  return map.HasContent();
}

TMapFile::TMapFile(std::string_view text, const TMapBounds& bounds, bool codeOnly)
    : FCodeOnly(codeOnly), FBounds(bounds) {
  FLoaded = ParseTextMapWhole(text, *this);
}

// --- cache ---------------------------------------------------------------------

std::ptrdiff_t TMapFileCache::FindLocked(const std::string& moduleFile) const {
  for (std::size_t i = 0; i < FEntries.size(); ++i)
    if (TextEquals(FEntries[i].moduleFile, moduleFile)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::shared_ptr<const TMapFile> TMapFileCache::Cached(const std::string& moduleFile) {
  std::shared_ptr<const TMapFile> found;
  std::string mapFile;
  {
    const std::lock_guard<std::mutex> guard(FLock);
    const auto i = FindLocked(moduleFile);
    if (i < 0) return nullptr;
    found = FEntries[i].map;
    mapFile = found->MapFileName();
  }
  // The file is dated outside the lock; the entry is checked again after.
  const auto date = FFileDate(mapFile);
  const std::lock_guard<std::mutex> guard(FLock);
  const auto i = FindLocked(moduleFile);
  if (i < 0) return nullptr;
  if (FEntries[i].map == found && FEntries[i].date == date) return found;
  if (FEntries[i].map == found) {
    FEntries[i] = std::move(FEntries.back());
    FEntries.pop_back();
  }
  return nullptr;
}

std::shared_ptr<const TMapFile> TMapFileCache::Cache(const std::string& moduleFile,
                                                    std::shared_ptr<const TMapFile> map) {
  const auto date = FFileDate(map->MapFileName());
  const std::lock_guard<std::mutex> guard(FLock);
  const auto i = FindLocked(moduleFile);
  if (i >= 0) {
    if (FEntries[i].date == date) return FEntries[i].map;
    FEntries[i] = TEntry{moduleFile, date, map};
    return map;
  }
  FEntries.push_back(TEntry{moduleFile, date, map});
  return map;
}

void TMapFileCache::Clear() {
  std::vector<TEntry> dropped;
  {
    const std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FEntries);
  }
}

std::size_t TMapFileCache::Count() const {
  const std::lock_guard<std::mutex> guard(FLock);
  return FEntries.size();
}

}  // namespace qel
