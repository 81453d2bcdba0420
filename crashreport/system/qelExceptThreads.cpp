// The shared thread list: block, entries, thread ids and titles.
#include "qelExceptThreads.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

#include "qelExceptMemory.h"
#include "qelTools.h"

namespace qel {

namespace {

// Null until CreateOrJoinThreadList succeeds, and null again after UninstallThreadList. Every list
// routine returns early while it is null.
TThreadListAnchor* gAnchor = nullptr;  // this module's view

template <class F>
F KernelRoutine(const char* dll, const char* name) {
  // GetModuleHandleA only finds a module that is already loaded, so nothing is loaded here. Gives
  // null when the module or the export is missing.
  HMODULE module = GetModuleHandleA(dll);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// A LocalAlloc text read within its allocation.
std::string LocalText(const char* text) {
  if (text == nullptr) return {};
  // Reading stops at the end of the allocation, so a block without a terminator still gives a
  // bounded text.
  const size_t size = LocalSize(const_cast<char*>(text));
  return std::string(text, strnlen(text, size));
}

char* NewLocalText(const std::string& text) {
  // LPTR zeroes the block, so the byte after the copied text acts as its terminator. An empty text
  // gets a one-byte block, and a failed allocation gives null.
  auto* copy = static_cast<char*>(LocalAlloc(LPTR, text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size());
  return copy;
}

// Entries are read according to their allocated size. Fields past kThreadEntryShort or
// kThreadEntryNoHandle are touched only when the block is larger than that, both here and in every
// reader below.
size_t EntrySize(const TThreadEntry* entry) { return LocalSize(const_cast<TThreadEntry*>(entry)); }

void FreeEntry(TThreadEntry* entry) {
  if (entry->Name != nullptr) LocalFree(entry->Name);
  // The thread handle is not closed here. Callers that drop an entry close its handle or take it
  // over first.
  if (EntrySize(entry) > kThreadEntryShort && entry->ClassName != nullptr) LocalFree(entry->ClassName);
  LocalFree(entry);
}

bool TakeMutex(HANDLE mutex, DWORD timeout) {
  const DWORD r = WaitForSingleObject(mutex, timeout);
  // An abandoned mutex still counts as taken, so a thread that ended while holding it does not
  // block the list forever.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void StoreLocked(TThreadListAnchor* anchor, uint32_t threadId, HANDLE threadHandle, std::string name,
                 uint32_t creatorId, void* creationAddress, std::string className) {
  // An entry is kept only when it has a name or a creation address. Storing neither removes the
  // thread's entry and closes its handle.
  const bool keep = !name.empty() || creationAddress != nullptr;
  TThreadEntry* old = nullptr;
  // Unlinks the thread's existing entry, if any, by walking the link pointers. Only the first
  // match is removed.
  for (TThreadEntry** link = &anchor->Head; *link != nullptr; link = &(*link)->Next) {
    if ((*link)->ThreadId == threadId) {
      old = *link;
      *link = old->Next;
      break;
    }
  }
  HANDLE handle = nullptr;
  if (old != nullptr) {
    const size_t size = EntrySize(old);
    if (keep) {
      // Empty new values take the old entry's values, so renaming a thread keeps its creator,
      // creation address and class name.
      if (name.empty()) name = LocalText(old->Name);
      if (size > kThreadEntryShort) {
        if (className.empty()) className = LocalText(old->ClassName);
        if (creationAddress == nullptr) creationAddress = old->CreationAddress;
        if (creatorId == 0) creatorId = old->CreatorId;
      }
    }
    // The old entry's handle is taken over instead of being reopened.
    if (size > kThreadEntryNoHandle) handle = old->Handle;
    FreeEntry(old);
  }
  if (!keep) {
    if (handle != nullptr) CloseHandle(handle);
    return;
  }
  if (handle == nullptr) {
    if (threadHandle != nullptr) {
      // A given handle is duplicated with kThreadEntryAccess, so the caller keeps its own handle.
      // Without one, the thread is opened by its id.
      if (!DuplicateHandle(GetCurrentProcess(), threadHandle, GetCurrentProcess(), &handle, kThreadEntryAccess, FALSE,
                           0))
        handle = nullptr;
    } else {
      handle = OpenThreadById(threadId, kThreadEntryAccess);
    }
  }
  if (handle == nullptr) return;  // a thread without a handle is not listed
  // The new entry goes in front, so the head is always the thread stored most recently.
  auto* entry = static_cast<TThreadEntry*>(LocalAlloc(LPTR, sizeof(TThreadEntry)));
  if (entry == nullptr) {
    CloseHandle(handle);
    return;
  }
  entry->ThreadId = threadId;
  entry->Name = NewLocalText(name);
  entry->ClassName = NewLocalText(className);
  entry->CreationAddress = creationAddress;
  entry->CreatorId = creatorId;
  entry->Handle = handle;
  entry->Next = anchor->Head;
  anchor->Head = entry;
}

// The first entry whose thread has ended.
TThreadEntry* FirstEndedEntry(TThreadListAnchor* anchor) {
  for (TThreadEntry* e = anchor->Head; e != nullptr; e = e->Next)
    if (EntrySize(e) > kThreadEntryNoHandle && e->Handle != nullptr && WaitForSingleObject(e->Handle, 0) == WAIT_OBJECT_0)
      return e;
  return nullptr;
}

void FreeAllLocked(TThreadListAnchor* anchor) {
  while (TThreadEntry* e = anchor->Head) {
    anchor->Head = e->Next;
    // Unlike FreeEntry alone, this also closes each entry's handle.
    if (EntrySize(e) > kThreadEntryNoHandle && e->Handle != nullptr) CloseHandle(e->Handle);
    FreeEntry(e);
  }
}

struct TClientId {
  void* UniqueProcess;
  void* UniqueThread;
};
struct TObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  void* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};
using TNtOpenThread = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, TObjectAttributes*, TClientId*);
using TNtQuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using TCreateToolhelp32Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TThread32Walk = BOOL(WINAPI*)(HANDLE, THREADENTRY32*);

constexpr ULONG kSystemProcessInformation = 5;

bool WritableRange(void* address, size_t size) {
  MEMORY_BASIC_INFORMATION info;
  // The range must be committed, writable and free of a guard page, and it must end inside the
  // same region.
  if (VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) return false;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & writable) != 0 && (info.Protect & PAGE_GUARD) == 0 &&
         reinterpret_cast<uintptr_t>(address) + size <=
             reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
}

}  // namespace

TThreadListInstall CreateOrJoinThreadList(uint32_t& namedMainThread) {
  namedMainThread = 0;
  if (gAnchor != nullptr) return TThreadListInstall::Joined;
  // The mapping's name depends only on the process id, so every module of the process that calls
  // this reaches the same anchor.
  const std::string name = ThreadListMappingName(GetCurrentProcessId());
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TThreadListAnchor), name.c_str());
  // Read right after CreateFileMappingA, before any other call can change the last error.
  const DWORD error = GetLastError();
  if (mapping == nullptr) return TThreadListInstall::NoMapping;
  auto* view = static_cast<TThreadListAnchor*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (view == nullptr) {
    CloseHandle(mapping);
    return TThreadListInstall::NoView;
  }
  // Another module created the anchor, so this one only adds to the count and closes its own
  // mapping handle. Its view and the creator's MappingHandle keep the mapping alive.
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    InterlockedIncrement(&view->ReferenceCount);
    gAnchor = view;
    return TThreadListInstall::Joined;
  }
  // The creator sets up both mutexes, the empty list and a reference count of 1.
  view->WatchdogMutex = CreateMutexA(nullptr, FALSE, nullptr);
  view->ListMutex = CreateMutexA(nullptr, FALSE, nullptr);
  view->Head = nullptr;
  view->MappingHandle = mapping;
  view->ReferenceCount = 1;
  // gAnchor is set before SetThreadName, because SetThreadName stores through it.
  gAnchor = view;
  const std::vector<uint32_t> threads = EnumProcessThreads();
  if (!threads.empty()) {
    // The first enumerated thread is named "main thread" and its id is handed back. An empty
    // enumeration names no thread and leaves 0.
    namedMainThread = threads.front();
    SetThreadName(namedMainThread, "main thread");
  }
  return TThreadListInstall::Created;
}

bool InstallThreadList() {
  uint32_t mainThread = 0;
  const TThreadListInstall result = CreateOrJoinThreadList(mainThread);
  // Creating and joining both count as installed; a failed mapping or view does not.
  return result == TThreadListInstall::Created || result == TThreadListInstall::Joined;
}

uint32_t FirstListedThreadId() {
  TThreadListAnchor* anchor = gAnchor;
  if (anchor == nullptr || !TakeMutex(anchor->ListMutex, INFINITE)) return 0;
  // Gives the id of the most recently stored thread, or 0 for an empty list.
  const uint32_t id = anchor->Head != nullptr ? anchor->Head->ThreadId : 0;
  ReleaseMutex(anchor->ListMutex);
  return id;
}

void UninstallThreadList() {
  TThreadListAnchor* anchor = gAnchor;
  if (anchor == nullptr) return;
  // Only the last reference clears the current thread's name and frees the entries and shared
  // handles. Every module unmaps its own view.
  if (InterlockedDecrement(&anchor->ReferenceCount) == 0) {
    // An empty name with no creation address removes this thread's entry.
    SetThreadName(GetCurrentThreadId(), "");
    // Nobody can reach what is left: close its handles and free it.
    if (TakeMutex(anchor->ListMutex, INFINITE)) {
      FreeAllLocked(anchor);
      ReleaseMutex(anchor->ListMutex);
    }
    CloseHandle(anchor->MappingHandle);
    CloseHandle(anchor->ListMutex);
    CloseHandle(anchor->WatchdogMutex);
  }
  // gAnchor is cleared before the view is unmapped, so later calls from this module find no list.
  gAnchor = nullptr;
  UnmapViewOfFile(anchor);
}

TThreadListAnchor* InstalledThreadList() { return gAnchor; }

std::vector<uint32_t> EnumProcessThreads() {
  const TOS os = OsInfo();
  // The 9x family uses Toolhelp. Other systems read the system process list, whose layout depends
  // on pointer width and the OS major version.
  if (os.Is9x) return threadlist_detail::EnumThreadsToolhelp();
  return threadlist_detail::EnumThreadsNt(ProcessInfoLayoutFor(sizeof(void*) == 8, os.MajorVersion));
}

void* OpenThreadById(uint32_t threadId, uint32_t desiredAccess) {
  // OpenThread is used wherever kernel32 exports it. Otherwise NT falls back to NtOpenThread.
  if (auto openThread = KernelRoutine<TOpenThread>("kernel32.dll", "OpenThread"))
    return openThread(desiredAccess, FALSE, threadId);
  if (!IsWin9xVersion(GetVersion())) return threadlist_detail::OpenThreadNt(threadId, desiredAccess);
  // The process database's 18th dword is its handle table.
  const uint32_t obfuscator = ObfuscatorValue();
  // The process id, XORed with the same value later applied to the thread id, is read as the
  // process database's address.
  const uintptr_t processDatabase = GetCurrentProcessId() ^ obfuscator;
  uint32_t handleTable = 0;
  if (!ReadOwnValue(reinterpret_cast<const void*>(processDatabase + 17 * 4), handleTable) || handleTable == 0)
    return nullptr;
  return threadlist_detail::OpenThread9x(handleTable, IsWin9xObfuscator(), threadId ^ obfuscator, desiredAccess);
}

void StoreThreadInfo(uint32_t threadId, void* threadHandle, const std::string& name, uint32_t creatorId,
                     void* creationAddress, const std::string& className) {
  TThreadListAnchor* anchor = gAnchor;
  // Nothing is stored without an installed list and the mutex, and the wait for the mutex has no
  // limit.
  if (anchor == nullptr || !TakeMutex(anchor->ListMutex, INFINITE)) return;
  StoreLocked(anchor, threadId, threadHandle, name, creatorId, creationAddress, className);
  // Ended threads go, one after the other.
  while (TThreadEntry* ended = FirstEndedEntry(anchor)) StoreLocked(anchor, ended->ThreadId, nullptr, {}, 0, nullptr, {});
  ReleaseMutex(anchor->ListMutex);
}

void SetThreadName(uint32_t threadId, const std::string& name) {
  // Only the name is passed. StoreLocked keeps the entry's other values, and an empty name removes
  // an entry that has no creation address.
  StoreThreadInfo(threadId, nullptr, name, 0, nullptr, {});
}

void ThreadTitle(uint32_t threadId, bool showReporterThreads, void*& creationAddress, std::string& title,
                 uint32_t& creatorId) {
  TThreadListAnchor* anchor = gAnchor;
  creationAddress = nullptr;
  // Waits at most 50 ms for the mutex. Without the list or the mutex, the title holds only the
  // thread id.
  if (anchor == nullptr || !TakeMutex(anchor->ListMutex, 50)) {
    title = ThreadTitleText(threadId, {}, {});
    return;
  }
  std::string name;
  std::string className;
  for (TThreadEntry* e = anchor->Head; e != nullptr; e = e->Next) {
    if (e->ThreadId != threadId) continue;
    name = LocalText(e->Name);
    // Creation address, creator and class name exist only in entries larger than
    // kThreadEntryShort.
    if (EntrySize(e) > kThreadEntryShort) {
      creationAddress = e->CreationAddress;
      creatorId = e->CreatorId;
      // A class name that cannot be read is left out.
      if (e->ClassName != nullptr && !ReadOwnCString(e->ClassName, LocalSize(e->ClassName), className))
        className.clear();
    }
    break;
  }
  // A thread named "-" gets no title unless showReporterThreads is set.
  if (!showReporterThreads && name == "-")
    title.clear();
  else
    title = ThreadTitleText(threadId, name, className);
  ReleaseMutex(anchor->ListMutex);
}

namespace threadlist_detail {

std::vector<uint32_t> EnumThreadsToolhelp() {
  std::vector<uint32_t> ids;
  auto snapshot = KernelRoutine<TCreateToolhelp32Snapshot>("kernel32.dll", "CreateToolhelp32Snapshot");
  auto first = KernelRoutine<TThread32Walk>("kernel32.dll", "Thread32First");
  auto next = KernelRoutine<TThread32Walk>("kernel32.dll", "Thread32Next");
  if (snapshot == nullptr || first == nullptr || next == nullptr) return ids;
  HANDLE shot = snapshot(TH32CS_SNAPTHREAD, 0);
  if (shot == INVALID_HANDLE_VALUE || shot == nullptr) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  // The snapshot covers every process, and only this process's threads are kept.
  for (BOOL ok = first(shot, &entry); ok; ok = next(shot, &entry))
    if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
  CloseHandle(shot);
  return ids;
}

std::vector<uint32_t> EnumThreadsNt(const TProcessInfoLayout& layout) {
  auto query = KernelRoutine<TNtQuerySystemInformation>("ntdll.dll", "NtQuerySystemInformation");
  if (query == nullptr) return {};
  std::vector<uint8_t> buffer;
  ULONG needed = 0;
  // A first query with no buffer reports the size needed. The buffer then gets twice that, since
  // the process list can grow before the second query.
  LONG status = query(kSystemProcessInformation, nullptr, 0, &needed);
  if (needed != 0) {
    buffer.assign(static_cast<size_t>(needed) * 2, 0);
    status = query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
  } else {
    // When no size is reported, buffers from 128 KiB, doubling up to 4 MiB, are tried until one
    // succeeds. A non-zero status after either path gives an empty list.
    for (size_t size = 128 * 1024; size <= 4 * 1024 * 1024; size *= 2) {
      buffer.assign(size, 0);
      status = query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(size), &needed);
      if (status == 0) break;
    }
  }
  if (status != 0) return {};
  return ParseProcessThreadIds(buffer.data(), buffer.size(), GetCurrentProcessId(), layout);
}

void* OpenThreadNt(uint32_t threadId, uint32_t desiredAccess) {
  auto open = KernelRoutine<TNtOpenThread>("ntdll.dll", "NtOpenThread");
  if (open == nullptr) return nullptr;
  TObjectAttributes attributes{};
  attributes.Length = sizeof attributes;
  // The client id names only the thread, with no process.
  TClientId client{nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(threadId))};
  HANDLE handle = nullptr;
  if (open(&handle, desiredAccess, &attributes, &client) != 0) return nullptr;
  return handle;
}

void* OpenThread9x(uintptr_t handleTable, bool obfuscatedHandles, uint32_t threadDatabase, uint32_t desiredAccess) {
  HANDLE self = nullptr;
  // Duplicating the process's own handle gives a fresh handle and its handle-table slot.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  const auto value = reinterpret_cast<uintptr_t>(self);
  const uintptr_t index = obfuscatedHandles ? value : value / 4;
  auto* slot = reinterpret_cast<uint32_t*>(handleTable + 8 + 8 * index);
  HANDLE result = nullptr;
  uint32_t old = 0;
  // The slot is written only when it reads back and lies in writable memory. While it holds
  // threadDatabase, self is duplicated with desiredAccess into result, and the old value is
  // restored right after.
  if (ReadOwnValue(slot, old) && WritableRange(slot, sizeof *slot)) {
    *slot = threadDatabase;
    if (!DuplicateHandle(GetCurrentProcess(), self, GetCurrentProcess(), &result, desiredAccess, FALSE, 0))
      result = nullptr;
    *slot = old;
  }
  // The self handle is closed in every case, and result stays null after any failure.
  CloseHandle(self);
  return result;
}

}  // namespace threadlist_detail

}  // namespace qel
