// The maps of the running process's modules: loading from beside the module,
// the address queries, the process-wide cache and the listing's providers.
#include <windows.h>

#include "qelDisAsm.h"
#include "qelDisAsmListing.h"
#include "qelMapFile.h"
#include "qelStrings.h"
#include "qelTools.h"
#include "qelToolsOs.h"

namespace qel {

namespace {

// Closes the handle on destruction unless it is INVALID_HANDLE_VALUE, the value CreateFile returns
// on failure.
class TFileHandle {
public:
  explicit TFileHandle(HANDLE h) : FHandle(h) {}
  ~TFileHandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  HANDLE Get() const { return FHandle; }

private:
  HANDLE FHandle;
};

// Code: the first section when it holds code, else BaseOfCode and SizeOfCode.
// Data: BaseOfData (the first initialized-data section in a 64-bit image,
// whose header has no such field) and the sizes of initialized and
// uninitialized data.
TMapBounds BoundsOf(MapAddress module, const IMAGE_NT_HEADERS& nt) {
  TMapBounds b;
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(&nt);
  const IMAGE_OPTIONAL_HEADER& opt = nt.OptionalHeader;
  // Uses the optional header's code fields when there are no sections or the first section has no
  // code flag.
  if (nt.FileHeader.NumberOfSections == 0 || (sections[0].Characteristics & IMAGE_SCN_CNT_CODE) == 0) {
    b.codeStart = module + opt.BaseOfCode;
    b.codeEnd = b.codeStart + opt.SizeOfCode;
  } else {
    b.codeStart = module + sections[0].VirtualAddress;
    b.codeEnd = b.codeStart + sections[0].Misc.VirtualSize;
  }
#ifdef _WIN64
  // In a 64-bit image, the data start is the first section that holds initialized data and no
  // code; when none exists it stays 0 before the module is added.
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    const DWORD flags = sections[i].Characteristics;
    if ((flags & IMAGE_SCN_CNT_INITIALIZED_DATA) != 0 && (flags & IMAGE_SCN_CNT_CODE) == 0) {
      b.dataStart = module + sections[i].VirtualAddress;
      break;
    }
  }
#else
  b.dataStart = module + opt.BaseOfData;
#endif
  // The data end adds both the initialized and the uninitialized sizes to the data start.
  b.dataEnd = b.dataStart + opt.SizeOfInitializedData + opt.SizeOfUninitializedData;
  return b;
}

std::optional<std::uint32_t> FileDosDate(const std::string& fileName) {
  WIN32_FIND_DATAA data;
  // FindFirstFile gives the last-write time without opening the file; a missing file or a time
  // that does not convert gives nullopt.
  const HANDLE find = FindFirstFileA(fileName.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  WORD date = 0, time = 0;
  if (!FileTimeToDosDateTime(&data.ftLastWriteTime, &date, &time)) return std::nullopt;
  // DOS date in the low 16 bits, time in the high 16.
  return static_cast<std::uint32_t>(date) | (static_cast<std::uint32_t>(time) << 16);
}

const std::shared_ptr<const TMapFile>& EmptyMap() {
  // A single empty map for the process, shared by every answer that finds no module.
  static const std::shared_ptr<const TMapFile> empty = std::make_shared<const TMapFile>();
  return empty;
}

}  // namespace

bool LoadFileText(const std::string& fileName, std::string& text) {
  if (GetFileAttributesA(fileName.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const TFileHandle file(CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  // A size query that fails or an empty file gives false, as the header promises.
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0) return false;
  std::string buffer;
  try {
    // No fixed limit: a file that does not fit in the address space is as
    // unreadable as a missing one.
    if (static_cast<unsigned long long>(size.QuadPart) > buffer.max_size()) return false;
    buffer.resize(static_cast<std::size_t>(size.QuadPart));
  } catch (const std::exception&) {
    return false;
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so the file is read in chunks of at most 1 GiB; a read that
    // returns 0 bytes before the end fails the whole load.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    if (!ReadFile(file.Get(), buffer.data() + done, chunk, &got, nullptr) || got == 0) return false;
    done += got;
  }
  // text changes only on full success.
  text = std::move(buffer);
  return true;
}

TMapFile::TMapFile(bool load, bool codeOnly, MapAddress module, const std::string& moduleFileName) {
  // Without load the map stays empty and not loaded.
  if (!load) return;
  FCodeOnly = codeOnly;
  // FMapFile starts as the module's file name; the loaders derive neighbouring file names from it
  // and replace it with the file actually read.
  FMapFile = moduleFileName;
  FModule = module;
  // Sources in order: the compressed map in a module resource, TD32 debug
  // information, then a map file beside the module.
  if (const IMAGE_NT_HEADERS* nt = PeNtHeaders(reinterpret_cast<HMODULE>(module))) {
    FBounds = BoundsOf(module, *nt);
    FModuleFile = moduleFileName;
    // Short-circuit evaluation stops at the first source that yields a map.
    FLoaded = LoadMapResource() || LoadTd32Info(nt) || LoadMapBesideModule();
  } else {
    // Without readable headers the bounds stay zero, the resource is not tried and ModuleFile
    // stays empty.
    FLoaded = LoadTd32Info(nullptr) || LoadMapBesideModule();
  }
}

namespace {

// The debug directory's entry (relative address and size) of a PE header of
// either width, read from bytes that may be a file: false when absent.
bool DebugDirectoryOf(std::string_view image, std::size_t peOffset, std::uint32_t& address, std::uint32_t& size,
                      std::size_t& sectionTable, std::uint16_t& sectionCount) {
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Requires the 4-byte signature, the 20-byte file header and the 2-byte magic after peOffset.
  if (peOffset > image.size() || image.size() - peOffset < 24 + 2) return false;
  const std::size_t optional = peOffset + 24;
  sectionCount = static_cast<std::uint16_t>(u16(peOffset + 6));
  // The section table follows the optional header, whose size is the u16 at peOffset + 20.
  sectionTable = optional + u16(peOffset + 20);
  const std::uint32_t magic = u16(optional);
  // Magic 0x20b marks the 64-bit optional header, whose data directories start at 112 instead of
  // 96; debug is the seventh directory, 8 bytes each.
  const std::size_t directories = optional + (magic == 0x20b ? 112 : 96);
  const std::size_t debug = directories + 6 * 8;
  if (debug + 8 > image.size()) return false;
  address = u32(debug);
  size = u32(debug + 4);
  return true;
}

class TMappedFile {
public:
  explicit TMappedFile(const std::string& name)
      : FFile(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
    LARGE_INTEGER size;
    // Empty files, files over 0x7FFFFFFF bytes and open failures leave no mapping, so Bytes gives
    // an empty view.
    if (FFile.Get() == INVALID_HANDLE_VALUE || !GetFileSizeEx(FFile.Get(), &size) || size.QuadPart <= 0 ||
        static_cast<unsigned long long>(size.QuadPart) > 0x7FFFFFFF)
      return;
    FMapping = CreateFileMappingA(FFile.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (FMapping == nullptr) return;
    FView = MapViewOfFile(FMapping, FILE_MAP_READ, 0, 0, 0);
    // FSize is set only once the view exists, so Bytes never pairs a null view with a nonzero
    // size.
    if (FView != nullptr) FSize = static_cast<std::size_t>(size.QuadPart);
  }
  ~TMappedFile() {
    if (FView != nullptr) UnmapViewOfFile(FView);
    if (FMapping != nullptr) CloseHandle(FMapping);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  std::string_view Bytes() const { return {static_cast<const char*>(FView), FSize}; }

private:
  TFileHandle FFile;
  HANDLE FMapping = nullptr;
  void* FView = nullptr;
  std::size_t FSize = 0;
};

}  // namespace

bool TMapFile::LoadTd32Info(const void* peHeader) {
  if (peHeader != nullptr) {
    const auto* nt = static_cast<const IMAGE_NT_HEADERS*>(peHeader);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    // A debug directory inside the loaded image is read in place; every offset is checked against
    // SizeOfImage before use.
    if (dir.VirtualAddress != 0) {
      // Inside the image: every piece must lie within it.
      const std::uint64_t imageSize = nt->OptionalHeader.SizeOfImage;
      if (std::uint64_t{dir.VirtualAddress} + sizeof(IMAGE_DEBUG_DIRECTORY) > imageSize) return false;
      // Only the first debug directory entry is read.
      const auto* entry = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(FModule + dir.VirtualAddress);
      if (entry->AddressOfRawData == 0 || std::uint64_t{entry->AddressOfRawData} + entry->SizeOfData > imageSize)
        return false;
      // AddressOfRawData is relative to the image, so it is added to the module base.
      return ParseTd32(std::string_view(reinterpret_cast<const char*>(FModule + entry->AddressOfRawData),
                                        entry->SizeOfData),
                       *this);
    }
  }
  // A file: the given ".tds", else a ".tds" beside the module, else the module file.
  const std::size_t slash = FMapFile.find_last_of("\\/");
  const std::size_t dot = FMapFile.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string fileName = FMapFile;
  if (!hasExtension || !TextEquals(FMapFile.substr(dot), ".tds")) {
    const std::string tds = (hasExtension ? FMapFile.substr(0, dot) : FMapFile) + ".tds";
    if (GetFileAttributesA(tds.c_str()) != INVALID_FILE_ATTRIBUTES) fileName = tds;
  }
  if (GetFileAttributesA(fileName.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const TMappedFile file(fileName);
  const std::string_view bytes = file.Bytes();
  if (bytes.size() < 64) return false;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The u32 at offset 60 locates the PE header; the 64-byte minimum above makes this read
  // possible.
  const std::size_t pe = u32(60);
  // Anything that is not an MZ file with a PE signature is parsed as a TD32 block as a whole, such
  // as a .tds file.
  if (bytes[0] != 'M' || bytes[1] != 'Z' || pe > bytes.size() - 4 || bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return ParseTd32(bytes, *this);
  // A program file: its last section must hold the debug directory.
  std::uint32_t address = 0, size = 0;
  std::size_t sections = 0;
  std::uint16_t count = 0;
  if (!DebugDirectoryOf(bytes, pe, address, size, sections, count) || count == 0) return false;
  // Section headers are 40 bytes each; only the last one is checked.
  const std::size_t last = sections + (count - 1u) * std::size_t{40};
  if (last + 40 > bytes.size()) return false;
  const std::uint32_t raw = u32(last + 20);
  // The last section's virtual address (+12) must equal the debug directory's, and its raw data
  // offset (+20) must leave room for a directory entry.
  if (raw == 0 || u32(last + 12) != address || std::uint64_t{raw} + sizeof(IMAGE_DEBUG_DIRECTORY) > bytes.size())
    return false;
  // Within the debug directory entry, SizeOfData is at +16 and PointerToRawData at +24.
  const std::uint32_t blockOffset = u32(raw + 24), blockSize = u32(raw + 16);
  if (blockOffset > bytes.size() || blockSize > bytes.size() - blockOffset) return false;
  return ParseTd32(bytes.substr(blockOffset, blockSize), *this);
}

bool TMapFile::LoadMapResource() {
  const auto module = reinterpret_cast<HMODULE>(FModule);
  HRSRC found = FindResourceA(module, "EXCEPT", "QEL");
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return false;
  // Resources of a loaded module need no release.
  return LoadCompressedMap(std::string_view(static_cast<const char*>(bytes), SizeofResource(module, found)), *this);
}

bool TMapFile::LoadMapBesideModule() {
  // Only the file name's own extension is cut, never a dot of a folder name.
  const std::size_t slash = FMapFile.find_last_of("\\/");
  const std::size_t dot = FMapFile.rfind('.');
  // Example: C:\app\prog.exe gives base C:\app\prog, tried as prog.map and then prog.qel.
  const std::string base =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? FMapFile.substr(0, dot) : FMapFile;
  std::string text;
  if (LoadFileText(base + ".map", text)) {
    // A map that yields nothing does not count: the next source is tried.
    if (ParseTextMapWhole(text, *this)) {
      FMapFile = base + ".map";
      return true;
    }
  }
  if (LoadFileText(base + ".qel", text) && LoadCompressedMap(text, *this)) {
    FMapFile = base + ".qel";
    return true;
  }
  return false;
}

TMapFileCache& MapFileCache() {
  // A function-local static: built on first use, with initialization made thread-safe by the
  // language.
  static TMapFileCache cache(FileDosDate);
  return cache;
}

void ClearMapFileCache() { MapFileCache().Clear(); }

std::shared_ptr<const TMapFile> MapFileForAddress(MapAddress address) {
  try {
    // Address 0 is replaced by an address inside this code, so the module that holds this code is
    // looked up.
    if (address == 0) address = reinterpret_cast<MapAddress>(&EmptyMap);  // this module
    HMODULE module = nullptr;
    std::string fileName;
    if (!ModuleOfAddress(reinterpret_cast<const void*>(address), module, fileName)) return EmptyMap();
    // Cached already drops an entry whose file date changed, so a hit is current.
    if (auto cached = MapFileCache().Cached(fileName)) return cached;
    auto map = std::make_shared<const TMapFile>(true, false, reinterpret_cast<MapAddress>(module), fileName);
    // A map that did not load is returned without being cached, so the next query tries loading
    // again.
    if (!map->Loaded()) return map;
    // When another thread cached the module first, its map is returned and this one is released.
    return MapFileCache().Cache(fileName, std::move(map));
  } catch (...) {
    return EmptyMap();
  }
}

bool AddressMapInfo(MapAddress address, std::string& moduleFile, std::string& unit, std::string& publicName,
                    MapAddress& publicAddress, std::int32_t& line) {
  if (address == 0) return false;
  const auto map = MapFileForAddress(address);
  if (!map->Loaded()) return false;
  moduleFile = map->ModuleFile();
  // With no code segment holding the address, the unit is the default empty string.
  unit = map->SegmentOfAddress(true, address).unit;
  const TMfPublic pub = map->PublicOfAddress(address);
  publicName = pub.name;
  // publicAddress is 0 when no public covers the address, while publicName is then empty.
  publicAddress = pub.valid ? pub.address : 0;
  line = map->LineOfAddress(address);
  return true;
}

void MapProcNameHook(std::uint32_t address, std::string& name) {
  name.clear();
  const auto map = MapFileForAddress(address);
  if (!map->Loaded()) return;
  const TMfPublic pub = map->PublicOfAddress(address);
  // Only an exact routine start gives a name; an address inside a routine leaves name empty.
  if (pub.valid && pub.address == address) name = pub.name;
}

void MapLineHook(std::uint32_t address, std::int32_t& line, std::uint32_t& rangeStart, std::uint32_t& rangeEnd) {
  // The previous answer is reused while address stays in [rangeStart, rangeEnd); a line of 0 is
  // always asked again, and address 0 is ignored.
  if (address == 0 || (line != 0 && rangeStart <= address && address < rangeEnd)) return;
  const auto map = MapFileForAddress(address);
  if (!map->Loaded()) return;
  MapAddress next = 0;
  line = map->LineOfAddressRange(address, next);
  rangeStart = address;
  // next marks where the answer may change; it is cut to 32 bits to fit the listing's range.
  rangeEnd = static_cast<std::uint32_t>(next);
}

void qelMapFileInit() {
  // Binds the demangler and the listing's name and line providers to this module's functions.
  MapDemangleHook = DemangleExportName;
  NameProviderHook = MapProcNameHook;
  LineProviderHook = MapLineHook;
}

// Clearing the cache does not free maps that callers still hold through their shared pointers.
void qelMapFileFini() { ClearMapFileCache(); }

}  // namespace qel
