#include "qelExceptRequestsCore.h"

#include "qelExceptGuard.h"
#include "qelStrings.h"

namespace qel {

int ScreenShotMode(uint32_t setting) {
  switch (setting) {
    case 0: return -1;
    case 4: return 1;        // grey
    case 51200: return 2;    // colour up to that many bytes, else grey
    case 102400: return 3;
    case 204800: return 4;
    case 307200: return 5;
    default: return 0;       // colour, whatever its size
  }
}

bool IsIgnoredExceptionClass(const std::string& ignoredClasses, const std::string& className) {
  std::string list = ignoredClasses;
  TrimAroundSeparator(list, ',');
  return HasItemText(list, className, ',');
}

TAutoDecision AutomaticDecision(bool canContinue, bool closeDue, bool restartDue) {
  if (closeDue) return TAutoDecision::Close;
  if (!canContinue && !restartDue) return TAutoDecision::Close;
  if (restartDue) return TAutoDecision::Restart;
  return TAutoDecision::Continue;
}

namespace {

class TProcessing {
public:
  // canContinue: the request's, kept up to date where the caller sees it
  // after a processing that failed half-way.
  TProcessing(TRequestSteps& steps, const TRequestSettings& settings, const TRequestFacts& facts, bool& canContinue)
      : S(steps), FSettings(settings), FFacts(facts), FCanContinue(canContinue) {}

  void Run() {
    S.PushExceptionTime();
    EventPhase(0);
    if (!FHandled) {
      ScreenshotAndReport();
      EventPhase(1);
      if (!FHandled) EventPhase(2);
    }
    if (FHandled && FCanContinue) return;
    if (!FHandled) Deliver();
    const bool decide = !FCanContinue || !FSettings.ShowExceptBox || FSettings.HtmlMode ||
                        (FSettings.ConsoleOutput && FSettings.ConsoleProgram);
    if (decide && !S.EndDecided()) Decide();
  }

private:
  // Handlers may make a request that could continue fatal, never the reverse.
  void EventPhase(uint8_t phase) {
    bool canContinue = FCanContinue;
    S.CallHandlers(kExceptEventHandlers, phase, 0, FHandled, canContinue, FScreenshot, FReport);
    FCanContinue = FCanContinue && canContinue;
  }

  // True when an action handler took the action over.
  bool ActionHandled(uint32_t action) {
    bool handled = false;
    bool canContinue = FCanContinue;
    S.CallHandlers(kActionHandlers, 0, action, handled, canContinue, FScreenshot, FReport);
    return handled;
  }

  void ScreenshotAndReport() {
    if (FFacts.HasObject && !FSettings.IgnoredExceptionClasses.empty() &&
        IsIgnoredExceptionClass(FSettings.IgnoredExceptionClasses, FFacts.ClassName))
      return;  // neither report nor screenshot
    FScreenshot.clear();
    const int mode = ScreenShotMode(FSettings.ScreenShotSetting);
    if (mode >= 0 && S.CaptureAvailable()) S.CaptureScreen(static_cast<uint8_t>(mode), FScreenshot);
    S.ComposeReport(FSettings.ShowExceptBox && !FSettings.HtmlMode, FReport);
  }

  void Deliver() {
    if (FSettings.AutoSaveBugReport && !ActionHandled(kActionSave)) S.SaveReport(FReport);
    if (FSettings.AutoMailBugReport && !ActionHandled(kActionMail)) S.MailReport(FReport, FScreenshot);
    if (!FSettings.ShowExceptBox) return;
    if (FSettings.HtmlMode)
      S.StoreHtmlReport(FReport);
    else
      S.ShowBox(FCanContinue, FScreenshot, FReport);
  }

  // The handlers are told, but cannot stop a close or restart: not by
  // failing either.
  void Decide() {
    const bool closeDue = S.AutoActionDue(FSettings.AutoCloseSeconds);
    const bool restartDue = !closeDue && S.AutoActionDue(FSettings.AutoRestartSeconds);
    switch (AutomaticDecision(FCanContinue, closeDue, restartDue)) {
      case TAutoDecision::Close:
        RunGuarded([&] { ActionHandled(kActionClose); });
        S.CloseApplication();
        break;
      case TAutoDecision::Restart:
        RunGuarded([&] { ActionHandled(kActionRestart); });
        S.RestartApplication();
        break;
      case TAutoDecision::Continue:
        ActionHandled(kActionContinue);
        break;
    }
  }

  TRequestSteps& S;
  const TRequestSettings& FSettings;
  const TRequestFacts& FFacts;
  bool& FCanContinue;
  bool FHandled = false;
  std::string FScreenshot, FReport;
};

}  // namespace

void ProcessRequestSteps(TRequestSteps& steps, const TRequestSettings& settings, const TRequestFacts& facts) {
  const bool pause = !facts.Frozen && settings.ReporterInExecutable && settings.PauseRunningThreads;
  // Every part runs guarded: a fault (or exception) anywhere, a handler's
  // included, costs this request, never the pause's end or the next request.
  // What the processing body held at a fault is left, not released: its
  // state is unknown.
  bool canContinue = facts.CanContinue;
  const bool done = (!pause || RunGuarded([&] { steps.PauseOtherThreads(true); })) && RunGuarded([&] {
    TProcessing(steps, settings, facts, canContinue).Run();
  });
  // A request that cannot go on ends the program as the automatic decision
  // would, through the same end as a box's choice.
  if (!done && !canContinue) RunGuarded([&] {
    if (steps.EndDecided()) return;
    const bool closeDue = steps.AutoActionDue(settings.AutoCloseSeconds);
    const bool restartDue = !closeDue && steps.AutoActionDue(settings.AutoRestartSeconds);
    if (AutomaticDecision(false, closeDue, restartDue) == TAutoDecision::Restart)
      steps.RestartApplication();
    else
      steps.CloseApplication();
  });
  RunGuarded([&] { steps.ResetFreezeMissCount(); });
  if (pause) RunGuarded([&] { steps.PauseOtherThreads(false); });
}

}  // namespace qel
