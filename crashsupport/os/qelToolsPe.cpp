// PE header and export-table reader over an image view, bounds-checked throughout.
#include "qelToolsPe.h"

#include <cstring>

namespace qel {

namespace {

// PeRvaToFileOffset reads each header's virtual address at +12 and its raw-data offset at +20.
constexpr uint32_t kSectionHeaderSize = 40;
constexpr size_t kMaxNameLength = 4096;  // longer export names are taken for garbage

// Tested as length <= Size - offset once offset <= Size holds, so nothing overflows; null Data
// fails every check.
bool Inside(const TPeView& view, uint64_t offset, uint64_t length) {
  return view.Data != nullptr && offset <= view.Size && length <= view.Size - offset;
}

// Little-endian, assembled byte by byte, so host byte order and alignment do not matter.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool ReadU32At(const TPeView& view, const TPeHeaders& h, uint32_t rva, uint32_t& value) {
  const uint8_t* p = PeAt(view, h, rva, 4);
  if (p == nullptr) return false;
  value = U32(p);
  return true;
}

bool ReadU16At(const TPeView& view, const TPeHeaders& h, uint32_t rva, uint16_t& value) {
  const uint8_t* p = PeAt(view, h, rva, 2);
  if (p == nullptr) return false;
  value = U16(p);
  return true;
}

// Zero-terminated text at rva; false when it does not end inside the view.
bool ReadText(const TPeView& view, const TPeHeaders& h, uint32_t rva, std::string& text) {
  const uint8_t* p = PeAt(view, h, rva, 1);
  if (p == nullptr) return false;
  // Bytes from p to the end of the view; at most 4096 are searched, so names that long or longer
  // fail like unterminated ones.
  const size_t room = view.Size - static_cast<size_t>(p - view.Data);
  const size_t limit = room < kMaxNameLength ? room : kMaxNameLength;
  const void* end = std::memchr(p, 0, limit);
  if (end == nullptr) return false;
  text.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(end) - p);
  return true;
}

bool NameAt(const TPeView& view, const TPeHeaders& h, const TPeExports& e, uint32_t i, std::string& name) {
  uint32_t nameRva = 0;
  // Entry i of the name table is the 4-byte address of the name's text.
  return ReadU32At(view, h, e.AddressOfNames + i * 4, nameRva) && ReadText(view, h, nameRva, name);
}

uint32_t EntriesInView(const TPeView& view, const TPeHeaders& h, uint32_t rva, uint32_t count, uint32_t width) {
  // Tables are contiguous in both layouts as long as they lie in one section;
  // find how many whole entries are reachable one by one only when the whole table is not.
  if (count == 0) return 0;
  // 64-bit so count times width cannot wrap, and checked against view.Size before the cast to
  // size_t.
  const uint64_t bytes = uint64_t{count} * width;
  if (bytes <= view.Size && PeAt(view, h, rva, static_cast<size_t>(bytes)) != nullptr) return count;
  uint32_t n = 0;
  while (n < count && PeAt(view, h, rva + n * width, width) != nullptr) ++n;
  return n;
}

}  // namespace

bool PeReadHeaders(const TPeView& view, TPeHeaders& h) {
  h = TPeHeaders{};
  if (!Inside(view, 0, 64) || view.Data[0] != 'M' || view.Data[1] != 'Z') return false;
  // e_lfanew sits at offset 60; the 24 bytes checked next are the signature and the file header.
  const uint32_t nt = U32(view.Data + 60);
  if (!Inside(view, nt, 24)) return false;
  const uint8_t* p = view.Data + nt;
  if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0) return false;
  h.NtOffset = nt;
  h.Machine = U16(p + 4);
  const uint16_t sections = U16(p + 6);
  const uint16_t optionalSize = U16(p + 20);
  const uint64_t optional = uint64_t{nt} + 24;
  if (!Inside(view, optional, optionalSize) || optionalSize < 2) return false;
  const uint16_t magic = U16(view.Data + optional);
  uint32_t directoryOffset = 0;
  // Directories start at 96 in PE32 and 112 in PE32+; their declared count is the 4 bytes just
  // before.
  if (magic == 0x10B) {
    directoryOffset = 96;
  } else if (magic == 0x20B) {
    directoryOffset = 112;
    h.Pe32Plus = true;
  } else {
    return false;
  }
  if (optionalSize < directoryOffset) return false;
  h.SizeOfImage = U32(view.Data + optional + 56);
  const uint32_t declared = U32(view.Data + optional + directoryOffset - 4);
  // The count is capped by the room left: optionalSize 224 in PE32 allows (224 - 96) / 8 = 16
  // directories, whatever the count says.
  const uint32_t room = (optionalSize - directoryOffset) / 8;
  h.NumberOfDirectories = declared < room ? declared : room;
  h.DirectoryTable = static_cast<uint32_t>(optional + directoryOffset);
  h.SectionTable = static_cast<uint32_t>(optional + optionalSize);
  uint32_t inView = 0;
  // Only headers wholly inside the view are counted, so later reads of them need no bounds check.
  while (inView < sections && Inside(view, uint64_t{h.SectionTable} + uint64_t{inView} * kSectionHeaderSize,
                                     kSectionHeaderSize))
    ++inView;
  h.NumberOfSections = static_cast<uint16_t>(inView);
  return true;
}

bool PeDirectory(const TPeView& view, const TPeHeaders& h, uint32_t index, uint32_t& rva, uint32_t& size) {
  if (index >= h.NumberOfDirectories || !Inside(view, uint64_t{h.DirectoryTable} + uint64_t{index} * 8, 8))
    return false;
  const uint8_t* p = view.Data + h.DirectoryTable + index * 8;
  rva = U32(p);
  size = U32(p + 4);
  // rva and size are written even when the result is false.
  return rva != 0;
}

uint32_t PeRvaToFileOffset(const TPeView& view, const TPeHeaders& h, uint32_t rva) {
  for (uint32_t i = 0; i < h.NumberOfSections; ++i) {
    const uint8_t* s = view.Data + h.SectionTable + i * kSectionHeaderSize;
    const uint32_t va = U32(s + 12);
    if (va > rva) continue;
    // Section i is taken when it starts at or below rva and the next starts above it: sections at
    // 0x1000 (raw data 0x400) and 0x3000 map rva 0x1234 to 0x1234 - 0x1000 + 0x400 = 0x634.
    if (i + 1 < h.NumberOfSections && U32(s + kSectionHeaderSize + 12) <= rva) continue;
    return rva - va + U32(s + 20);
  }
  // Addresses before the first section, such as the headers, map to themselves.
  return rva;
}

const uint8_t* PeAt(const TPeView& view, const TPeHeaders& h, uint32_t rva, size_t length) {
  // In memory layout the relative address is the offset.
  const uint32_t offset = view.FileLayout ? PeRvaToFileOffset(view, h, rva) : rva;
  return Inside(view, offset, length) ? view.Data + offset : nullptr;
}

bool PeReadExports(const TPeView& view, const TPeHeaders& h, TPeExports& e) {
  e = TPeExports{};
  uint32_t rva = 0, size = 0;
  if (!PeDirectory(view, h, kPeExportDirectory, rva, size)) return false;
  const uint8_t* d = PeAt(view, h, rva, 40);
  if (d == nullptr) return false;
  e.DirectoryRva = rva;
  e.DirectorySize = size;
  // Base at 16, the two counts at 20 and 24, and the three table addresses at 28, 32 and 36.
  e.Base = U32(d + 16);
  e.AddressOfFunctions = U32(d + 28);
  e.AddressOfNames = U32(d + 32);
  e.AddressOfNameOrdinals = U32(d + 36);
  e.NumberOfFunctions = EntriesInView(view, h, e.AddressOfFunctions, U32(d + 20), 4);
  const uint32_t names = EntriesInView(view, h, e.AddressOfNames, U32(d + 24), 4);
  // Clipped to the reachable names, so NumberOfNames is the smaller reachable count and every
  // index below it is valid in both tables.
  const uint32_t ordinals = EntriesInView(view, h, e.AddressOfNameOrdinals, names, 2);
  e.NumberOfNames = ordinals;
  return true;
}

TPeExport PeExportByIndex(const TPeView& view, const TPeHeaders& h, const TPeExports& e, uint32_t index) {
  TPeExport result;
  uint32_t value = 0;
  // A zero slot is an unused ordinal and gives None.
  if (index >= e.NumberOfFunctions || !ReadU32At(view, h, e.AddressOfFunctions + index * 4, value) || value == 0)
    return result;
  result = PeExportOfValue(view, h, e, value);
  // Set here because PeExportOfValue has no index to record.
  result.Index = index;
  return result;
}

TPeExport PeExportOfValue(const TPeView& view, const TPeHeaders& h, const TPeExports& e, uint32_t value) {
  TPeExport result;
  result.Rva = value;
  // Inside the export directory the entry is the text of a forwarder.
  if (value >= e.DirectoryRva && uint64_t{value} < uint64_t{e.DirectoryRva} + e.DirectorySize) {
    // An unterminated forwarder text discards the whole result, Rva included.
    if (!ReadText(view, h, value, result.Forward)) return TPeExport{};
    result.kind = TPeExport::Forwarder;
  } else {
    result.kind = TPeExport::Code;
  }
  return result;
}

bool PeExportIndexOfName(const TPeView& view, const TPeHeaders& h, const TPeExports& e, const std::string& name,
                         uint32_t& index) {
  std::string candidate;
  for (uint32_t i = 0; i < e.NumberOfNames; ++i) {
    // Unreadable names are skipped, but a match whose ordinal cannot be read ends the search with
    // false.
    if (!NameAt(view, h, e, i, candidate) || candidate != name) continue;
    uint16_t ordinalIndex = 0;
    if (!ReadU16At(view, h, e.AddressOfNameOrdinals + i * 2, ordinalIndex)) return false;
    // The ordinal table holds address-table indexes, so Base is not subtracted.
    index = ordinalIndex;
    return true;
  }
  return false;
}

TPeExport PeExportByName(const TPeView& view, const TPeHeaders& h, const TPeExports& e, const std::string& name) {
  uint32_t index = 0;
  return PeExportIndexOfName(view, h, e, name, index) ? PeExportByIndex(view, h, e, index) : TPeExport{};
}

TPeExport PeExportByOrdinal(const TPeView& view, const TPeHeaders& h, const TPeExports& e, uint32_t ordinal) {
  // Ordinal Base + 4 is index 4; anything below Base is None.
  if (ordinal < e.Base) return TPeExport{};
  return PeExportByIndex(view, h, e, ordinal - e.Base);
}

std::string PeExportNameOfRva(const TPeView& view, const TPeHeaders& h, const TPeExports& e, uint32_t rva) {
  uint32_t index = 0;
  for (;; ++index) {
    uint32_t value = 0;
    if (index >= e.NumberOfFunctions) return {};
    // An rva of 0 never matches, so the whole table is scanned and empty is returned; unreadable
    // slots are skipped.
    if (rva != 0 && ReadU32At(view, h, e.AddressOfFunctions + index * 4, value) && value == rva) break;
  }
  for (uint32_t i = 0; i < e.NumberOfNames; ++i) {
    uint16_t ordinalIndex = 0;
    std::string name;
    if (ReadU16At(view, h, e.AddressOfNameOrdinals + i * 2, ordinalIndex) && ordinalIndex == index &&
        NameAt(view, h, e, i, name))
      return name;
  }
  // Computed in 64 bits so Base + index cannot wrap: Base 1 and index 4 give "#5".
  std::string unnamed(1, '#');
  unnamed += std::to_string(uint64_t{e.Base} + index);
  return unnamed;
}

bool PeSplitForwarder(const std::string& text, TPeForward& forward) {
  forward = TPeForward{};
  // Searching from the second character keeps a leading "." from being the separator.
  const size_t dot = text.size() > 1 ? text.find('.', 1) : std::string::npos;
  // A missing dot or an empty routine is rejected, which also makes Routine[0] below valid.
  if (dot == std::string::npos || dot + 1 >= text.size()) return false;
  forward.Module = text.substr(0, dot);
  forward.Routine = text.substr(dot + 1);
  if (forward.Routine[0] == '#') {
    // One to five digits, at most 0xFFFF: "NTDLL.#12" gives module "NTDLL" and ordinal 12, while
    // "NTDLL.#70000" fails.
    if (forward.Routine.size() < 2 || forward.Routine.size() > 6) return false;
    uint32_t n = 0;
    for (size_t i = 1; i < forward.Routine.size(); ++i) {
      const char c = forward.Routine[i];
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 0xFFFF) return false;
    forward.ByOrdinal = true;
    forward.Ordinal = n;
  }
  return true;
}

}  // namespace qel
