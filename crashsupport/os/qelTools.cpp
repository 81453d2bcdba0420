// Operating-system facts, module inspection and PE export lookup of the own process.
#include "qelTools.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "qelStrings.h"
#include "qelTypes.h"

namespace qel {

namespace {

// The high bit of GetVersion's result is set on the Windows 9x family. The code below uses it to
// choose between the ANSI and the wide system calls.
bool IsWin9xFamily() { return (GetVersion() & 0x80000000u) != 0; }

// The first call asks for the byte count and the second fills a string of exactly that size, so no
// terminator is added. A non-positive length or a failed count gives an empty string.
std::string Narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string result(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), bytes, nullptr, nullptr);
  return result;
}

// gOsLock guards gOsFilled and gOs. OsInfo fills them once, and ReleaseOsInfoStrings empties them.
std::mutex gOsLock;
bool gOsFilled = false;
TOS gOs;

TOS QueryOs() {
  if (IsWin9xFamily()) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    // When the version query fails, all-zero values and an empty service-pack text are classified.
    if (!GetVersionExA(&v)) return ClassifyOs(0, 0, 0, 0, {});
    return ClassifyOs(v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, v.szCSDVersion);
  }
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v)) return ClassifyOs(0, 0, 0, 0, {});
  return ClassifyOs(v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                    Narrow(v.szCSDVersion, static_cast<int>(wcsnlen(v.szCSDVersion, 128))));
}

// --- loaded modules as image views ------------------------------------------------------

// The bytes of a loaded module: its headers must be readable and the whole
// image must belong to the module's own allocation.
bool LoadedModuleView(HMODULE module, TPeView& view, TPeHeaders& headers) {
  if (module == nullptr) return false;
  MEMORY_BASIC_INFORMATION info{};
  // The first query covers only the region at the module address. That region must be the start of
  // its allocation and readable, and it is enough to parse the headers.
  if (VirtualQuery(module, &info, sizeof info) != sizeof info || info.AllocationBase != module ||
      !IsReadableProtection(info.State, info.Protect))
    return false;
  view = TPeView{reinterpret_cast<const uint8_t*>(module), static_cast<size_t>(info.RegionSize), false};
  if (!PeReadHeaders(view, headers) || headers.SizeOfImage == 0) return false;
  const uint8_t* last = view.Data + headers.SizeOfImage - 1;
  // The image's last byte must belong to the same allocation before the view grows to SizeOfImage.
  // For example, a SizeOfImage of 0x5000 checks module + 0x4FFF.
  if (VirtualQuery(last, &info, sizeof info) != sizeof info || info.AllocationBase != module) return false;
  view.Size = headers.SizeOfImage;
  return true;
}

// A module's file mapped read-only; closes everything on the way out.
class TMappedFile {
public:
  // Each failed step returns early and leaves FData null and FSize 0, so View() yields a view with
  // null Data that callers can detect. A zero size or one above 0x7FFFFFFF is refused. Handles
  // opened before the failure are closed by the destructor.
  explicit TMappedFile(const std::string& fileName) {
    FFile = CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (FFile == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(FFile, &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF) return;
    FMapping = CreateFileMappingA(FFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (FMapping == nullptr) return;
    FData = static_cast<const uint8_t*>(MapViewOfFile(FMapping, FILE_MAP_READ, 0, 0, 0));
    if (FData != nullptr) FSize = static_cast<size_t>(size.QuadPart);
  }
  ~TMappedFile() {
    if (FData != nullptr) UnmapViewOfFile(FData);
    if (FMapping != nullptr) CloseHandle(FMapping);
    if (FFile != INVALID_HANDLE_VALUE) CloseHandle(FFile);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  // The view is flagged as file layout, unlike the loaded-image views built by LoadedModuleView.
  TPeView View() const { return TPeView{FData, FSize, true}; }

private:
  HANDLE FFile = INVALID_HANDLE_VALUE;
  HANDLE FMapping = nullptr;
  const uint8_t* FData = nullptr;
  size_t FSize = 0;
};

// The returned length is clamped to MAX_PATH in case of truncation. The Windows 9x family takes
// the ANSI name directly, and other systems narrow the wide name.
std::string ModuleFileName(HMODULE module) {
  if (IsWin9xFamily()) {
    char buf[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(module, buf, MAX_PATH);
    return std::string(buf, n > MAX_PATH ? MAX_PATH : n);
  }
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(module, buf, MAX_PATH);
  return Narrow(buf, static_cast<int>(n > MAX_PATH ? MAX_PATH : n));
}

// The address-table value at index as the module's file has it (the loaded
// table was altered); 0 when the file cannot tell.
uint32_t ExportValueFromFile(HMODULE module, uint32_t index) {
  // The module's file on disk is opened by name, so the value comes from the file and not from
  // memory. If the file cannot be mapped or parsed, the result is 0, which ExportByNameAt treats
  // as no value.
  const TMappedFile file(ModuleFileName(module));
  const TPeView view = file.View();
  TPeHeaders headers;
  TPeExports exports;
  if (view.Data == nullptr || !PeReadHeaders(view, headers) || !PeReadExports(view, headers, exports)) return 0;
  return PeExportByIndex(view, headers, exports, index).Rva;
}

// A lookup that hit the forwarder depth limit: no system fallback either, its
// loader would chase the same loop.
struct TLookup {
  void* Address = nullptr;
  // When Loop is true, the callers return the result as is instead of asking GetProcAddress.
  bool Loop = false;
};

TLookup ExportByNameAt(HMODULE module, const std::string& name, int depth);
TLookup ExportByOrdinalAt(HMODULE module, uint32_t ordinal, int depth);

TLookup ResolveForwarderAt(HMODULE module, uint32_t rva, int depth) {
  TPeView view;
  TPeHeaders headers;
  TPeExports exports;
  // If the export table cannot be read, the value is taken as a plain address inside the module.
  if (!LoadedModuleView(module, view, headers) || !PeReadExports(view, headers, exports))
    return {reinterpret_cast<uint8_t*>(module) + rva, false};
  const TPeExport entry = PeExportOfValue(view, headers, exports, rva);
  if (entry.kind == TPeExport::Code) return {reinterpret_cast<uint8_t*>(module) + rva, false};
  // This check comes after the code case, so a plain address is still returned at the limit. Only
  // a forwarder at depth kMaxForwarderDepth or deeper yields Loop.
  if (depth >= kMaxForwarderDepth) return {nullptr, true};
  TPeForward forward;
  // Forwarder text that does not split gives an empty result with no loop, and the caller then
  // falls back to GetProcAddress.
  if (entry.kind != TPeExport::Forwarder || !PeSplitForwarder(entry.Forward, forward)) return {};
  HMODULE target = GetModuleHandleA(forward.Module.c_str());  // only modules already loaded
  if (target == nullptr) return {};
  // Each hop adds 1 to depth. For example, a forwarder from module A to B that forwards back to A
  // keeps recursing until the limit is reached.
  return forward.ByOrdinal ? ExportByOrdinalAt(target, forward.Ordinal, depth + 1)
                           : ExportByNameAt(target, forward.Routine, depth + 1);
}

TLookup ExportByNameAt(HMODULE module, const std::string& name, int depth) {
  if (module == nullptr) return {};
  // system is the GetProcAddress fallback for the current module and name. It is used whenever the
  // loaded export table cannot answer.
  auto system = [&]() -> TLookup { return {reinterpret_cast<void*>(GetProcAddress(module, name.c_str())), false}; };
  TPeView view;
  TPeHeaders headers;
  TPeExports exports;
  if (!LoadedModuleView(module, view, headers) || !PeReadExports(view, headers, exports)) return system();
  uint32_t index = 0;
  if (!PeExportIndexOfName(view, headers, exports, name, index)) return system();
  uint32_t rva = PeExportByIndex(view, headers, exports, index).Rva;
  // A value beyond SizeOfImage cannot be an address inside this image, so the value from the
  // module's file replaces it.
  if (rva > headers.SizeOfImage) rva = ExportValueFromFile(module, index);
  if (rva == 0) return system();
  const TLookup found = ResolveForwarderAt(module, rva, depth);
  // A found address or a hit on the depth limit is returned unchanged. Only an empty result asks
  // the system.
  return found.Address != nullptr || found.Loop ? found : system();
}

TLookup ExportByOrdinalAt(HMODULE module, uint32_t ordinal, int depth) {
  if (module == nullptr) return {};
  auto system = [&]() -> TLookup {
    // The ordinal is passed as a pointer value with a zero high word, which is the form
    // GetProcAddress accepts for ordinals.
    return {reinterpret_cast<void*>(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)))),
            false};
  };
  TPeView view;
  TPeHeaders headers;
  TPeExports exports;
  if (!LoadedModuleView(module, view, headers) || !PeReadExports(view, headers, exports)) return system();
  const TPeExport entry = PeExportByOrdinal(view, headers, exports, ordinal);
  // None means the table has no entry for this ordinal.
  if (entry.kind == TPeExport::None) return system();
  const TLookup found = ResolveForwarderAt(module, entry.Rva, depth);
  return found.Address != nullptr || found.Loop ? found : system();
}

}  // namespace

// --- operating-system facts ------------------------------------------------------------

TOS OsInfo() {
  // The lock is held during the query, so concurrent first callers query only once. Each caller
  // receives its own copy of the cached value.
  std::lock_guard<std::mutex> lock(gOsLock);
  if (!gOsFilled) {
    gOs = QueryOs();
    gOsFilled = true;
  }
  return gOs;
}

void ReleaseOsInfoStrings() {
  std::lock_guard<std::mutex> lock(gOsLock);
  gOs.ServicePackText.clear();
  // shrink_to_fit gives up the strings' storage. Resetting gOsFilled makes the next OsInfo call
  // query again.
  gOs.ServicePackText.shrink_to_fit();
  gOs.Name.clear();
  gOs.Name.shrink_to_fit();
  gOsFilled = false;
}

int FreeResourcesPercent(uint16_t /*kind*/) {
  // Only the Windows 9x family has the 16-bit resource heaps; its 16-bit
  // thunking interface is not supported here, so every system answers 0.
  return 0;
}

uint64_t FileVersion64(const std::string& fileName) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(fileName.c_str(), &handle);
  if (size == 0) return 0;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
  if (!GetFileVersionInfoA(fileName.c_str(), 0, size, data.get())) return 0;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  char root[] = "\\";
  // The root query returns the fixed version block. A block shorter than VS_FIXEDFILEINFO is
  // refused with 0.
  if (!VerQueryValueA(data.get(), root, reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return 0;
  // The most significant pair goes in the high half. For example, MS 0x00050001 and LS 0x00020003
  // give 0x0005000100020003.
  return uint64_t{fixed->dwFileVersionMS} << 32 | fixed->dwFileVersionLS;
}

uint32_t TicksSince(uint32_t startTicks) { return TicksBetween(startTicks, GetTickCount()); }

void* MakeMethodThunk(void* object, void* code) {
#if defined(__i386__)
  // The memory is executable and writable so that the bytes can be written into it and then run.
  // MethodThunkBytes also receives the stub's own address.
  void* stub = VirtualAlloc(nullptr, 17, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (stub == nullptr) return nullptr;
  const TMethodThunkBytes bytes =
      MethodThunkBytes(reinterpret_cast<uint32_t>(object), reinterpret_cast<uint32_t>(code),
                       reinterpret_cast<uint32_t>(stub));
  std::memcpy(stub, bytes.data(), bytes.size());
  // The instruction cache is flushed after the copy, so the new code is seen before it is called.
  FlushInstructionCache(GetCurrentProcess(), stub, bytes.size());
  return stub;
#else
  (void)object;
  (void)code;
  return nullptr;  // the stub is i686 code
#endif
}

// --- modules and exports ------------------------------------------------------------------

bool ModuleOfAddress(const void* address, HMODULE& module, std::string& fileName) {
  MEMORY_BASIC_INFORMATION info{};
  // Heap, stack and other committed memory that is not part of a module get no file name from
  // their allocation base, so they return false. The outputs are left untouched on any failure.
  if (VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT ||
      info.AllocationBase == nullptr)
    return false;
  std::string name = ModuleFileName(static_cast<HMODULE>(info.AllocationBase));
  if (name.empty()) return false;
  module = static_cast<HMODULE>(info.AllocationBase);
  fileName = std::move(name);
  return true;
}

const IMAGE_NT_HEADERS* PeNtHeaders(HMODULE module) {
  TPeView view;
  TPeHeaders headers;
  // The returned pointer lies inside the loaded image, but only after LoadedModuleView has checked
  // its headers and extent.
  if (!LoadedModuleView(module, view, headers)) return nullptr;
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(view.Data + headers.NtOffset);
}

void* PeDirectoryData(HMODULE module, uint32_t index) {
  TPeView view;
  TPeHeaders headers;
  uint32_t rva = 0, size = 0;
  if (!LoadedModuleView(module, view, headers) || !PeDirectory(view, headers, index, rva, size) ||
      rva >= view.Size)
    return nullptr;
  return reinterpret_cast<uint8_t*>(module) + rva;
}

const IMAGE_EXPORT_DIRECTORY* PeExportDirectory(HMODULE module) {
  return static_cast<const IMAGE_EXPORT_DIRECTORY*>(PeDirectoryData(module, kPeExportDirectory));
}

uint32_t RvaToFileOffset(const IMAGE_NT_HEADERS* headers, uint32_t rva) {
  if (headers == nullptr) return rva;
  // The headers of a loaded module: the view starts at its image base.
  const auto* nt = reinterpret_cast<const uint8_t*>(headers);
  MEMORY_BASIC_INFORMATION info{};
  // Only a pointer at exactly NtOffset of a module's allocation is accepted. Any other pointer
  // returns the rva unchanged.
  if (VirtualQuery(nt, &info, sizeof info) != sizeof info || info.AllocationBase == nullptr) return rva;
  TPeView view;
  TPeHeaders parsed;
  if (!LoadedModuleView(static_cast<HMODULE>(info.AllocationBase), view, parsed) || view.Data + parsed.NtOffset != nt)
    return rva;
  return PeRvaToFileOffset(view, parsed, rva);
}

// The public wrappers start at depth 0 and drop the Loop flag, so a forwarder loop reaches their
// callers as nullptr.
void* ResolveForwarder(HMODULE module, uint32_t rva) { return ResolveForwarderAt(module, rva, 0).Address; }

void* ExportByName(HMODULE module, const std::string& name) { return ExportByNameAt(module, name, 0).Address; }

void* ExportByOrdinal(HMODULE module, uint32_t ordinal) { return ExportByOrdinalAt(module, ordinal, 0).Address; }

bool ExportNameOfAddress(HMODULE module, const void* address, bool demangle, std::string& name) {
  name.clear();
  TPeView view;
  TPeHeaders headers;
  TPeExports exports;
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto at = reinterpret_cast<uintptr_t>(address);
  // The offset from the base must fit in a 32-bit relative address, and addresses below the base
  // are refused.
  if (at < base || at - base >= 0xFFFFFFFFu || !LoadedModuleView(module, view, headers) ||
      !PeReadExports(view, headers, exports))
    return false;
  name = PeExportNameOfRva(view, headers, exports, static_cast<uint32_t>(at - base));
  std::string unit;
  // When demangling yields a non-empty unit, it is put in front of the name with a dot, so unit X
  // and name Y give X.Y.
  if (demangle && !name.empty() && DemangleExportName(name, unit) && !unit.empty()) name = unit + "." + name;
  return !name.empty();
}

// --- exception-object factory -------------------------------------------------------------

std::exception_ptr UnknownExceptionObject(const EXCEPTION_RECORD* /*record*/) {
  // The record is ignored, so every operating-system exception gets the same message.
  return std::make_exception_ptr(QelException(kUnknownExceptionMessage));
}

void InstallExceptionObjectHook() {
  // A factory that is already installed is kept. The class name and the factory are set together.
  if (ExceptObjProc != nullptr) return;
  ExceptClassName = "QelException";
  ExceptObjProc = &UnknownExceptionObject;
}

}  // namespace qel
