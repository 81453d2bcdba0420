// The handlers of handled exceptions, told when the exception's catch block
// ends, with the report of the exception.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../framework/System.h"
#include "qelExceptPause.h"
#include "qelExceptReport.h"
#include "qelExceptRequests.h"

namespace qel {

void CallHandledExceptionHandlers(const zf::TEndingException& ending) {
  const uint32_t self = GetCurrentThreadId();
  // The reporter's own thread handles exceptions of its own while it reports.
  if (self == ExceptionThreadId() || !HasExceptHandlers(hkHandledFreeing)) return;
  try {
    // Still inside the catch block: the exception being handled is this one.
    TExceptionObject object;
    uintptr_t address = 0;
    std::vector<uint8_t> throwStack;
    NormalizeException(object, address, throwStack, ending.Object);
    const TExceptionObject* described = object.classChain.empty() ? nullptr : &object;
    uintptr_t stackPtr;
    asm volatile("movl %%esp, %0" : "=r"(stackPtr));
    const auto framePtr = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    std::string report, screenShot;
    ComposeBugReport(false, described, address, self, stackPtr, framePtr, false, nullptr, report,
                     throwStack.empty() ? nullptr : throwStack.data());
    bool handled = false, canContinue = true;
    CallExceptHandlers(hkHandledFreeing, 0, 0, &handled, &canContinue, &screenShot, &report, self, address,
                       const_cast<TExceptionObject*>(described), false);
  } catch (...) {
    // the handlers' loss only: the program's catch block ends as it would
  }
}

}  // namespace qel
