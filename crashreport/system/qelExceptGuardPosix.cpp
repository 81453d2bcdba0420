// Guarded sections where no structured exceptions exist: C++ exceptions only.
#include "qelExceptGuard.h"

namespace qel {

namespace {
thread_local std::uintptr_t tLastFault = 0;
thread_local int tDepth = 0;
}

bool RunGuardedBody(void (*body)(void*), void* context, TGuardFault* fault) {
  const int depth = tDepth++;
  try {
    body(context);
    tDepth = depth;
    return true;
  } catch (...) {
    tDepth = depth;
    tLastFault = 0;
    if (fault) *fault = {};
    return false;
  }
}

std::uintptr_t LastGuardFaultAddress() { return tLastFault; }
bool InsideGuardedBody() { return tDepth > 0; }

}  // namespace qel
