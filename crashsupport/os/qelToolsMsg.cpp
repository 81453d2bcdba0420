// Per-thread hidden windows on which handlers for window messages are
// registered, so that work can be sent into a thread and run there.
#include <windows.h>

#include <atomic>
#include <vector>

#include "qelStrings.h"
#include "qelTools.h"

namespace qel {

namespace {

// One record per thread that owns a handler window; Handlers holds every registration on that
// window, in no fixed order because removal swaps the last entry into the gap.
struct TWindowEntry {
  DWORD ThreadId = 0;
  HWND Window = nullptr;
  std::vector<TMsgHandlerEntry> Handlers;
};

// Null until HandlerMutex first succeeds, and null again after CloseHandlerMutex.
std::atomic<HANDLE> gMutex{nullptr};
std::vector<TWindowEntry> gWindows;  // under gMutex

// Created on first use and published once: a thread that loses the race
// closes its own handle and waits on the published one.
HANDLE HandlerMutex() {
  HANDLE mutex = gMutex.load(std::memory_order_acquire);
  if (mutex != nullptr) return mutex;
  HANDLE created = CreateMutexA(nullptr, FALSE, HandlerObjectName(kMsgHandlerMutexPrefix).c_str());
  // On failure callers get null, their TTableLock is not held, and the table operation gives up.
  if (created == nullptr) return nullptr;
  HANDLE expected = nullptr;
  // On a lost race compare_exchange_strong loads the winner's handle into expected, which is then
  // returned.
  if (gMutex.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  CloseHandle(created);
  return expected;
}

class TTableLock {
public:
  explicit TTableLock(HANDLE mutex) : FMutex(mutex) {
    // Only WAIT_OBJECT_0 counts as owning the mutex; any other result makes Held() false and the
    // destructor releases nothing.
    if (FMutex != nullptr && WaitForSingleObject(FMutex, INFINITE) != WAIT_OBJECT_0) FMutex = nullptr;
  }
  ~TTableLock() {
    if (FMutex != nullptr) ReleaseMutex(FMutex);
  }
  TTableLock(const TTableLock&) = delete;
  TTableLock& operator=(const TTableLock&) = delete;
  bool Held() const { return FMutex != nullptr; }

private:
  HANDLE FMutex;
};

template <class T, class Pred>
void RemoveIfSwapLast(std::vector<T>& list, Pred pred) {
  // Walks backward so an element moved from the back into slot i has already been tested; order is
  // not kept. Example: [a, b, c] with pred true for a only gives [c, b].
  for (size_t i = list.size(); i-- > 0;) {
    if (!pred(list[i])) continue;
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
  }
}

// The entry of a window that still exists and still belongs to the thread: a
// thread id the system gives out again never inherits a dead thread's window.
TWindowEntry* LiveEntryOfThread(DWORD threadId) {
  RemoveIfSwapLast(gWindows, [threadId](const TWindowEntry& e) {
    return e.ThreadId == threadId &&
           (!IsWindow(e.Window) || GetWindowThreadProcessId(e.Window, nullptr) != threadId);
  });
  for (TWindowEntry& e : gWindows)
    if (e.ThreadId == threadId) return &e;
  return nullptr;
}

TWindowEntry* EntryOfWindow(HWND window) {
  for (TWindowEntry& e : gWindows)
    if (e.Window == window) return &e;
  return nullptr;
}

// Messages handlers may see below $218: a 112-bit mask over 16..127.
bool HandlersSee(UINT message) {
  // DefWindowProcA has already run when this is asked, so a filtered message still gets default
  // handling, just no registered handler.
  if (message >= 0x218) return true;
  switch (message) {
    case 0x11: case 0x12: case 0x15: case 0x16: case 0x17: case 0x1A: case 0x1B: case 0x1C: case 0x1D:
    case 0x1E: case 0x2A: case 0x41: case 0x48: case 0x50: case 0x51: case 0x54: case 0x7E:
      return true;
    default:
      return false;
  }
}

bool SameHandler(const TMsgHandlerEntry& e, TMsgHandlerProc handler, uintptr_t key1, uintptr_t key2) {
  return e.Handler == handler && e.Key1 == key1 && e.Key2 == key2;
}

}  // namespace

std::string HandlerObjectName(const char* prefix) {
  // The name depends on the calling thread's id and on the address this code is loaded at.
  return std::string(prefix) + HexStrPadded(GetCurrentThreadId(), 1, '0') +
         HexStr64Padded(reinterpret_cast<uintptr_t>(&HandlerWindowForThread), 1, '0');
}

HWND HandlerWindowForThread(DWORD threadId) {
  const DWORD self = GetCurrentThreadId();
  if (threadId == 0) threadId = self;
  {
    TTableLock lock(HandlerMutex());
    if (!lock.Held()) return nullptr;
    // The lock ends here, so the window is created without the table lock held.
    if (const TWindowEntry* e = LiveEntryOfThread(threadId)) return e->Window;
  }
  // A window belongs to the thread that creates it, so one is made only for the caller's own
  // thread; another thread without a live window gets null.
  if (threadId != self) return nullptr;

  const std::string className = HandlerObjectName(kMsgHandlerClassPrefix);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = &HandlerWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className.c_str();
  RegisterClassA(&windowClass);  // fails harmlessly when this thread registered it before
  // Until the push_back below, the window is not in gWindows, so its creation messages reach no
  // handler.
  HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, className.c_str(), "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) return nullptr;
  TTableLock lock(HandlerMutex());
  if (!lock.Held()) {
    DestroyWindow(window);
    return nullptr;
  }
  gWindows.push_back(TWindowEntry{threadId, window, {}});
  return window;
}

uint32_t AddMessageHandlerEx(TMsgHandlerProc handler, uint32_t message, DWORD threadId, uintptr_t key1,
                             uintptr_t key2) {
  HWND window = HandlerWindowForThread(threadId);
  if (window == nullptr) return 0;
  // The lock was dropped inside HandlerWindowForThread, so the entry is found again by handle; if
  // it was removed meanwhile, the result is 0.
  TTableLock lock(HandlerMutex());
  TWindowEntry* entry = lock.Held() ? EntryOfWindow(window) : nullptr;
  if (entry == nullptr) return 0;
  // The same handler and keys already registered on this message are refused with 0 rather than
  // added twice.
  if (message != 0) {
    for (const TMsgHandlerEntry& e : entry->Handlers)
      if (e.Message == message && SameHandler(e, handler, key1, key2)) return 0;
  } else {
    // Lowest free number from kFirstHandlerMessage up, rescanning after each step: with the first
    // two numbers taken, the result is kFirstHandlerMessage + 2.
    message = kFirstHandlerMessage;
    for (bool used = true; used; ) {
      used = false;
      for (const TMsgHandlerEntry& e : entry->Handlers)
        if (e.Message == message) used = true;
      if (used) ++message;
    }
  }
  entry->Handlers.push_back(TMsgHandlerEntry{message, handler, key1, key2});
  return message;
}

uint32_t AddMessageHandler(TMsgHandlerProc handler, uint32_t message, DWORD threadId) {
  return AddMessageHandlerEx(handler, message, threadId, 0, 0);
}

void RemoveMessageHandlerEx(TMsgHandlerProc handler, uint32_t message, DWORD threadId, uintptr_t key1,
                            uintptr_t key2) {
  // Never creates the mutex: without one, nothing can have been registered.
  HANDLE mutex = gMutex.load(std::memory_order_acquire);
  if (mutex == nullptr) return;
  if (threadId == 0) threadId = GetCurrentThreadId();
  HWND closing = nullptr;
  {
    TTableLock lock(mutex);
    if (!lock.Held()) return;
    size_t index = 0;
    while (index < gWindows.size() && gWindows[index].ThreadId != threadId) ++index;
    if (index == gWindows.size()) return;
    TWindowEntry& entry = gWindows[index];
    RemoveIfSwapLast(entry.Handlers, [&](const TMsgHandlerEntry& e) {
      // A message of 0 removes every registration of this handler and key pair.
      return SameHandler(e, handler, key1, key2) && (message == 0 || e.Message == message);
    });
    // An emptied entry is dropped only while its window exists; otherwise LiveEntryOfThread purges
    // it later.
    if (entry.Handlers.empty() && IsWindow(entry.Window)) {
      closing = entry.Window;
      if (index + 1 != gWindows.size()) gWindows[index] = std::move(gWindows.back());
      gWindows.pop_back();
    }
  }
  if (closing == nullptr) return;
  // Closed after the lock is released: destroyed directly on its own thread, otherwise sent
  // WM_CLOSE, which DefWindowProcA there turns into DestroyWindow.
  if (GetWindowThreadProcessId(closing, nullptr) == GetCurrentThreadId())
    DestroyWindow(closing);
  else
    PostMessageA(closing, WM_CLOSE, 0, 0);
}

void RemoveMessageHandler(TMsgHandlerProc handler, uint32_t message, DWORD threadId) {
  RemoveMessageHandlerEx(handler, message, threadId, 0, 0);
}

LRESULT CALLBACK HandlerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Computed before any handler runs; handlers are given this result.
  LRESULT result = DefWindowProcA(window, message, wParam, lParam);
  if (!HandlersSee(message)) return result;
  std::vector<TMsgHandlerEntry> handlers;
  try {
    {
      TTableLock lock(gMutex.load(std::memory_order_acquire));
      if (!lock.Held()) return result;
      if (const TWindowEntry* entry = EntryOfWindow(window)) handlers = entry->Handlers;
    }
    // Outside the lock, on a copy: a handler may add or remove handlers.
    for (const TMsgHandlerEntry& e : handlers) {
      if (e.Message != message) continue;
      // A null Handler with a nonzero Key1 is a method call: Key1 holds the method's code and Key2
      // the object passed first.
      if (e.Handler != nullptr)
        e.Handler(window, message, wParam, lParam, result);
      else if (e.Key1 != 0)
        reinterpret_cast<TMsgHandlerMethod>(e.Key1)(reinterpret_cast<void*>(e.Key2), window, message, wParam, lParam,
                                                    result);
    }
  } catch (...) {
    // Nothing may unwind through the system's window procedure caller.
  }
  return result;
}

void CloseHandlerMutex() {
  // The exchange lets only one caller close the handle; a later HandlerMutex call creates a new
  // mutex.
  HANDLE mutex = gMutex.exchange(nullptr, std::memory_order_acq_rel);
  if (mutex != nullptr) CloseHandle(mutex);
  // Swapping with an empty vector frees the storage too; the windows themselves are not destroyed
  // here.
  std::vector<TWindowEntry>().swap(gWindows);
  ReleaseOsInfoStrings();
}

}  // namespace qel
