// The compressed map format: header, deciphering, unpacking and the tables.
#include <algorithm>
#include <cstring>

#include "qelCrypt.h"
#include "qelMapFile.h"
#include "qelStrings.h"
#include "qelZip.h"

namespace qel {

namespace {

// Assembles a little-endian u32, the last byte shifted in first; the caller must make sure four
// bytes can be read at p.
std::uint32_t LoadLE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// When fewer than four bytes are left, the missing ones stay zero from the initializer, so a
// truncated stream gives a partial or zero value instead of failing.
std::uint32_t ReadU32(TMiniStream& stream) {
  char bytes[4] = {};
  stream.ReadBytes(bytes, 4);
  return LoadLE32(bytes);
}

// A count from the file, bounded by what the bytes left can hold.
std::uint32_t BoundedCount(std::uint32_t count, const TMiniStream& stream, std::int64_t minimumEntrySize) {
  // Example: 100 bytes left and 9-byte entries allow at most 11 entries, so a damaged count near
  // four billion cannot make the reserve calls below ask for more than the data could hold; a
  // negative remainder counts as 0.
  const std::int64_t fits = std::max<std::int64_t>(stream.Remaining(), 0) / minimumEntrySize;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(count, fits));
}

// The delta is sign-extended through intptr_t before the unsigned add, so a negative delta moves
// down: 0x1000 with -4 gives 0xFFC.
MapAddress Advanced(MapAddress address, std::int32_t delta) {
  return address + static_cast<MapAddress>(static_cast<std::intptr_t>(delta));
}

}  // namespace

std::int32_t TMiniStream::ReadBytes(void* buffer, std::int32_t count) {
  // A negative position or count copies nothing and reports 0.
  if (FPosition < 0 || count < 0) return 0;
  const std::int64_t left = Remaining();
  // When the data is used up, the remainder (0 or negative) is returned as is.
  if (left <= 0) return static_cast<std::int32_t>(left);
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, left));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int32_t ReadCompactInt(TMiniStream& stream) {
  char first = 0;
  stream.ReadBytes(&first, 1);
  // Any byte but 0x80 is its own signed value (0x7F is 127, 0xFF is -1); only 0x80 is followed by
  // a full u32, reinterpreted as signed.
  if (static_cast<unsigned char>(first) != 0x80) return static_cast<signed char>(first);
  return static_cast<std::int32_t>(ReadU32(stream));
}

void ReadShortText(TMiniStream& stream, std::string& text) {
  unsigned char length = 0;
  if (stream.ReadBytes(&length, 1) <= 0) return;
  // When the length is larger than what is left, text keeps its previous value, so the entry being
  // read inherits the previous name or unit.
  if (stream.Remaining() < length) return;
  std::string read(length, '\0');
  stream.ReadBytes(read.data(), length);
  text = std::move(read);
}

std::string BuildMapPassword(std::uint32_t payloadLength) {
  // The key depends only on the payload length: the password text, the length in padded uppercase
  // hex, the text again, and the length in padded decimal.
  const std::string text = std::string(QelMapPasswordText) +
                           UpperStr(HexStrPadded32(payloadLength, 7, '0')) + QelMapPasswordText +
                           DecStrPadded(static_cast<std::int32_t>(payloadLength), 8, '0');
  // The text is doubled and then enciphered with itself as the key.
  std::string password = text + text;
  const std::string key = password;
  LegacyEncryptStr(password, key);
  return password;
}

bool LoadCompressedMap(std::string_view data, TMapFile& map) {
  // Accepts only data longer than the 22-byte header, with the version field at offset 18 equal to
  // 2 and the 14-byte signature at offset 0.
  if (data.size() <= QelMapHeaderSize || LoadLE32(data.data() + 18) != QelMapVersion ||
      std::memcmp(data.data(), QelMapSignature, 14) != 0)
    return false;
  try {
    // The declared length at offset 14 is capped to the bytes actually present, and the key is
    // built from this capped length.
    const std::size_t length = std::min<std::size_t>(LoadLE32(data.data() + 14), data.size() - QelMapHeaderSize);
    std::string payload(data.substr(QelMapHeaderSize, length));
    LegacyDecryptStr(payload, BuildMapPassword(static_cast<std::uint32_t>(payload.size())));
    std::string unpacked = UnpackString(payload);
    // An empty unpack result still returns true: acceptance depends on the header alone.
    if (unpacked.empty()) return true;

    TMiniStream stream(std::move(unpacked));
    const MapAddress codeStart = map.FBounds.codeStart;
    // Smallest entries: a segment 4 + 4 + 1 bytes, a public 1 + 1, a line 1 + 1.
    const std::uint32_t segments = BoundedCount(ReadU32(stream), stream, 9);
    std::string text;
    map.FSegments.reserve(segments);
    for (std::uint32_t i = 0; i < segments; ++i) {
      // Every segment is read as a valid code segment whose stored offset is added to the code
      // start.
      TMfSegment s{true, true, codeStart + ReadU32(stream), 0, {}};
      s.length = ReadU32(stream);
      ReadShortText(stream, text);
      s.unit = text;
      map.FSegments.push_back(std::move(s));
    }
    const std::uint32_t publics = BoundedCount(ReadU32(stream), stream, 2);
    map.FPublics.reserve(publics);
    MapAddress address = codeStart;
    for (std::uint32_t i = 0; i < publics; ++i) {
      ReadShortText(stream, text);
      // Only the first public carries a full offset; each later one is a compact delta from the
      // previous address, e.g. 0x100 followed by 16 gives 0x110.
      address = i == 0 ? codeStart + ReadU32(stream) : Advanced(address, ReadCompactInt(stream));
      map.FPublics.push_back(TMfPublic{true, true, text, address});
    }
    const std::uint32_t lines = ReadU32(stream);
    if (lines > 0) {
      // The first line entry is always read as two full u32 values, so only the further entries
      // are bounded, at 2 bytes each.
      const std::uint32_t further = BoundedCount(lines - 1, stream, 2);
      std::int32_t line = static_cast<std::int32_t>(ReadU32(stream));
      address = codeStart + ReadU32(stream);
      map.FLines.reserve(further + 1);
      map.FLines.push_back(TMfLineNumber{line, address});
      for (std::uint32_t i = 0; i < further; ++i) {
        // The line sum is done in unsigned arithmetic, so an overflow wraps around.
        line = static_cast<std::int32_t>(static_cast<std::uint32_t>(line) + static_cast<std::uint32_t>(ReadCompactInt(stream)));
        address = Advanced(address, ReadCompactInt(stream));
        map.FLines.push_back(TMfLineNumber{line, address});
      }
    }
    // An entry point is read only when exactly 4 bytes are left; any other remainder is ignored.
    if (stream.Remaining() == 4) map.FEntryPoint = codeStart + ReadU32(stream);
  map.SortTables();
  } catch (const std::bad_alloc&) {
    // Too large for the address space: as unreadable as a damaged file.
    map.ClearTables();
    return false;
  }
  return true;
}

}  // namespace qel
