// System values, hardware and module sections as this system gives them.
#include "qelExceptSysInfo.h"

#include <memory>
#include <vector>

#include "qelExceptGuard.h"
#include "qelExceptProcess.h"
#include "qelExceptThreadsCore.h"
#include "qelTools.h"
#include "qelStrings.h"

namespace qel {

namespace {

// Class keys under the local-machine root. A class GUID, class name or driver subkey is appended
// straight onto them, so each constant keeps its trailing backslash.
const char kClassKeyNt[] = "System\\CurrentControlSet\\Control\\Class\\";
const char kClassKey9x[] = "System\\CurrentControlSet\\Services\\Class\\";
// Processor subkeys are numbered from "0". GetProcessorNameText reads subkey 0, and
// CountProcessors probes the higher numbers.
const char kProcessorKey[] = "hardware\\description\\system\\centralProcessor\\";

// Frees a loaded library on every return path, including the early returns in CollectDevicesNt.
struct TLibraryFree {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using TLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, TLibraryFree>;

// Closes a registry key when its TKey goes out of scope.
struct TKeyClose {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using TKey = std::unique_ptr<std::remove_pointer_t<HKEY>, TKeyClose>;

// Opens the key read-only. Any failure gives an empty TKey, so callers test the result like a
// pointer.
TKey OpenKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return TKey();
  return TKey(key);
}

// A failure (C++ exception or processor fault) ended the section: its error
// line after what stands.
void AppendSectionError(std::string& text, const char* step, TSectionErrorLine errorLine) {
  std::string line;
  // The caller's errorLine also runs guarded. When it is null, throws or faults,
  // SectionErrorLine's text is used instead, so a failed section always ends with an error line.
  if (errorLine == nullptr || !RunGuarded([&] { line = errorLine(step); })) line = SectionErrorLine(step);
  text += "\r\n" + line;
}

// Gives null when the export is absent, so callers check every routine before using it.
template <class F>
F Routine(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// setupapi's device-information record and the routines taken from it.
struct TDevInfoData {
  // Laid out as setupapi's device-information record. cbSize must hold the record's size before
  // enumeration starts.
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using TGetClassDevs = HANDLE(WINAPI*)(const GUID*, const char*, HWND, DWORD);
using TDestroyDeviceInfoList = BOOL(WINAPI*)(HANDLE);
using TEnumDeviceInfo = BOOL(WINAPI*)(HANDLE, DWORD, TDevInfoData*);
using TGetDeviceRegistryProperty = BOOL(WINAPI*)(HANDLE, TDevInfoData*, DWORD, DWORD*, BYTE*, DWORD, DWORD*);

// Flag and property codes passed straight to the setupapi routines.
constexpr DWORD kDigcfPresent = 0x2;
constexpr DWORD kDigcfAllClasses = 0x4;
constexpr DWORD kSpdrpDeviceDesc = 0x0;
constexpr DWORD kSpdrpHardwareId = 0x1;
constexpr DWORD kSpdrpClass = 0x7;
constexpr DWORD kSpdrpClassGuid = 0x8;
constexpr DWORD kSpdrpDriver = 0x9;
constexpr DWORD kSpdrpFriendlyName = 0xC;

std::string GetDeviceProperty(TGetDeviceRegistryProperty get, HANDLE set, TDevInfoData& device, DWORD property) {
  // Most properties fit a small buffer: one query instead of two, each a
  // registry read. The text is the same either way: up to the first zero.
  char small[512] = {};
  DWORD size = 0;
  // Asks for at most 510 bytes. The last two bytes of small stay zero, so even a full or
  // unterminated result ends in a terminator inside the buffer.
  if (get(set, &device, property, nullptr, reinterpret_cast<BYTE*>(small), sizeof small - 2, &size))
    return std::string(small, strnlen(small, sizeof small));
  // Any failure other than a buffer that is too small gives an empty text. On that failure, size
  // holds the needed byte count.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) size = 0;
  if (size == 0) return {};
  // Twice the reported size leaves room in case the property grows between the two queries, and
  // the zero fill terminates it.
  std::vector<char> buffer(static_cast<size_t>(size) * 2, 0);
  if (!get(set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size()),
           nullptr))
    return {};
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace

// The prefix goes in front of the key path, so the same calls can read a copy of the machine's
// keys under another root.
std::string TRegistryView::Read(const std::string& keyPath, const std::string& valueName) const {
  return ReadRegString(Root, Prefix + keyPath, valueName);
}

std::string GetSystemLanguageText() {
  char buffer[260];
  // The count GetLocaleInfoA returns includes the terminator, and strnlen stops at it.
  const int n = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(n))) : std::string();
}

std::string GetSystemUpTimeText() {
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  // Whole seconds are counter divided by frequency, truncated. A failed query or a non-positive
  // value gives an empty text instead of a division by zero.
  if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || counter.QuadPart <= 0 ||
      frequency.QuadPart <= 0)
    return {};
  return UpTimeText(static_cast<uint64_t>(counter.QuadPart / frequency.QuadPart));
}

std::string GetProgramUpTimeText(uint64_t startTime) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns units, so dividing the difference by 10000 gives milliseconds. A
  // difference of 25,000,000 is 2500 ms, which gives "2 seconds ". A clock set back before the
  // start gives 0.
  const uint64_t current = static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  return ProgramUpTimeText(current > startTime ? (current - startTime) / 10000 : 0);
}

std::string GetProcessorNameText() {
  return TrimBlanksCopy(ReadRegString(HKEY_LOCAL_MACHINE, std::string(kProcessorKey) + "0", "ProcessorNameString"));
}

int CountProcessors() {
  // Index 0 is taken as present and probing starts at 1. Names at 0..3 and none at 4 give 4.
  return CountProcessorsWith([](int i) {
    return ReadRegString(HKEY_LOCAL_MACHINE, kProcessorKey + DecStr(i), "ProcessorNameString");
  });
}

std::string GetPhysicalMemoryText() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return {};
  return PhysicalMemoryText(status.ullAvailPhys, status.ullTotalPhys);
}

std::string GetDisplayModeText() {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return {};
  // Colour depth is bits per pixel times planes, for example 32 x 1 = 32.
  const int depth = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
  ReleaseDC(nullptr, screen);
  return DisplayModeText(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), depth);
}

void CollectDevicesNt(THardwareList& list, const TRegistryView& machine) {
  // A missing library or any missing routine leaves the list unchanged.
  TLibrary setupapi(LoadLibraryA("setupapi.dll"));
  if (!setupapi) return;
  auto getClassDevs = Routine<TGetClassDevs>(setupapi.get(), "SetupDiGetClassDevsA");
  auto destroy = Routine<TDestroyDeviceInfoList>(setupapi.get(), "SetupDiDestroyDeviceInfoList");
  auto enumDevice = Routine<TEnumDeviceInfo>(setupapi.get(), "SetupDiEnumDeviceInfo");
  auto getProperty = Routine<TGetDeviceRegistryProperty>(setupapi.get(), "SetupDiGetDeviceRegistryPropertyA");
  if (!getClassDevs || !destroy || !enumDevice || !getProperty) return;
  // Asks for all classes, present devices only.
  HANDLE set = getClassDevs(nullptr, nullptr, nullptr, kDigcfPresent | kDigcfAllClasses);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) return;
  // Destroys the device set on every exit. It is declared after setupapi, so it runs before the
  // library is freed.
  struct TSetDestroy {
    TDestroyDeviceInfoList destroy;
    HANDLE set;
    ~TSetDestroy() { destroy(set); }
  } guard{destroy, set};
  TDevInfoData device{};
  device.cbSize = sizeof device;
  // Enumeration ends at the first index that enumDevice rejects. The same device record is reused,
  // and its cbSize is set only once.
  for (DWORD index = 0; enumDevice(set, index, &device); ++index) {
    const std::string className = GetDeviceProperty(getProperty, set, device, kSpdrpClass);
    if (IsSkippedDeviceNt(className, GetDeviceProperty(getProperty, set, device, kSpdrpHardwareId))) continue;
    std::string classText = GetDeviceProperty(getProperty, set, device, kSpdrpClassGuid);
    // The default value under the class GUID's key is used when present. Otherwise the GUID text
    // itself stands, and a device with neither is dropped.
    const std::string displayName = machine.Read(kClassKeyNt + classText, "");
    if (!displayName.empty()) classText = displayName;
    if (classText.empty()) continue;
    std::string deviceText = GetDeviceProperty(getProperty, set, device, kSpdrpFriendlyName);
    // The friendly name comes first, and the device description is the fallback.
    if (deviceText.empty()) deviceText = GetDeviceProperty(getProperty, set, device, kSpdrpDeviceDesc);
    std::string driverKey = GetDeviceProperty(getProperty, set, device, kSpdrpDriver);
    // The driver property names a subkey of the class key. It becomes a full key path so that
    // AppendHardwareLines can read the provider and version there.
    if (!driverKey.empty()) driverKey = kClassKeyNt + driverKey;
    if (IsHiddenDeviceCharacteristics(machine.Read(driverKey, "Characteristics"))) continue;
    AddHardwareDevice(list, classText, deviceText, driverKey);
  }
}

void CollectDevices9x(THardwareList& list, HKEY enumRoot, const std::string& enumPrefix,
                      const TRegistryView& machine) {
  // enumPrefix lets a caller place the enum key under another path of enumRoot.
  const std::string enumPath = enumPrefix + "Config Manager\\Enum";
  TKey root = OpenKey(enumRoot, enumPath);
  if (!root) return;
  DWORD count = 0;
  DWORD longest = 0;
  // The subkey count and the longest subkey name size the name buffer once, before the walk.
  if (RegQueryInfoKeyA(root.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return;
  // The extra bytes leave room for the terminator, which the reported length leaves out.
  std::vector<char> name(static_cast<size_t>(longest) + 2, 0);
  // Walks the subkeys from the last index down to 0. A failed enumeration ends the walk.
  for (DWORD i = count; i-- > 0;) {
    // RegEnumKeyExA overwrites length with the name's length, so length is reset to the buffer
    // size on every pass.
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumKeyExA(root.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string device = enumPath + "\\" + std::string(name.data(), length);
    const std::string hardwareKey = ReadRegString(enumRoot, device, "HardWareKey");
    const std::string problem = ReadRegString(enumRoot, device, "Problem");
    // Skips the device when its four-byte Problem value equals this byte pattern, or when FindText
    // gives a non-zero result for "\SWENUM\" in its hardware key.
    if ((problem.size() == 4 && problem == std::string("\x16\0\0\0", 4)) || FindText("\\SWENUM\\", hardwareKey, 1, -1u) != 0)
      continue;
    const std::string machineKey = "Enum\\" + hardwareKey;
    // Skips hardware keys that do not exist under the machine's Enum key. The opened key is closed
    // at once.
    if (!OpenKey(machine.Root, machine.Prefix + machineKey)) continue;
    const std::string className = machine.Read(machineKey, "Class");
    if (IsSkippedClass9x(className)) continue;
    // The class text comes from the class key's default value. Unlike on NT, an empty class text
    // does not drop the device.
    const std::string classText = machine.Read(kClassKey9x + className, "");
    std::string deviceText = machine.Read(machineKey, "DeviceDesc");
    const std::string letters = machine.Read(machineKey, "CurrentDriveLetterAssignment");
    // Drive letters go in front of the description, so letters "D" and description "CD" give "[D:]
    // CD".
    if (!letters.empty()) deviceText = "[" + letters + ":] " + deviceText;
    std::string driverKey = machine.Read(machineKey, "Driver");
    if (!driverKey.empty()) driverKey = kClassKey9x + driverKey;
    AddHardwareDevice(list, classText, deviceText, driverKey);
  }
}

void GetHardwareList(std::string& text, TSectionErrorLine errorLine) {
  // The heading is written first so that it stays when collection fails.
  text = "hardware:";
  const bool done = RunGuarded([&] {
    THardwareList list;
    // GetVersion chooses between the 9x registry walk and setupapi.
    if (IsWin9xVersion(GetVersion()))
      CollectDevices9x(list, HKEY_DYN_DATA, {});
    else
      CollectDevicesNt(list);
    const TRegistryView machine;
    // Driver suffixes are read through a default view: the local-machine root with no prefix.
    AppendHardwareLines(text, list, [&](const std::string& key, const std::string& value) {
      return machine.Read(key, value);
    });
  });
  // After a failed guarded run, text keeps whatever lines were appended before the failure.
  if (!done) AppendSectionError(text, "GetHardwareList", errorLine);
}

std::string FileVersionTextOf(const std::string& fileName) {
  const uint64_t version = FileVersion64(fileName);
  return version != 0 ? FileVersionText(version) : std::string();
}

// Arguments 1 and 2 give the GDI and USER percentages, in that order.
std::string GetSystemResourcesText() { return SystemResourcesText(FreeResourcesPercent(1), FreeResourcesPercent(2)); }

TModuleList CollectModuleList(bool withVersions) {
  TModuleList modules;
  // Walks the address space region by region from address 0 until VirtualQuery fails.
  const char* address = nullptr;
  const void* previousBase = nullptr;
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
    // A committed region that starts its own allocation, different from the previous region's
    // allocation, is a candidate base. GetModuleFileNameA gives 0 for a base that is not a module,
    // so those candidates are skipped.
    if (info.State == MEM_COMMIT && info.AllocationBase == info.BaseAddress && info.AllocationBase != previousBase) {
      char name[MAX_PATH];
      const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), name, sizeof name);
      if (n != 0) {
        ModuleListEntry entry =
            ModuleEntryFromPath(reinterpret_cast<uintptr_t>(info.AllocationBase), std::string(name, n));
        if (withVersions) entry.VersionText = FileVersionTextOf(std::string(name, n));
        modules.push_back(std::move(entry));
      }
    }
    previousBase = info.AllocationBase;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    // Stops when the next address does not move forward, as happens when base plus size wraps past
    // the top of the address space.
    if (next <= address) break;
    address = next;
  }
  return modules;
}

void GetModuleReport(std::string& text, TSectionErrorLine errorLine) {
  text = "modules:";
  // On success the finished report replaces the heading. addressDigits is two hex digits per
  // pointer byte: 8 on 32-bit, 16 on 64-bit.
  const bool done =
      RunGuarded([&] { text = ModuleReportText(CollectModuleList(true), static_cast<int>(2 * sizeof(void*))); });
  if (!done) AppendSectionError(text, "GetModuleReport", errorLine);
}

}  // namespace qel
