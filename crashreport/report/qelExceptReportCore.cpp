/*
 * Composes the bug report text from the facts a TReportSource supplies, with no platform calls of
 * its own. An exception is reduced to a TExceptionObject (class chain and message), either by
 * rethrowing a stored exception_ptr or from a hardware exception code. Small formatters build the
 * labels, messages and title lines. ComposeBugReportText drives the rest: GetThreadReport orders
 * the threads and calls GetThreadStack for each, then the header, module, hardware and disassembly
 * parts are added. Each step runs under RunGuarded, so a throwing source member loses only its own
 * part, which is replaced where possible by the source's internal error text.
 */
#include "qelExceptReportCore.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "../../framework/SysUtils.h"
#include "qelExceptGuard.h"
#include "qelStrings.h"
#include "qelTypes.h"

namespace qel {

namespace {

const char* const kCrLf = "\r\n";

// A null type gives an empty string. If demangling fails (nonzero status or null buffer), the raw
// mangled name is returned. The buffer from __cxa_demangle is released with std::free.
std::string Demangled(const std::type_info* type) {
  if (!type) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The chain of our framework's classes above the most derived one is not
// introspectable; its roots are.
TExceptionObject Describe(const std::exception_ptr& e, const std::type_info* type) {
  TExceptionObject object;
  // Rethrowing lets the catch clauses sort the object by root class. The first clause that matches
  // wins, so their order decides which root an object of more than one kind is described by.
  try {
    std::rethrow_exception(e);
  } catch (const zf::Exception& x) {
    // The chain is the most derived name, then the root; a single entry when they are the same.
    // For example, ClassName "EConvertError" gives {"EConvertError","Exception"}.
    object.classChain.push_back(x.ClassName());
    if (object.classChain.front() != "Exception") object.classChain.push_back("Exception");
    object.message = x.Message();
  } catch (const QelException& x) {
    object.classChain.push_back(x.ClassName());
    if (object.classChain.front() != "QelException") object.classChain.push_back("QelException");
    object.message = x.what();
  } catch (const std::exception& x) {
    object.classChain.push_back(Demangled(&typeid(x)));
    if (object.classChain.front() != "std::exception") object.classChain.push_back("std::exception");
    object.message = x.what();
  } catch (...) {
    // This gives no message. When reached from DescribeException, type is null, so the chain stays
    // empty.
    const std::string name = Demangled(type);
    if (!name.empty()) object.classChain.push_back(name);
  }
  return object;
}

}  // namespace

TExceptionObject DescribeException(const std::exception_ptr& e) {
  // A null exception_ptr gives an empty object. Without a type, an object outside the three roots
  // also yields an empty chain.
  if (!e) return {};
  return Describe(e, nullptr);
}

TExceptionObject DescribeCurrentException() {
  // The ABI's record of the handled exception's type is used only when the object matches none of
  // the catch clauses.
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::exception_ptr e = std::current_exception();
  if (!e) return {};
  return Describe(e, type);
}

bool IsClassNamed(const TExceptionObject* object, std::string_view name) {
  if (!object) return false;
  for (const std::string& c : object->classChain)
    if (c == name) return true;
  return false;
}

std::string ExceptionClassName(const TExceptionObject* object) {
  // An empty first name is treated like a missing one.
  if (!object || object->classChain.empty() || object->classChain.front().empty()) return "Unknown";
  return object->classChain.front();
}

// Only chains containing one of the three roots use the stored message. Other classes show their
// class name, and a null object leaves the text empty, which becomes "Unknown".
std::string ExceptionMessageText(const TExceptionObject* object) {
  std::string text;
  if (IsClassNamed(object, "QelException") || IsClassNamed(object, "Exception") ||
      IsClassNamed(object, "std::exception"))
    text = object->message;
  else if (object && !object->classChain.empty())
    text = object->classChain.front();
  std::string clean;
  clean.reserve(text.size());
  // Drops bytes below 32, such as CR, LF and tab; the unsigned cast keeps bytes of 128 and above.
  // For example, "bad\r\nvalue" becomes "badvalue".
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32) clean += c;
  return clean.empty() ? "Unknown" : clean;
}

std::string HardwareExceptionMessage(std::uint32_t code, std::uintptr_t address, const std::string& moduleName,
                                     std::uint32_t accessKind, std::uintptr_t accessed) {
  // The run-time's own texts: its exception factory makes the same messages.
  return zf::ExternalExceptionMessage(code, address, moduleName, accessKind, accessed);
}

// Every chain ends with EExternal and Exception, which is what GetThreadStack tests to set
// hardwareException. For example, 0xC0000094 gives
// {"EDivByZero","EIntError","EExternal","Exception"}.
TExceptionObject HardwareExceptionObject(std::uint32_t code, std::string message) {
  TExceptionObject object;
  switch (code) {
    case 0xC0000005u: object.classChain = {"EAccessViolation"}; break;
    case 0xC0000094u: object.classChain = {"EDivByZero", "EIntError"}; break;
    case 0xC0000095u: object.classChain = {"EIntOverflow", "EIntError"}; break;
    case 0xC00000FDu: object.classChain = {"EStackOverflow"}; break;
    default: object.classChain = {"EExternalException"}; break;
  }
  object.classChain.push_back("EExternal");
  object.classChain.push_back("Exception");
  object.message = std::move(message);
  return object;
}

std::string ReportLabel(std::string_view label) {
  // The longest label ("exception message") sets the column: its colon stands at 19.
  std::string text(label);
  // Labels longer than 17 characters are not cut and push their colon right. For example,
  // "version" (7 characters) gets 10 spaces.
  if (text.size() < 17) text.append(17 - text.size(), ' ');
  return text + " : ";
}

// For example, "Out of memory!!." becomes "Out of memory.", and an empty message becomes ".".
std::string ReportMessageValue(std::string message) {
  while (!message.empty() && (message.back() == '.' || message.back() == '!' || message.back() == '\0'))
    message.pop_back();
  return message + ".";
}

std::string VersionLineValue(const char* programVersion, const std::string& fileVersionText) {
  if (programVersion != nullptr && programVersion[0] != '\0') return programVersion;
  return fileVersionText;
}

std::string ReportDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  char buf[64];
  // The milliseconds are not zero-padded: 7 gives "7ms".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d, %02d:%02d:%02d, %dms", year, month, day, hour, minute, second, ms);
  return buf;
}

std::string ComposeHeaderLines(const std::vector<THeaderLine>& lines) {
  std::string text;
  // A line without a value function gets an empty value, so it is shown blank unless omitWhenEmpty
  // is set.
  for (const THeaderLine& line : lines) {
    std::string value;
    // A line whose value fails is left out.
    if (!RunGuarded([&] { value = line.value ? line.value() : std::string(); })) continue;
    if (value.empty() && line.omitWhenEmpty) continue;
    // The separator goes before every line but the first, so the text never ends with CR LF.
    if (!text.empty()) text += kCrLf;
    text += ReportLabel(line.label) + value;
  }
  return text;
}

void AppendExceptionHeaderLines(std::vector<THeaderLine>& lines, bool frozen, const TExceptionObject* object,
                                const std::string& frozenMessage) {
  // A frozen report ignores the object and shows only the given message.
  if (frozen) {
    lines.push_back({"exception message", [frozenMessage] { return frozenMessage; }});
    return;
  }
  const std::string className = ExceptionClassName(object);
  const std::string message = ExceptionMessageText(object);
  lines.push_back({"exception class", [className] { return className; }});
  // The message line is left out when it equals the class name. That is always the case for
  // classes outside the three roots, since ExceptionMessageText then returns the class name.
  if (message != className)
    lines.push_back({"exception message", [message] { return ReportMessageValue(message); }});
}

std::string ThreadTitleLine(const std::string& title, const TThreadContextInfo& context) {
  // The two leading CR LFs leave a blank line between this section and whatever comes before it.
  std::string line = std::string(kCrLf) + kCrLf + title + ":";
  if (context.readable) {
    if (context.suspended) line += " <suspended>";
    if (context.priority != 0) line += " <priority:" + std::to_string(context.priority) + ">";
  }
  return line + kCrLf;
}

// For example, "a\r\nb\r\n" becomes "a\r\nb\r\n>> created by T at:\r\n". A body with no CR LF is
// returned unchanged.
std::string InsertCreatorLine(const std::string& body, const std::string& creatorTitle) {
  const std::size_t last = body.rfind(kCrLf);
  if (last == std::string::npos) return body;
  return body.substr(0, last) + "\r\n>> created by " + creatorTitle + " at:" + body.substr(last);
}

std::string GetThreadStack(TReportSource& source, std::uint32_t threadId, const TReportException& e,
                           bool raisingThread, bool forceTitle, std::uintptr_t* outShownAddress,
                           std::uintptr_t* outFunctionStart) {
  std::string titleLine, section;
  bool untitled = false;
  const bool done = RunGuarded([&] {
    const TThreadTitleInfo title = source.Title(threadId, forceTitle);
    // An empty title means the thread gets no section at all, not even an error line.
    if (title.title.empty()) {
      untitled = true;
      return;
    }
    // The title is built first without context, so a failure in Context still leaves a title for
    // the error fallback below.
    titleLine = ThreadTitleLine(title.title, {});
    std::string body = ">> stack not accessible";
    if (raisingThread) body += ", exception location: " + std::string(kCrLf) + source.AddressText(e.address);
    const TThreadContextInfo context = source.Context(threadId);
    // With an unreadable context, the section shows only "stack not accessible", plus the
    // exception location for the raising thread.
    if (!context.readable) {
      section = titleLine + body;
      return;
    }
    titleLine = ThreadTitleLine(title.title, context);
    TStackRequest request;
    request.threadId = threadId;
    request.raisingThread = raisingThread;
    request.stackPointer = context.stackPointer;
    request.framePointer = context.framePointer;
    request.stackTop = context.stackTop;
    request.creationAddress = title.creationAddress;
    request.outShownAddress = outShownAddress;
    request.outFunctionStart = outFunctionStart;
    request.progress = source.Progress();
    // For the raising thread, tracing starts at the exception address, and the exception's own
    // stack and frame pointers replace the context's when they are nonzero.
    if (raisingThread) {
      request.address = e.address;
      request.hardwareException = IsClassNamed(e.object, "EExternal");
      request.throwMachinery = IsClassNamed(e.object, "BcbTermination");
      request.throwTimeStack = e.throwTimeStack;
      if (e.stackPointer) request.stackPointer = e.stackPointer;
      if (e.framePointer) request.framePointer = e.framePointer;
    } else {
      request.address = context.instructionPointer;
    }
    body = source.TraceStack(request);
    // The creator's title is forced, so the creator line always names it.
    if (title.creationAddress) body = InsertCreatorLine(body, source.Title(title.creatorId, true).title);
    section = titleLine + body;
  });
  if (done) return untitled ? std::string() : section;
  // Without a title the section still starts on a line of its own.
  std::string failed = titleLine.empty() ? std::string(kCrLf) + kCrLf : titleLine;
  std::string line;
  if (RunGuarded([&] { line = source.InternalErrorText("GetThreadStack"); })) failed += line;
  return failed;
}

std::string GetThreadReport(TReportSource& source, const TReportOptions& options, const TReportException& e,
                            std::uintptr_t& exceptionAddress, std::uintptr_t& functionStart) {
  std::string result;
  // Set only after BeginProgress, so EndProgress runs once, on return, paired with a begun
  // progress, even when the guarded block failed.
  struct ProgressEnd {
    TReportSource* source;
    ~ProgressEnd() {
      if (source) source->EndProgress();
    }
  } progressEnd{nullptr};
  const bool done = RunGuarded([&] {
    const std::uint32_t mainId = source.MainThreadId();
    // The raising thread comes first, or the main thread when frozen; then the main thread; then
    // the rest in enumeration order, each once. For example, with the raising thread 12, main 10
    // and threads {10,12,14}, the order is {12,10,14}.
    const std::uint32_t firstId = e.frozen ? mainId : e.threadId;
    std::vector<std::uint32_t> order{firstId};
    if (!e.frozen && mainId != e.threadId) order.push_back(mainId);
    if (options.listAllThreads) {
      for (std::uint32_t id : source.Threads())
        if (id != mainId && (e.frozen || id != e.threadId)) order.push_back(id);
    }
    // One phase per thread whose context can be read.
    std::vector<bool> phase(order.size(), false);
    // Only readable threads get a weight and a phase. phase[i] records this, so EndPhase is called
    // exactly once per begun phase, including for skipped reporter threads. A 0x1000-byte stack
    // weighs 409600.
    if (options.progress) {
      std::vector<std::uint64_t> weights;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const TThreadContextInfo c = source.Context(order[i]);
        if (!c.readable) continue;
        phase[i] = true;
        weights.push_back(c.stackTop > c.stackPointer ? (c.stackTop - c.stackPointer) * 100ull : 0);
      }
      source.BeginProgress(weights);
      progressEnd.source = &source;
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::uint32_t id = order[i];
      const bool raising = i == 0 && !e.frozen;
      // The first entry is never skipped, even when it is a reporter thread.
      if (i > 0 && source.IsReporterThread(id)) {
        if (phase[i]) source.EndPhase();
        continue;
      }
      std::uintptr_t shown = 0, start = 0;
      // Only the raising thread forces its title and gets the shown address and function start. A
      // shown address of 0 keeps the exception address.
      result += GetThreadStack(source, id, e, raising, raising, raising ? &shown : nullptr,
                               raising ? &start : nullptr);
      if (raising) {
        if (shown) exceptionAddress = shown;
        functionStart = start;
      }
      if (phase[i]) source.EndPhase();
    }
  });
  // Sections already composed are kept ahead of the error line.
  if (!done) {
    std::string line;
    if (RunGuarded([&] { line = source.InternalErrorText("GetThreadReport"); }))
      result += std::string(kCrLf) + kCrLf + line;
  }
  return result;
}

std::string ComposeBugReportText(TReportSource& source, const TReportOptions& options, const TReportException& e) {
  std::string result;
  const bool done = RunGuarded([&] {
    // GetThreadReport may replace address with the one the trace shows. functionStart stays 0
    // unless the trace reports one.
    std::uintptr_t address = e.address, functionStart = 0;
    const std::string threads = GetThreadReport(source, options, e, address, functionStart);
    std::string header;
    // A failure here loses the header; the thread part stands.
    if (!RunGuarded([&] { header = ComposeHeaderLines(source.HeaderLines()); })) header.clear();
    result = header + threads;
    if (options.listModules) result += std::string(kCrLf) + kCrLf + source.ModuleReport();
    if (options.listHardware) result += std::string(kCrLf) + kCrLf + source.HardwareList();
    if (source.DisAsmLinked()) {
      std::string listing;
      // The listing starts at the function start when it is known, else at the address itself, and
      // marks the address.
      if (!RunGuarded([&] { listing = source.DisAsm(functionStart ? functionStart : address, address); })) {
        listing.clear();
        RunGuarded([&] { listing = source.InternalErrorText("GetCleartextDisAsm"); });
      }
      if (!listing.empty()) {
        result += "\r\n\r\ndisassembling:\r\n";
        result += listing;
      }
    }
  });
  // If the whole composition failed, the text composed so far is kept and the fixed failure text
  // is appended, followed by the handled exception's address in hex when there is one.
  if (!done) {
    std::string line = std::string(kCrLf) + kCrLf + kReportComposeFailed;
    RunGuarded([&] {
      if (const std::uintptr_t a = source.HandledExceptionAddress()) {
        line += ' ';
        line += HexStrPadded(static_cast<std::uint32_t>(a), 1, '0');
      }
    });
    result += line;
  }
  return result;
}

}  // namespace qel
