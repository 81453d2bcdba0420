/*
 * Reads and writes GIF files through a TGifDocument. ReadGif walks the header, the logical screen
 * and its global colour table, then each run of extension blocks and the image that follows it.
 * Each image is kept as its encoded raster bytes plus a TGifFrameState that ApplyGraphicControl
 * fills from the frame's graphic control blocks. WriteGif rebuilds the bytes from screen, picture
 * data and frame views, after UpdateExtensions has pushed each state back into its graphic control
 * block. DecodeToDib and EncodeDib turn one frame into a BMP file and back through DecodeGifRaster
 * and EncodeGifRaster.
 */
#include "GifCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Streams.h"

namespace pictures {

namespace {

[[noreturn]] void Raise(const char* message) { throw zf::EInvalidGraphicOperation(message); }
[[noreturn]] void RaiseReadError() { throw zf::EReadError(SGIFReadError); }

// The default GifColorToRgb: only the low three bytes are kept, so any flag byte above them is
// ignored when colours are compared.
uint32_t MaskRgb(TGifColor c) { return static_cast<uint32_t>(c) & 0xFFFFFF; }

// GIF fields are little-endian: for bytes 0x34 0x12 this returns 0x1234, and Put16 writes them in
// the same order.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the GIF data; a fixed-size part cut short is the stream's read error.
class TGifReader {
public:
  explicit TGifReader(std::string_view data) : FData(data) {}
  size_t Remaining() const { return FData.size() - FPos; }
  bool AtEnd() const { return FPos >= FData.size(); }
  size_t Position() const { return FPos; }
  void SkipToEnd() { FPos = FData.size(); }

  // The check comes before the position moves, so a short read leaves the position unchanged; the
  // pointer stays valid only while the viewed data lives.
  const uint8_t* Take(size_t n) {
    if (n > Remaining()) RaiseReadError();
    const auto* p = reinterpret_cast<const uint8_t*>(FData.data() + FPos);
    FPos += n;
    return p;
  }
  uint8_t Byte() { return *Take(1); }
  // The next byte without taking it.
  uint8_t Peek() const {
    if (AtEnd()) RaiseReadError();
    return static_cast<uint8_t>(FData[FPos]);
  }
  std::string_view View(size_t n) {
    const auto* p = Take(n);
    return {reinterpret_cast<const char*>(p), n};
  }
  // The first non-zero byte, or 0 at the end of the data.
  uint8_t Separator() {
    while (!AtEnd()) {
      const uint8_t b = Byte();
      if (b != 0) return b;
    }
    return 0;
  }
  // The table is reset first, so entries past count stay zero; count*3 bytes must follow or the
  // read error is raised.
  void Table(TGifColorTable& table, int count) {
    table = TGifColorTable();
    table.Count = count;
    std::memcpy(table.Entries, Take(static_cast<size_t>(count) * 3), static_cast<size_t>(count) * 3);
  }
  // Bytes the sub-block chain from here takes, its terminator included (as far as the data goes).
  size_t ChainLength() const {
    size_t at = FPos;
    while (at < FData.size()) {
      const size_t n = static_cast<uint8_t>(FData[at]);
      at += n + 1;
      if (n == 0) break;
    }
    return std::min(at, FData.size()) - FPos;
  }
  // Data sub-blocks up to their terminator, one string each.
  std::vector<std::string> SubBlocks() {
    std::vector<std::string> out;
    for (uint8_t n = Byte(); n != 0; n = Byte()) out.emplace_back(View(n));
    return out;
  }

private:
  std::string_view FData;
  size_t FPos = 0;
};

// Only the first three characters are compared, case-insensitively; callers pass three-byte views
// and strings whose length has been checked.
bool SameTextAscii3(std::string_view a, const char* b) {
  for (size_t i = 0; i < 3; ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The label follows the '!'. Fixed takes the block's fixed part, size byte included. For graphic
// control its six bytes already end with the terminator, so no sub-blocks are read; comments have
// no fixed part at all.
TGifExtension ReadExtensionBlock(TGifReader& r) {
  const uint8_t label = r.Byte();
  TGifExtension e;
  size_t fixed = 0;
  switch (label) {
    case 0xF9: e.Kind = TGifExtensionKind::GraphicControl; fixed = 6; break;
    case 0x01: e.Kind = TGifExtensionKind::PlainText; fixed = 13; break;
    // Writers differ in the size of the application block (9 bytes is common):
    // it takes what its size byte gives.
    case 0xFF: e.Kind = TGifExtensionKind::Application; fixed = size_t{1} + r.Peek(); break;
    case 0xFE: e.Kind = TGifExtensionKind::Comment; break;
    // An unknown label stops reading, with the label shown in hex.
    default: throw zf::EInvalidGraphicOperation(UnknownExtensionText(label));
  }
  e.Fixed = std::string(r.View(fixed));
  if (e.Kind != TGifExtensionKind::GraphicControl) e.Strings = r.SubBlocks();
  return e;
}

// Empty strings are skipped because a zero length would be read back as the terminator. Longer
// strings are cut to 255 bytes and the rest is dropped. The terminator is always written.
void WriteSubBlocks(std::string& out, const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    const size_t n = std::min<size_t>(s.size(), 255);
    out.push_back(static_cast<char>(n));
    out.append(s, 0, n);
  }
  out.push_back('\0');
}

// Indices from Count up to 255 are written as the zeros the reset table holds; past 256 the guard
// writes zeros without indexing.
void WriteTable(std::string& out, const TGifColorTable& table, int entries) {
  for (int i = 0; i < entries; ++i)
    for (int c = 0; c < 3; ++c) out.push_back(static_cast<char>(i < 256 ? table.Entries[i][c] : 0));
}

// Geometry that does not fit the file's 16-bit fields cannot be written.
uint16_t Geometry(int64_t v) {
  if (v < 0 || v > 0xFFFF) Raise(SGIFEncodeError);
  return static_cast<uint16_t>(v);
}

// Copies the image of one frame (after its "," separator) into the item.
void ReadFrame(TGifReader& r, const TGifScreen& screen, const TGifPictureData& data, TGifFrameRecord& f,
               bool tolerate) {
  TGifItemData& item = f.Item;
  TGifFrameState& st = f.State;
  const uint8_t* d = r.Take(9);
  const uint8_t packed = d[8];
  st.Interlaced = (packed & 0x40) != 0;
  if (packed & 0x80) {
    item.BitsPerPixel = static_cast<uint8_t>((packed & 7) + 1);
    st.LocalTable = true;
    r.Table(item.Table, 1 << item.BitsPerPixel);
  } else {
    st.LocalTable = false;
    item.Table = TGifColorTable();
  }
  std::string code(1, static_cast<char>(r.Byte()));
  // Two more bytes leave room for the code size byte and a terminator added below.
  code.reserve(r.ChainLength() + 2);
  bool terminated = false;
  while (!r.AtEnd()) {
    const uint8_t n = r.Byte();
    if (n > r.Remaining()) {
      // The data ends inside this sub-block: keep the complete ones only.
      st.Corrupted = true;
      r.SkipToEnd();
      break;
    }
    code.push_back(static_cast<char>(n));
    if (n == 0) {
      terminated = true;
      break;
    }
    code.append(r.View(n));
  }
  // Damage is only an error when not tolerated; in tolerant reading the frame keeps the complete
  // sub-blocks.
  if (st.Corrupted && !tolerate) Raise(SGIFReadError);
  // Data that ended before the terminator gets one, so that the frame is
  // written back as a complete block.
  if (!terminated) code.push_back('\0');
  item.Encoded = std::move(code);
  const uint16_t w = Get16(d + 4), h = Get16(d + 6);
  st.Left = Get16(d);
  st.Top = Get16(d + 2);
  // A zero width or height in the descriptor means the screen's size.
  item.Width = w == 0 ? screen.Width : w;
  item.Height = h == 0 ? screen.Height : h;
  item.Packed = packed;
  // A frame without its own table gets a copy of the global one, so decoding and the transparency
  // lookup always use the item's table.
  if (!st.LocalTable) item.Table = data.GlobalTable;
  // Must run after the table is set, since the transparent index is turned into a colour from it.
  ApplyGraphicControl(st, item.Table);
}

// Reads bytes held elsewhere without copying them.
class TViewStream : public zf::TStream {
public:
  explicit TViewStream(std::string_view data) : FData(data) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Worked: size 10, position 8, count 5 gives n = 2; at or past the end it gives 0.
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(FData.size()) - FPos, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, zf::TSeekOrigin origin) override {
    const int64_t base = origin == zf::TSeekOrigin::soBeginning ? 0
                         : origin == zf::TSeekOrigin::soCurrent ? FPos
                                                                : static_cast<int64_t>(FData.size());
    FPos = std::max<int64_t>(0, base + offset);
    return FPos;
  }
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t) override {}

private:
  std::string_view FData;
  int64_t FPos = 0;
};

}  // namespace

TGifColorToRgb GifColorToRgb = MaskRgb;

// Label 0x3B, for example, gives the message ending in "3B".
std::string UnknownExtensionText(uint8_t label) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "Unrecognized extension block: %.2X", label);
  return buf;
}

// --- colour tables ------------------------------------------------------------

TGifColor TableEntryToColor(const TGifColorTable& table, int index) {
  const uint8_t* e = table.Entries[index & 0xFF];
  return static_cast<TGifColor>(e[0] | (e[1] << 8) | (e[2] << 16));
}

// Only exact powers from 2 to 256 are accepted: 16 gives 4. A count of 1, 3 or 0 raises
// SGIFWrongColors.
int ColorCountToBits(int count) {
  for (int bits = 1; bits <= 8; ++bits)
    if (count == 1 << bits) return bits;
  Raise(SGIFWrongColors);
}

// The smallest n from 1 to 8 with 2^n >= count: 3 gives 2, 5 gives 3, 0 or 1 gives 1, and anything
// over 256 gives 8.
int BitsForCount(int count) {
  int n = 1;
  while (n < 8 && (1 << n) < count) ++n;
  return n;
}

// GifColorNone never matches. Otherwise this returns the first entry with the same RGB, or -1.
int FindTableColor(const TGifColorTable& table, TGifColor color) {
  if (color == GifColorNone) return -1;
  const uint32_t rgb = GifColorToRgb(color);
  const int n = std::clamp(table.Count, 0, 256);
  for (int i = 0; i < n; ++i)
    if (static_cast<uint32_t>(TableEntryToColor(table, i)) == rgb) return i;
  return -1;
}

// BMP palette entries are blue, green, red, then a reserved zero. Entries past Count keep the 0x80
// fill.
void TableToDibPalette(const TGifColorTable& table, uint8_t (&quads)[256][4]) {
  std::memset(quads, 0x80, sizeof quads);
  const int n = std::clamp(table.Count, 0, 256);
  for (int i = 0; i < n; ++i) {
    quads[i][0] = table.Entries[i][2];
    quads[i][1] = table.Entries[i][1];
    quads[i][2] = table.Entries[i][0];
    quads[i][3] = 0;
  }
}

// The inverse of TableToDibPalette: n entries of four bytes each, turned back from blue-green-red
// order.
void DibPaletteToTable(TGifColorTable& table, const uint8_t* quads, int n) {
  table = TGifColorTable();
  table.Count = std::clamp(n, 0, 256);
  for (int i = 0; i < table.Count; ++i) {
    table.Entries[i][0] = quads[i * 4 + 2];
    table.Entries[i][1] = quads[i * 4 + 1];
    table.Entries[i][2] = quads[i * 4 + 0];
  }
}

// BMP has no 2- or 3-bit pixels, so GIF depths 2 to 4 are stored as 4 bits and 5 to 8 as 8. Depth
// 0 or anything over 8 raises an error.
int DibBitsForFrame(int bits) {
  if (bits == 1) return 1;
  if (bits >= 2 && bits <= 4) return 4;
  if (bits >= 5 && bits <= 8) return 8;
  Raise(SGIFWrongColors);
}

// --- extensions -----------------------------------------------------------------

bool TGifExtension::IsLoopBlock() const {
  if (Kind != TGifExtensionKind::Application || Fixed.empty()) return false;
  // The identifier and authentication code are compared over the bytes the
  // block holds, up to the 11 they take; a block without them is none.
  const size_t n = std::min<size_t>({static_cast<uint8_t>(Fixed[0]), Fixed.size() - 1, 11});
  if (n == 0) return false;
  const std::string_view id(Fixed.data() + 1, n);
  if (id != std::string_view("NETSCAPE2.0").substr(0, n) && id != std::string_view("ANIMEXTS1.0").substr(0, n))
    return false;
  // The loop sub-block starts with 1 and then holds the 16-bit count, hence at least three bytes.
  return Strings && !Strings->empty() && (*Strings)[0].size() >= 3 && (*Strings)[0][0] == 1;
}

// Only meaningful after IsLoopBlock returned true, which guarantees Strings holds a first string
// of at least three bytes.
uint16_t TGifExtension::LoopCount() const {
  const std::string& s = (*Strings)[0];
  return static_cast<uint16_t>(static_cast<uint8_t>(s[1]) | (static_cast<uint8_t>(s[2]) << 8));
}

// Six fixed bytes with every field zero, so no delay, transparency or disposal until
// UpdateExtensions sets them.
TGifExtension TGifExtension::NewGraphicControl() {
  TGifExtension e;
  e.Kind = TGifExtensionKind::GraphicControl;
  e.Fixed = std::string("\x04\0\0\0\0\0", 6);
  return e;
}

// Grows Fixed with zeros when it is shorter than the byte written.
void TGifExtension::SetByte(size_t i, uint8_t v) {
  if (Fixed.size() <= i) Fixed.resize(i + 1, '\0');
  Fixed[i] = static_cast<char>(v);
}

// The delay is the little-endian 16-bit field at Fixed bytes 2 and 3.
void TGifExtension::SetDelayHundredths(uint16_t v) {
  SetByte(2, static_cast<uint8_t>(v & 0xFF));
  SetByte(3, static_cast<uint8_t>(v >> 8));
}

const TGifExtension* FindLastExtension(const TGifExtensionList& list, TGifExtensionKind kind) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->Kind == kind) return &*it;
  return nullptr;
}
TGifExtension* FindLastExtension(TGifExtensionList& list, TGifExtensionKind kind) {
  return const_cast<TGifExtension*>(FindLastExtension(std::as_const(list), kind));
}

// Every graphic control block is applied in order, so a later block overrides transparency and
// disposal. The delay becomes the largest seen, in milliseconds: 5 hundredths gives 50. Without
// such blocks the delay is 0 and the other fields are left unchanged.
void ApplyGraphicControl(TGifFrameState& st, const TGifColorTable& table) {
  st.Delay = 0;
  for (const TGifExtension& e : st.Extensions) {
    if (e.Kind != TGifExtensionKind::GraphicControl) continue;
    const uint8_t packed = e.Packed();
    if (packed & 1) {
      // An index beyond the table leaves the colour as it was.
      if (e.TransparentIndex() < table.Count) {
        st.TransparentColor = TableEntryToColor(table, e.TransparentIndex());
        st.TransparentIndex = e.TransparentIndex();
      }
    } else {
      st.TransparentColor = GifColorNone;
      st.TransparentIndex = -1;
    }
    st.Delay = std::max<uint32_t>(e.DelayHundredths() * 10u, st.Delay);
    st.Disposal = static_cast<uint8_t>((packed >> 2) & 7);
  }
}

// --- reading --------------------------------------------------------------------

void ReadGif(std::string_view bytes, TGifDocument& doc, bool tolerate) {
  doc = TGifDocument();
  if (bytes.empty()) return;
  TGifReader r(bytes);
  // Fewer than six bytes raise the read error here, before the signature is checked.
  const std::string_view sig = r.View(3), ver = r.View(3);
  if (!SameTextAscii3(sig, "GIF")) Raise(SGIFVersion);
  int version = -1;
  for (int i = 0; i < 3 && version < 0; ++i)
    if (std::strlen(GifVersions[i]) == 3 && SameTextAscii3(ver, GifVersions[i])) version = i;
  if (version < 0) Raise(SGIFVersion);
  doc.Screen.Version = static_cast<uint8_t>(version);

  // The 7-byte screen descriptor: width, height, packed, background index, aspect.
  const uint8_t* sd = r.Take(7);
  doc.Screen.Width = Get16(sd);
  doc.Screen.Height = Get16(sd + 2);
  const uint8_t packed = sd[4], background = sd[5];
  doc.Data.Aspect = sd[6];
  doc.Data.BitsPerPixel = static_cast<uint8_t>((packed & 7) + 1);
  doc.Data.ColorResolution = static_cast<uint8_t>(((packed >> 4) & 7) + 1);
  if (packed & 0x80) {
    r.Table(doc.Data.GlobalTable, 1 << doc.Data.BitsPerPixel);
    // A background index outside the table leaves Background unset.
    if (background < doc.Data.GlobalTable.Count)
      doc.Screen.Background = TableEntryToColor(doc.Data.GlobalTable, background);
  }

  uint8_t sep = r.Separator();
  while (sep != 0 && sep != ';' && !r.AtEnd()) {
    // The extension run before the next image (none when it is empty).
    TGifExtensionList run;
    while (sep == '!') {
      TGifExtension e = ReadExtensionBlock(r);
      switch (e.Kind) {
        case TGifExtensionKind::PlainText:
          run.clear();  // text drawn over the picture: what came before it does not belong to an image
          break;
        case TGifExtensionKind::Application:
          if (e.IsLoopBlock()) {
            doc.Screen.Looping = true;
            // A larger repeat count is capped at 30000.
            doc.Screen.RepeatCount = std::min<uint16_t>(e.LoopCount(), 30000);
          }
          break;
        default:
          run.push_back(std::move(e));
          break;
      }
      // Reaching the end acts as the trailer, which ends both loops.
      sep = r.AtEnd() ? ';' : r.Separator();
    }
    if (sep == ',') {
      TGifFrameRecord f;
      // A frame starts with the global table's depth; a local table replaces it in ReadFrame.
      if (doc.Data.GlobalTable.Count > 0)
        f.Item.BitsPerPixel = static_cast<uint8_t>(ColorCountToBits(doc.Data.GlobalTable.Count));
      f.State.Extensions = std::move(run);
      ReadFrame(r, doc.Screen, doc.Data, f, tolerate);
      doc.Frames.push_back(std::move(f));
      sep = r.AtEnd() ? ';' : r.Separator();
      // Any other byte after an image ends reading quietly, so trailing bytes after an image are
      // ignored.
      if (sep != '!' && sep != ',' && sep != ';') sep = 0;
    } else {
      // Comments after the last image are the picture's own.
      if (doc.Data.Comments.empty() && !run.empty()) {
        for (const TGifExtension& e : run) {
          if (e.Kind != TGifExtensionKind::Comment) continue;
          // Comments from separate blocks are joined with a blank line between them.
          if (!doc.Data.Comments.empty()) doc.Data.Comments.push_back("\r\n\r\n");
          if (e.Strings) doc.Data.Comments.insert(doc.Data.Comments.end(), e.Strings->begin(), e.Strings->end());
        }
      }
      // Anything but the end where a block should begin is not GIF data; the
      // loop would otherwise never end on it.
      if (sep != 0 && sep != ';') Raise(SGIFReadError);
    }
  }
}

// --- writing --------------------------------------------------------------------

void UpdateScreenSize(TGifScreen& screen, std::span<const TGifFrameView> frames) {
  int64_t w = 0, h = 0;
  for (const TGifFrameView& f : frames) {
    w = std::max<int64_t>(w, int64_t{f.State->Left} + f.Item->Width);
    h = std::max<int64_t>(h, int64_t{f.State->Top} + f.Item->Height);
  }
  screen.Width = static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
  screen.Height = static_cast<int32_t>(std::min<int64_t>(h, INT32_MAX));
}

void UpdateExtensions(TGifFrameState& st, const TGifItemData& item, uint8_t& version) {
  TGifExtension* gc = FindLastExtension(st.Extensions, TGifExtensionKind::GraphicControl);
  // A graphic control block is only added when some value differs from its all-zero default.
  if (!gc && (st.Delay != 0 || st.TransparentColor != GifColorNone || st.Disposal != 0)) {
    st.Extensions.push_back(TGifExtension::NewGraphicControl());
    gc = &st.Extensions.back();
  }
  if (gc) {
    // Milliseconds back to hundredths, rounded down and capped: 1234 ms is written as 123.
    gc->SetDelayHundredths(static_cast<uint16_t>(std::min<uint32_t>(st.Delay / 10, 0xFFFF)));
    int index = -1;
    // The stored index is kept while its table entry still has the transparent colour; otherwise
    // the table is searched, and no match clears the transparency flag.
    if (st.TransparentColor != GifColorNone && st.TransparentIndex >= 0 && st.TransparentIndex < item.Table.Count &&
        static_cast<uint32_t>(TableEntryToColor(item.Table, st.TransparentIndex)) ==
            GifColorToRgb(st.TransparentColor))
      index = st.TransparentIndex;
    else
      index = FindTableColor(item.Table, st.TransparentColor);
    uint8_t packed = gc->Packed();
    if (index >= 0) {
      gc->SetTransparentIndex(static_cast<uint8_t>(index));
      packed |= 1;
    } else {
      packed &= static_cast<uint8_t>(~1);
    }
    // 0xE3 keeps every packed bit except the three disposal bits 2 to 4, which take st.Disposal.
    gc->SetPacked(static_cast<uint8_t>((packed & 0xE3) | ((st.Disposal & 7) << 2)));
  }
  // Comment blocks with no text are dropped, because they would be written as a bare terminator.
  std::erase_if(st.Extensions, [](const TGifExtension& e) {
    return e.Kind == TGifExtensionKind::Comment && (!e.Strings || e.Strings->empty());
  });
  // Any remaining extension raises the version index to 2.
  if (!st.Extensions.empty()) version = 2;
}

std::string WriteGif(TGifScreen& screen, const TGifPictureData& data, std::span<const TGifFrameView> frames) {
  if (frames.empty()) Raise(SGIFNoData);
  std::string out;
  if (!data.Comments.empty()) screen.Version = 2;
  out += "GIF";
  // Only indices 1 and 2 are ever written, whatever Version holds.
  out += GifVersions[std::clamp<int>(screen.Version, 1, 2)];

  // The stored screen size is replaced by the frames' bounding box before it is written.
  UpdateScreenSize(screen, frames);
  Put16(out, Geometry(screen.Width));
  Put16(out, Geometry(screen.Height));
  const TGifColorTable& global = data.GlobalTable;
  int globalEntries = 0;
  if (global.Count > 0) {
    // The table is written as a whole 2^bits entries. Worked: Count 5 gives bits 3, 8 entries and
    // packed 0x80 | 0x20 | 0x02 = 0xA2.
    const int bits = BitsForCount(global.Count);
    globalEntries = 1 << bits;
    int background = 0;
    // A background colour that is missing from the table falls back to index 0.
    if (screen.Background != GifColorNone) background = std::max(0, FindTableColor(global, screen.Background));
    out.push_back(static_cast<char>(0x80 | ((bits - 1) << 4) | (bits - 1)));
    out.push_back(static_cast<char>(background));
  } else {
    // Without a global table, packed and background are both 0 and no table follows.
    out.append(2, '\0');
  }
  out.push_back(static_cast<char>(data.Aspect));
  WriteTable(out, global, globalEntries);

  // The loop block is only written for more than one frame; a single frame never loops.
  if (screen.Looping && frames.size() > 1) {
    out += std::string_view("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
    Put16(out, screen.RepeatCount);
    out.push_back('\0');
  }

  for (const TGifFrameView& f : frames) {
    for (const TGifExtension& e : f.State->Extensions) {
      out.push_back('!');
      // The label is chosen by the extension kind, masked to the four kinds.
      out.push_back(static_cast<char>(GifExtensionLabels[static_cast<int>(e.Kind) & 3]));
      out += e.Fixed;
      if (e.Kind != TGifExtensionKind::GraphicControl) WriteSubBlocks(out, e.Strings.value_or(std::vector<std::string>{}));
    }
    out.push_back(',');
    Put16(out, Geometry(f.State->Left));
    Put16(out, Geometry(f.State->Top));
    Put16(out, Geometry(f.Item->Width));
    Put16(out, Geometry(f.Item->Height));
    uint8_t packed = 0;
    int localEntries = 0;
    if (f.State->LocalTable) {
      // Always a whole table of 2^n entries: anything else is not a GIF table.
      const int bits = BitsForCount(f.Item->Table.Count);
      localEntries = 1 << bits;
      packed = static_cast<uint8_t>(0x80 + bits - 1);
    }
    if (f.State->Interlaced) packed |= 0x40;
    out.push_back(static_cast<char>(packed));
    WriteTable(out, f.Item->Table, localEntries);
    // The encoded raster is written back exactly as ReadFrame kept it: code size byte, sub-blocks
    // and terminator.
    if (f.Item->Encoded) out += *f.Item->Encoded;
  }

  // The picture's comments go after the last frame, just before the trailer.
  if (!data.Comments.empty()) {
    out += "\x21\xFE";
    WriteSubBlocks(out, data.Comments);
  }
  out.push_back(';');
  return out;
}

// Views point into doc.Frames, which must not change while the GIF is written.
std::string WriteGif(TGifDocument& doc) {
  std::vector<TGifFrameView> views;
  for (const TGifFrameRecord& f : doc.Frames) views.push_back({&f.Item, &f.State});
  return WriteGif(doc.Screen, doc.Data, views);
}

// --- frames as BMP files --------------------------------------------------------

TGifDib ParseDib(std::string_view bmp) {
  const auto* p = reinterpret_cast<const uint8_t*>(bmp.data());
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16)) | (static_cast<uint32_t>(p[at + 3]) << 24); };
  if (bmp.size() < 54 || p[0] != 'B' || p[1] != 'M' || u32(14) != 40 || u32(30) != 0) Raise(SGIFEncodeError);
  TGifDib d;
  d.Width = static_cast<int32_t>(u32(18));
  d.Height = static_cast<int32_t>(u32(22));
  d.Bits = Get16(p + 28);
  if (d.Width < 0 || d.Height < 0) Raise(SGIFEncodeError);
  if (d.Bits != 1 && d.Bits != 4 && d.Bits != 8) Raise(SGIFEncodeError);
  const size_t colors = size_t{1} << d.Bits;
  if (54 + colors * 4 > bmp.size()) Raise(SGIFEncodeError);
  d.Palette.assign(p + 54, p + 54 + colors * 4);
  const uint64_t offset = u32(10);
  // Both the offset and the raster size are checked against the buffer without adding them, so a
  // huge value cannot wrap past the check.
  const uint64_t size = static_cast<uint64_t>(GifRasterStride(d.Width, d.Bits)) * static_cast<uint64_t>(d.Height);
  if (offset < 54 || offset > bmp.size() || size > bmp.size() - offset) Raise(SGIFEncodeError);
  d.Pixels = std::span<const uint8_t>(p + offset, static_cast<size_t>(size));
  return d;
}

// Builds a whole BMP file: a 14-byte file header, a 40-byte info header, 4 << bits palette bytes,
// then bottom-up rows of GifRasterStride bytes each.
std::string DecodeToDib(const TGifItemData& item, bool interlaced, const TGifProgressHandler& progress,
                        bool& corrupted, bool tolerate) {
  const int bits = DibBitsForFrame(item.BitsPerPixel);
  // The depth is checked first, so a bad depth raises an error even for an empty frame; a frame
  // with no pixels yields an empty string.
  if (item.Width <= 0 || item.Height <= 0) return std::string();
  if (static_cast<uint64_t>(item.Width) * static_cast<uint64_t>(item.Height) > GifMaxPixels) Raise(SGIFTooLarge);
  const uint64_t stride = static_cast<uint64_t>(GifRasterStride(item.Width, bits));
  const uint64_t imageSize = stride * static_cast<uint64_t>(item.Height);
  const uint32_t paletteSize = 4u << bits;
  std::string out;
  out.reserve(static_cast<size_t>(54 + paletteSize + imageSize));
  out += "BM";
  Put32(out, static_cast<uint32_t>(imageSize + 54 + paletteSize));
  Put32(out, 0);
  Put32(out, 54 + paletteSize);
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(item.Width));
  Put32(out, static_cast<uint32_t>(item.Height));
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(bits));
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(imageSize));
  // Resolution, used-colour and important-colour fields are all left zero.
  out.append(16, '\0');
  uint8_t quads[256][4];
  TableToDibPalette(item.Table, quads);
  out.append(reinterpret_cast<const char*>(quads), paletteSize);
  const size_t pixelsAt = out.size();
  // The pixel area starts zeroed, so rows that damaged data never reaches stay at index 0.
  out.resize(pixelsAt + static_cast<size_t>(imageSize), '\0');
  static const std::string kNone;
  // kNone is static, so the view stays valid when the item has no encoded data.
  TViewStream code(item.Encoded ? *item.Encoded : kNone);
  bool damaged = false;
  DecodeGifRaster(code, {item.Width, item.Height, bits}, interlaced, progress, damaged,
                  std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + pixelsAt, static_cast<size_t>(imageSize)),
                  item.BitsPerPixel, tolerate);
  // The flag is only ever set here, never cleared, so one call can report damage across several
  // frames.
  corrupted = corrupted || damaged;
  return out;
}

// Replaces the item's raster and table with the BMP's. The frame gets a local table when the
// picture already has a global one; otherwise its table becomes the global table.
void EncodeDib(std::string_view bmp, TGifItemData& item, TGifFrameState& st, TGifPictureData* data,
               TGifScreen* screen, const TGifProgressHandler& progress) {
  const TGifDib dib = ParseDib(bmp);
  // Called only to raise an error when a size does not fit the 16-bit fields.
  Geometry(dib.Width);
  Geometry(dib.Height);
  st.Interlaced = false;
  TGifColorTable table;
  DibPaletteToTable(table, dib.Palette.data(), static_cast<int>(dib.Palette.size() / 4));
  zf::TMemoryStream code;
  EncodeGifRaster(code, {dib.Width, dib.Height, dib.Bits}, false, progress, dib.Pixels);
  item.Encoded = code.Bytes();
  item.Table = table;
  item.BitsPerPixel = static_cast<uint8_t>(BitsForCount(table.Count));
  if (data && data->GlobalTable.Count > 0) {
    st.LocalTable = true;
  } else {
    st.LocalTable = false;
    if (data) {
      data->GlobalTable = table;
      data->BitsPerPixel = item.BitsPerPixel;
    }
  }
  item.Width = dib.Width;
  item.Height = dib.Height;
  // The screen only grows to cover this frame at its current position; it never shrinks.
  if (screen) {
    screen->Width = static_cast<int32_t>(std::max<int64_t>(screen->Width, int64_t{dib.Width} + st.Left));
    screen->Height = static_cast<int32_t>(std::max<int64_t>(screen->Height, int64_t{dib.Height} + st.Top));
  }
}

}  // namespace pictures
