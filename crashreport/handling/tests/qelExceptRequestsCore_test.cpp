/*
 * Tests ProcessRequestSteps by passing it a fake TRequestSteps that records each step as a word,
 * then comparing the joined log with the expected order. The settings and facts pick the branches
 * under test: pausing, ignored classes, screenshot mode, handler phases, an automatic close or
 * restart, and a step that throws. FailAt makes one step throw right after it is logged, which
 * shows which later steps still run. The helpers ScreenShotMode, IsIgnoredExceptionClass and
 * AutomaticDecision are also checked on their own with tables of inputs.
 */
#include "qelExceptRequestsCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qel;

namespace {

// Records every step as a word; handlers and due answers are set per test.
class TFakeSteps : public TRequestSteps {
public:
  // Each override appends one word here. Process joins the words with single spaces, so every
  // expected string lists the steps in the order they were called.
  std::vector<std::string> Log;
  // kind, phase, action -> what the handler does
  std::function<void(uint8_t kind, uint8_t phase, uint32_t action, bool& handled, bool& canContinue)> Handler;
  // AutoActionDue checks count before operator[], so asking about an absent entry answers false
  // without adding one to the map.
  std::map<uint32_t, bool> Due;  // AutoActionDue answers by seconds (missing: false)
  bool Capture = true;
  // Throws after "compose" is logged, before the report is set.
  bool ThrowInCompose = false;
  // Only steps routed through Step can throw: pause, resume, phase and action handlers, box and
  // misses0. No logged word is empty, so an empty FailAt never matches.
  std::string FailAt;  // the step that throws once logged
  std::string BoxScreenshot = "<none>", BoxReport = "<none>";
  bool BoxCanContinue = false;

  void Step(const std::string& word) {
    Log.push_back(word);
    if (word == FailAt) throw std::runtime_error("failed at " + word);
  }
  void PauseOtherThreads(bool pause) override { Step(pause ? "pause" : "resume"); }
  // Logged directly, not through Step, so FailAt can never make it throw.
  void PushExceptionTime() override { Log.push_back("history"); }
  void CallHandlers(uint8_t kind, uint8_t phase, uint32_t action, bool& handled, bool& canContinue, std::string&,
                    std::string&) override {
    // Event handler calls log their phase and action handler calls log their action. In the logs,
    // action1 comes before save, action0 before mail, action4 with going on, action5 before
    // RESTART and action6 before CLOSE.
    Step(kind == kActionHandlers ? "action" + std::to_string(action) : "phase" + std::to_string(phase));
    if (Handler) Handler(kind, phase, action, handled, canContinue);
  }
  // When false, no capture step runs at any setting (see ScreenshotOnlyWithSettingAndRoutine).
  bool CaptureAvailable() override { return Capture; }
  // The mode is the number ScreenShotMode gives for the setting: 102400 logs capture3.
  void CaptureScreen(uint8_t mode, std::string& png) override {
    Log.push_back("capture" + std::to_string(mode));
    png = "PNG";
  }
  void ComposeReport(bool progress, std::string& report) override {
    Log.push_back(progress ? "compose+progress" : "compose");
    if (ThrowInCompose) throw std::runtime_error("compose failed");
    report = "REPORT";
  }
  void SaveReport(const std::string&) override { Log.push_back("save"); }
  void MailReport(const std::string&, const std::string&) override { Log.push_back("mail"); }
  void ShowBox(bool canContinue, const std::string& screenshot, const std::string& report) override {
    Step("box");
    BoxCanContinue = canContinue;
    BoxScreenshot = screenshot;
    BoxReport = report;
  }
  void StoreHtmlReport(const std::string&) override { Log.push_back("html"); }
  // With seconds absent from Due the answer is false, so a zero seconds setting that was never
  // added is never due.
  bool AutoActionDue(uint32_t seconds) override { return Due.count(seconds) != 0 && Due[seconds]; }
  void CloseApplication() override { Log.push_back("CLOSE"); }
  void RestartApplication() override { Log.push_back("RESTART"); }
  bool Ending = false;
  // True stands for a close or restart already decided, for example by the box's button, before
  // the request's own decision.
  bool EndDecided() override { return Ending; }
  void ResetFreezeMissCount() override { Step("misses0"); }
};

std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  // The separator is added only once s is non-empty, so there is no leading space and an empty
  // list gives "".
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Box shown, console output on, not a console program, and screenshot setting 102400 (mode 3).
// That is why the expected logs show capture3.
TRequestSettings Windowed() {
  TRequestSettings s;
  s.ShowExceptBox = true;
  s.ConsoleOutput = true;
  s.ConsoleProgram = false;
  s.ScreenShotSetting = 102400;
  return s;
}

// Not frozen, with an object of the given class, and able to go on. The frozen case in
// IgnoredClassShowsTheBoxWithoutReportAndScreenshot fills the same four fields as {true, false,
// "", true}.
TRequestFacts Continuable(const char* className = "EConvertError") { return {false, true, className, true}; }

std::string Process(TFakeSteps& steps, const TRequestSettings& settings, const TRequestFacts& facts) {
  ProcessRequestSteps(steps, settings, facts);
  return Joined(steps.Log);
}

// Only the exact values 4, 51200, 102400, 204800 and 307200 give modes 1 to 5, and 0 gives -1 (no
// screenshot). 100000 and every near miss listed, such as 5 or 51201, give mode 0.
TEST(RequestSteps, ScreenShotModeBySetting) {
  const std::pair<uint32_t, int> cases[] = {{0, -1},      {4, 1},      {51200, 2}, {102400, 3}, {204800, 4},
                                            {307200, 5},  {100000, 0}, {1, 0},     {5, 0},      {51201, 0},
                                            {0xFFFFFFFF, 0}};
  for (const auto& [setting, mode] : cases) EXPECT_EQ(ScreenShotMode(setting), mode) << setting;
}

// The list is split on commas, with spaces around each item dropped and case ignored. The class
// must equal a whole item, and an empty class or an empty list never matches.
TEST(RequestSteps, IgnoredClassesAreWholeItemsInAnyCase) {
  const std::string list = " EAbortX ,  econverterror , EMyError";
  EXPECT_TRUE(IsIgnoredExceptionClass(list, "EConvertError"));
  EXPECT_TRUE(IsIgnoredExceptionClass(list, "emyerror"));
  EXPECT_TRUE(IsIgnoredExceptionClass(list, "EAbortX"));
  EXPECT_FALSE(IsIgnoredExceptionClass(list, "EConvert"));   // part of an item
  EXPECT_FALSE(IsIgnoredExceptionClass(list, "Error"));
  EXPECT_FALSE(IsIgnoredExceptionClass(list, "EAbort"));
  EXPECT_FALSE(IsIgnoredExceptionClass(list, ""));
  EXPECT_FALSE(IsIgnoredExceptionClass("", "EConvertError"));
  EXPECT_TRUE(IsIgnoredExceptionClass("EConvertError", "EConvertError"));
}

// With both auto save and auto mail on, each action is preceded by its action handler. The box
// comes after them, and the freeze miss counter is reset just before the threads resume.
TEST(RequestSteps, FullRequestInOrder) {
  TFakeSteps steps;
  TRequestSettings s = Windowed();
  s.AutoSaveBugReport = s.AutoMailBugReport = true;
  EXPECT_EQ(Process(steps, s, Continuable()),
            "pause history phase0 capture3 compose+progress phase1 phase2 action1 save action0 mail box misses0 resume");
  EXPECT_TRUE(steps.BoxCanContinue);
  EXPECT_EQ(steps.BoxReport, "REPORT");
  EXPECT_EQ(steps.BoxScreenshot, "PNG");
}

TEST(RequestSteps, ActionHandlersTakeSaveAndMailOver) {
  TFakeSteps steps;
  // Only the save action is marked handled, so the save step is skipped while the mail step still
  // runs.
  steps.Handler = [](uint8_t kind, uint8_t, uint32_t action, bool& handled, bool&) {
    if (kind == kActionHandlers && action == kActionSave) handled = true;
  };
  TRequestSettings s = Windowed();
  s.AutoSaveBugReport = s.AutoMailBugReport = true;
  // The save is handled, the mail is not: one handler's answer does not carry over.
  EXPECT_NE(Process(steps, s, Continuable()).find("action1 action0 mail box"), std::string::npos) << Joined(steps.Log);
}

TEST(RequestSteps, PauseOnlyForReportsOfTheExecutableThatAskForIt) {
  struct Case {
    // frozen and inExecutable feed the facts and settings, pauseRunning the pause setting, and
    // paused is whether the log must start with pause and end with resume.
    bool frozen, inExecutable, pauseRunning, paused;
  };
  const Case cases[] = {{false, true, true, true},
                        {true, true, true, false},  // a freeze never pauses
                        {false, false, true, false},
                        {false, true, false, false}};
  for (const Case& c : cases) {
    TFakeSteps steps;
    TRequestSettings s = Windowed();
    s.ReporterInExecutable = c.inExecutable;
    s.PauseRunningThreads = c.pauseRunning;
    TRequestFacts f = Continuable();
    f.Frozen = c.frozen;
    if (c.frozen) f.HasObject = false;
    const std::string log = Process(steps, s, f);
    // A log starting with "pause history" means the threads were paused first. The 7 characters
    // checked next are " resume" at the end.
    EXPECT_EQ(log.rfind("pause history", 0) == 0, c.paused) << log;
    EXPECT_EQ(log.size() >= 7 && log.substr(log.size() - 7) == " resume", c.paused) << log;
    EXPECT_NE(log.find("history"), std::string::npos) << log;  // every request enters the history
  }
}

TEST(RequestSteps, IgnoredClassShowsTheBoxWithoutReportAndScreenshot) {
  TFakeSteps steps;
  TRequestSettings s = Windowed();
  s.IgnoredExceptionClasses = "EFoo , econverterror";
  EXPECT_EQ(Process(steps, s, Continuable("EConvertError")), "pause history phase0 phase1 phase2 box misses0 resume");
  EXPECT_EQ(steps.BoxReport, "");
  EXPECT_EQ(steps.BoxScreenshot, "");

  TFakeSteps other;
  // "EConvert" is only part of the item "econverterror", so it is reported in full.
  EXPECT_NE(Process(other, s, Continuable("EConvert")).find("capture3 compose"), std::string::npos);
  // A freeze has no object: it is never ignored.
  TFakeSteps frozen;
  EXPECT_NE(Process(frozen, s, {true, false, "", true}).find("compose"), std::string::npos);
}

TEST(RequestSteps, ScreenshotOnlyWithSettingAndRoutine) {
  struct Case {
    uint32_t setting;
    bool routine;
    const char* expected;
  };
  // PauseRunningThreads is off below, so each log starts at "history". The rfind at position 0
  // checks a prefix: 100000 gives capture0, 4 gives capture1, and either a zero setting or a
  // missing capture routine gives no capture.
  const Case cases[] = {{100000, true, "history phase0 capture0 compose+progress"},
                        {4, true, "history phase0 capture1 compose+progress"},
                        {0, true, "history phase0 compose+progress"},
                        {102400, false, "history phase0 compose+progress"}};
  for (const Case& c : cases) {
    TFakeSteps steps;
    steps.Capture = c.routine;
    TRequestSettings s = Windowed();
    s.ScreenShotSetting = c.setting;
    s.PauseRunningThreads = false;
    EXPECT_EQ(Process(steps, s, Continuable()).rfind(c.expected, 0), 0u) << Joined(steps.Log);
    if (std::string(c.expected).find("capture") == std::string::npos) {
      EXPECT_EQ(steps.BoxScreenshot, "");
    }
  }
}

// As the cases show, a request that can go on continues unless close or restart is due, close wins
// when both are due, and a fatal request closes unless only a restart is due.
TEST(RequestSteps, AutomaticDecision) {
  using D = TAutoDecision;
  EXPECT_EQ(AutomaticDecision(true, false, false), D::Continue);
  EXPECT_EQ(AutomaticDecision(true, false, true), D::Restart);
  EXPECT_EQ(AutomaticDecision(true, true, true), D::Close);  // close is checked first
  EXPECT_EQ(AutomaticDecision(false, false, false), D::Close);
  EXPECT_EQ(AutomaticDecision(false, false, true), D::Restart);
}

TEST(RequestSteps, WhenTheDecisionRunsAndWhatItTellsTheHandlers) {
  struct Case {
    const char* name;
    bool canContinue, showBox, html, consoleProgram;
    uint32_t closeSeconds, restartSeconds;
    bool closeDue, restartDue;
    const char* tail;  // the log after "misses0" is cut off
    bool ending = false;  // a close or restart was decided before the decision's turn
  };
  // When a box is shown for a continuable request, the box decides and no action handler follows
  // it. In every other case the last handler call names the outcome: action4 go on, action5
  // restart, action6 close.
  const Case cases[] = {
      {"box decides", true, true, false, false, 0, 0, false, false, "box"},
      {"box decides even with auto close due", true, true, false, false, 1, 0, true, false, "box"},
      {"no box: continue", true, false, false, false, 0, 0, false, false, "phase2 action4"},
      {"no box, close due", true, false, false, false, 1, 0, true, false, "phase2 action6 CLOSE"},
      {"no box, restart due", true, false, false, false, 0, 30, false, true, "phase2 action5 RESTART"},
      {"no box, close before restart", true, false, false, false, 1, 30, true, true, "phase2 action6 CLOSE"},
      {"fatal after the box", false, true, false, false, 0, 0, false, false, "box action6 CLOSE"},
      {"fatal restarts when due", false, true, false, false, 0, 30, false, true, "box action5 RESTART"},
      {"html page", true, true, true, false, 0, 0, false, false, "html action4"},
      {"console program", true, true, false, true, 0, 0, false, false, "box action4"},
      // The box's button (or an earlier box's) decided: neither told nor ended twice.
      {"fatal, end decided", false, true, false, false, 0, 0, false, false, "phase2 box", true},
      {"fatal, end decided, restart due", false, true, false, false, 0, 30, false, true, "phase2 box", true},
      {"no box, end decided, close due", true, false, false, false, 1, 0, true, false, "phase1 phase2", true},
  };
  for (const Case& c : cases) {
    TFakeSteps steps;
    steps.Ending = c.ending;
    // Only nonzero seconds are added to Due, so a setting of 0 is never due.
    if (c.closeSeconds) steps.Due[c.closeSeconds] = c.closeDue;
    if (c.restartSeconds) steps.Due[c.restartSeconds] = c.restartDue;
    TRequestSettings s = Windowed();
    s.ShowExceptBox = c.showBox;
    s.HtmlMode = c.html;
    s.ConsoleProgram = c.consoleProgram;
    s.AutoCloseSeconds = c.closeSeconds;
    s.AutoRestartSeconds = c.restartSeconds;
    TRequestFacts f = Continuable();
    f.CanContinue = c.canContinue;
    std::string log = Process(steps, s, f);
    // find returns npos when " misses0" is absent, and substr(0, npos) then keeps the whole log.
    log = log.substr(0, log.find(" misses0"));
    const std::string tail = c.tail;
    // The last tail.size() characters are compared. A log shorter than the tail is compared whole,
    // so the failure message shows it.
    EXPECT_EQ(log.size() >= tail.size() ? log.substr(log.size() - tail.size()) : log, tail) << c.name << ": " << log;
  }
}

TEST(RequestSteps, HandlerPhases) {
  using Fn = std::function<void(uint8_t, uint8_t, uint32_t, bool&, bool&)>;
  struct Case {
    const char* name;
    bool canContinue;
    Fn handler;
    const char* expected;
  };
  // Kind 0 is the event handlers. Handled in phase 0 ends a continuable request at once, and a
  // fatal one only closes. Handled in phase 1 stops before phase 2 and the box. Setting
  // canContinue true cannot make a fatal request continuable again.
  const Case cases[] = {
      {"handled in phase 0, continuable: done", true,
       [](uint8_t k, uint8_t p, uint32_t, bool& h, bool&) { h = h || (k == 0 && p == 0); },
       "history phase0 misses0"},
      {"handled in phase 0, fatal: no report, no box, closes", false,
       [](uint8_t k, uint8_t p, uint32_t, bool& h, bool&) { h = h || (k == 0 && p == 0); },
       "history phase0 action6 CLOSE misses0"},
      {"handled in phase 1: no phase 2, no box", true,
       [](uint8_t k, uint8_t p, uint32_t, bool& h, bool&) { h = h || (k == 0 && p == 1); },
       "history phase0 capture3 compose+progress phase1 misses0"},
      {"phase 1 makes it fatal: the box, then close", true,
       [](uint8_t k, uint8_t p, uint32_t, bool&, bool& c) { c = c && !(k == 0 && p == 1); },
       "history phase0 capture3 compose+progress phase1 phase2 box action6 CLOSE misses0"},
      {"a fatal request stays fatal", false,
       [](uint8_t, uint8_t, uint32_t, bool&, bool& c) { c = true; },
       "history phase0 capture3 compose+progress phase1 phase2 box action6 CLOSE misses0"},
  };
  for (const Case& c : cases) {
    TFakeSteps steps;
    steps.Handler = c.handler;
    TRequestSettings s = Windowed();
    // With no pause the expected logs start at "history" and end at "misses0".
    s.PauseRunningThreads = false;
    TRequestFacts f = Continuable();
    f.CanContinue = c.canContinue;
    EXPECT_EQ(Process(steps, s, f), c.expected) << c.name;
  }
}

TEST(RequestSteps, AFailingStepEndsProcessingButNotThePause) {
  TFakeSteps steps;
  steps.ThrowInCompose = true;
  // The throw from compose skips phase1 and everything after it, yet misses0 and resume still run.
  // The request can go on, so neither CLOSE nor RESTART follows.
  EXPECT_EQ(Process(steps, Windowed(), Continuable()), "pause history phase0 capture3 compose+progress misses0 resume");
}

// A step that fails ends the request there; the freeze counter and the pause
// end all the same. A request that cannot go on (from the start, or made so
// by a handler before the failure) then closes, or restarts when the restart
// setting is due, without telling the handlers; none when an end is decided.
TEST(RequestSteps, AFailedRequestThatCannotGoOnEndsAsTheAutomaticDecisionSays) {
  const struct {
    const char* name;
    const char* failAt;
    bool canContinue;
    bool fatalInPhase0;  // a phase-0 handler made the request fatal
    bool restartDue;
    bool ending;
    const char* expected;
  } cases[] = {
      {"continuable, phase 1 fails", "phase1", true, false, false, false,
       "pause history phase0 capture3 compose+progress phase1 misses0 resume"},
      {"made fatal in phase 0, then phase 1 fails", "phase1", true, true, false, false,
       "pause history phase0 capture3 compose+progress phase1 CLOSE misses0 resume"},
      {"fatal, the box fails", "box", false, false, false, false,
       "pause history phase0 capture3 compose+progress phase1 phase2 box CLOSE misses0 resume"},
      {"fatal, the box fails, restart due", "box", false, false, true, false,
       "pause history phase0 capture3 compose+progress phase1 phase2 box RESTART misses0 resume"},
      {"fatal, the close handler fails", "action6", false, false, false, false,
       "pause history phase0 capture3 compose+progress phase1 phase2 box action6 CLOSE misses0 resume"},
      {"fatal, an end decided already", "phase0", false, false, false, true,
       "pause history phase0 misses0 resume"},
      {"the pause fails", "pause", false, false, false, false, "pause CLOSE misses0 resume"},
      {"the freeze counter fails", "misses0", true, false, false, false,
       "pause history phase0 capture3 compose+progress phase1 phase2 box misses0 resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSteps steps;
    steps.FailAt = c.failAt;
    steps.Ending = c.ending;
    // Restart is set to 30 seconds in every case, so restartDue alone decides whether a request
    // that cannot go on restarts or closes.
    steps.Due[30] = c.restartDue;
    if (c.fatalInPhase0)
      steps.Handler = [](uint8_t kind, uint8_t phase, uint32_t, bool&, bool& canContinue) {
        if (kind == kExceptEventHandlers && phase == 0) canContinue = false;
      };
    TRequestSettings s = Windowed();
    s.AutoRestartSeconds = 30;
    TRequestFacts f = Continuable();
    f.CanContinue = c.canContinue;
    EXPECT_EQ(Process(steps, s, f), c.expected);
  }
}

// A handler that fails while told of an automatic close or restart cannot
// stop it, also when the request could have gone on.
TEST(RequestSteps, AHandlerFailingWhenToldOfTheEndDoesNotStopIt) {
  const struct {
    const char* failAt;
    uint32_t dueSeconds;
    const char* expected;
  } cases[] = {
      {"action6", 1, "pause history phase0 capture3 compose phase1 phase2 action6 CLOSE misses0 resume"},
      {"action5", 30, "pause history phase0 capture3 compose phase1 phase2 action5 RESTART misses0 resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    TFakeSteps steps;
    steps.FailAt = c.failAt;
    steps.Due[c.dueSeconds] = true;
    TRequestSettings s = Windowed();
    s.ShowExceptBox = false;  // the decision is the settings', not a box's
    s.AutoCloseSeconds = 1;
    s.AutoRestartSeconds = 30;
    EXPECT_EQ(Process(steps, s, Continuable()), c.expected);
  }
}

}  // namespace
