// dbghelp's symbolic walk of a thread, as the platform's own reference for our
// tracer: its first frame from a context (flat i386 addresses), and the walk
// that names every frame and gives its source line.
#pragma once
#include <windows.h>
#include <dbghelp.h>

namespace qeltest {

inline STACKFRAME64 FirstStackFrame(const CONTEXT& context) {
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Eip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Ebp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Esp;
  frame.AddrStack.Mode = AddrModeFlat;
  return frame;
}

// Walks the stack of thread from context (StackWalk64), every frame named
// (SymFromAddr) and given its line (SymGetLineFromAddr64); onFrame(pc, named,
// lined) for each of at most maxFrames. The process's symbols must be
// initialised (SymInitialize). Gives the number of frames walked.
template <typename OnFrame>
int WalkAndName(HANDLE process, HANDLE thread, const CONTEXT& context, OnFrame onFrame, int maxFrames = 256) {
  CONTEXT copy = context;
  STACKFRAME64 frame = FirstStackFrame(context);
  alignas(SYMBOL_INFO) char symbolBuffer[sizeof(SYMBOL_INFO) + 256];
  int frames = 0;
  while (frames < maxFrames && StackWalk64(IMAGE_FILE_MACHINE_I386, process, thread, &frame, &copy, nullptr,
                                           SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbolBuffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    const bool named = SymFromAddr(process, frame.AddrPC.Offset, &displacement, symbol);
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    const bool lined = SymGetLineFromAddr64(process, frame.AddrPC.Offset, &lineDisplacement, &line);
    onFrame(frame.AddrPC.Offset, named, lined);
    ++frames;
  }
  return frames;
}

}  // namespace qeltest
