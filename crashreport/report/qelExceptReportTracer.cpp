// Linking this unit gives the bug report its stack traces: it hands the
// stack tracer's routines to the report.
#include "qelExceptReport.h"
#include "qelStackTrace.h"

namespace qel {
namespace {

// Builds the tracer's parameter block from a stack request: the four flags come in as arguments
// and every other field is copied from the request, so a field added to both structures has to be
// copied here as well.
std::string TraceForReport(const TStackRequest& r, bool hideItemsWithoutLineNumber, bool showRelativeAddresses,
                           bool showRelativeLines, bool listAllStackCandidates) {
  TTraceStackParams p;
  p.hideItemsWithoutLineNumber = hideItemsWithoutLineNumber;
  p.showRelativeAddresses = showRelativeAddresses;
  p.showRelativeLines = showRelativeLines;
  p.address = r.address;
  p.exception = r.raisingThread;
  p.hardwareException = r.hardwareException;
  p.stackStart = r.stackPointer;
  p.stackTop = r.stackTop;
  p.creationAddress = r.creationAddress;
  p.outShownAddress = r.outShownAddress;
  p.outFunctionStart = r.outFunctionStart;
  p.framePointer = r.framePointer;
  p.listAllStackCandidates = listAllStackCandidates;
  p.throwMachinery = r.throwMachinery;
  p.throwTimeStack = r.throwTimeStack;
  p.progress = r.progress;
  return TraceStack(p);
}

// Forwards unchanged, so that its signature fits the slot in the routine set passed to
// SetReportTracer.
std::vector<std::uint8_t> ThrowTimeStack(const void* object, std::uintptr_t* throwSite) {
  return ThrowTimeStackOf(object, throwSite);
}

// The registration runs while this unit's statics are initialized; the comma expression exists
// only so that the call can serve as an initializer.
const bool kWired = (SetReportTracer({TraceForReport, AddressToText, InternalErrorText, ThrowTimeStack}), true);

}  // namespace
}  // namespace qel
