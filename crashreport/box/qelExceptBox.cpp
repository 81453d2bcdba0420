// The exception box, built without the framework: a registered window class,
// child windows made directly and a private message loop on the exception
// thread. Owner-drawn buttons go through one memory DC and one button-sized
// bitmap and reach the screen in one blit.
#include "qelExceptBox.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "qelExceptFreeze.h"
#include "qelExceptGuard.h"
#include "qelExceptHistory.h"
#include "qelExceptHtml.h"
#include "qelExceptPause.h"
#include "qelExceptRequests.h"
#include "qelExceptSettings.h"
#include "qelReportActions.h"
#include "qelStrings.h"
#include "qelTools.h"

// Shows an exception message in a topmost box built from raw window calls, or writes it to
// standard output for a console program with console output enabled. The constructor measures the
// captions and the message, lays out two groups of buttons and a hidden report area, and
// subclasses the window so that WindowProcStub routes its messages to ExceptionBoxWindowProc.
// Clicks, keys, timer ticks and focus changes lead to PressButton and RunAction, which tell the
// handlers first and then run the built-in mail, save, print, restart or close actions.
// Owner-drawn buttons are painted into one shared memory DC and copied to the screen in a single
// blit. ShowExceptionBox runs a private loop on its own thread until the window is destroyed or
// WM_QUIT arrives.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qel {

namespace {

constexpr char kBoxClassName[] = "qelExceptWndClass";
// The id of the countdown timer. The same number is the freeze answer below, but that is only a
// value matched in WM_NULL.
constexpr UINT_PTR kCountdownTimer = 777;
constexpr WPARAM kFreezeAnswer = 777;  // wParam and lParam of the main thread's WM_NULL answer
// Shading added to the unfocused face through ShiftColor. It is halved per channel for disabled
// buttons.
constexpr COLORREF kShade = 0x101010;
constexpr COLORREF kWhite = RGB(255, 255, 255);
// Every button is this tall, and so is the shared drawing bitmap.
constexpr int kButtonHeight = 22;
// Vertical step between button rows. It is also the height below which a message counts as small
// next to the big icon.
constexpr int kRowHeight = 26;
constexpr int kReportMinWidth = 538;
constexpr int kReportAreaHeight = 403;
constexpr int kCaptionMax = 29;
constexpr int kPictureSide = 16;
// A picture bitmap resource must have exactly this size (40 + 1024 bytes) to be used.
constexpr DWORD kPictureResourceSize = 1064;  // BITMAPINFOHEADER + 16 x 16 x 4
constexpr uint8_t kActionPhase = 1;

// Button indexes, stored in each button's user-data word; they pick the picture.
enum : int { biMail, biSave, biPrint, biShow, biContinue, biRestart, biClose, biCantContinue };
// Number of real buttons. biCantContinue is only a picture index, so kPictureKeys has one entry
// more.
constexpr int kButtonCount = 7;
constexpr std::array<const char*, 8> kPictureKeys = {"mail",    "save",    "print", "show",
                                                     "continue", "restart", "close", "cantContinue"};
const std::array<const TShortString<30>*, kButtonCount> kCaptions = {
    &MailButtonCaption,     &SaveButtonCaption,    &PrintButtonCaption, &ShowButtonCaption,
    &ContinueButtonCaption, &RestartButtonCaption, &CloseButtonCaption};

// The base address of this module doubles as its instance handle. It stays valid even when the
// code is in a DLL.
HINSTANCE ModuleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// These deleters let the box own its GDI objects and its memory DC. Each is freed when its member
// is destroyed.
struct TGdiDeleter {
  void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
using TGdiObject = std::unique_ptr<void, TGdiDeleter>;
struct TDcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using TMemoryDc = std::unique_ptr<HDC__, TDcDeleter>;

// A window's device context for the length of a drawing.
class TWindowDc {
public:
  explicit TWindowDc(HWND window) : FWindow(window), FDc(GetDC(window)) {}
  ~TWindowDc() {
    if (FDc != nullptr) ReleaseDC(FWindow, FDc);
  }
  TWindowDc(const TWindowDc&) = delete;
  TWindowDc& operator=(const TWindowDc&) = delete;
  HDC Get() const { return FDc; }

private:
  HWND FWindow;
  HDC FDc;
};

// COLORREF keeps red in bits 0–7, green in 8–15 and blue in 16–23.
int Channel(COLORREF c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }
COLORREF FromChannels(int r, int g, int b) {
  return RGB(static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b));
}
// Per channel (weightA x a + (total - weightA) x b) / total.
COLORREF Blend(COLORREF a, COLORREF b, int weightA, int total) {
  const auto mix = [&](int shift) { return (weightA * Channel(a, shift) + (total - weightA) * Channel(b, shift)) / total; };
  return FromChannels(mix(0), mix(8), mix(16));
}

// ETO_OPAQUE with no text fills the rectangle with the background colour. Only the background
// colour of the DC is changed.
void FillSolid(HDC dc, const RECT& r, COLORREF colour) {
  SetBkColor(dc, colour);
  ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
}

int TextWidth(HDC dc, const std::string& text) {
  SIZE size{};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

RECT ClientRect(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return r;
}

// Treats a leading backslash (UNC or root) or a drive colon as absolute. For example, "C:\r.txt"
// counts, but "r.txt" and any name of two characters or fewer do not.
bool IsAbsolutePath(const std::string& name) {
  return name.size() > 2 && (name[0] == '\\' || name[1] == ':');
}

// Owns the box window and its drawing resources for the length of one box. Its address is stored
// in the window's user data, so it must not move while the window lives.
class TExceptionBox {
public:
  TExceptionBox(bool frozen, const TExceptionObject* object, uintptr_t address, bool canContinue,
                const std::string& screenshot, const std::string& report);
  ~TExceptionBox();
  TExceptionBox(const TExceptionBox&) = delete;
  TExceptionBox& operator=(const TExceptionBox&) = delete;

  HWND Window() const { return FWindow; }
  HWND ReportWindow() const { return FReportWindow; }

private:
  static LRESULT CALLBACK WindowProcStub(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT ExceptionBoxWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  HWND CreateBoxButton(int index, int x, int y, int width);
  void DrawBoxButton(COLORREF textColour, COLORREF background, const RECT* rect, int position, HDC target,
                     HWND button, COLORREF shade);
  void DrawPicture(int index, COLORREF background);
  void DrawLook(HWND button, HDC target, bool focused, const RECT* rect, int position);
  void FadeBoxButton(HWND button, HDC target, COLORREF text0, COLORREF back0, COLORREF text1, COLORREF back1,
                     COLORREF startShade, COLORREF endShade);
  void FadeLook(HWND button, HDC target, bool toFocused);
  // Below 15 bits per pixel the shading, the blended edges of the countdown line and the faded
  // shades are skipped.
  bool HighColour() const { return GetDeviceCaps(FMemoryDc.get(), BITSPIXEL) >= 15; }
  uint32_t CountdownPosition(uint32_t width) const;
  void StopCountdown();

  int ButtonIndexOf(HWND control) const;
  void PressButton(int index);
  void RunAction(TExceptAction action);
  bool TellHandlers(TExceptAction action);
  void ShowReportArea();
  void MoveButtonRight(HWND button, int by);

  // Declared first so it is destroyed last. The bitmap and fonts are deleted after the destructor
  // body has selected the original objects back.
  TMemoryDc FMemoryDc;
  TGdiObject FButtonBitmap;
  TGdiObject FBoxFont;
  TGdiObject FReportFont;
  // The objects that were in the memory DC before ours. The destructor puts them back.
  HGDIOBJ FOldBitmap = nullptr;
  HGDIOBJ FOldFont = nullptr;
  HWND FWindow = nullptr;
  HWND FReportWindow = nullptr;
  // A slot is also cleared when its button is destroyed at runtime (save after a fixed-file save,
  // show after the report is shown).
  std::array<HWND, kButtonCount> FButtons{};  // by index; 0 when the caption is empty
  // The button that the countdown presses on its own. It is set only with owner-drawn buttons and
  // an automatic action due.
  HWND FAutoPressButton = nullptr;
  // Tick of the last finished fade. PressButton skips its flash within 200 ms of it.
  DWORD FLastFlash = 0;
  // Window height with the report area open. It is used for centring and by ShowReportArea.
  int FFullHeight = 0;
  bool FFrozen;
  const TExceptionObject* FObject;
  uintptr_t FAddress;
  std::string FReport;
  std::string FScreenshot;
  bool FCanContinue;
  // Zero means no countdown is running. StopCountdown resets it.
  DWORD FCountdownStart = 0;
  // The last drawn x of the countdown line, so the timer redraws only when the line moves.
  uint32_t FCountdownPosition = 0;
  HICON FBigIcon = nullptr;
  HWND FBigIconButton = nullptr;
};

// Lays out everything once. Sizes derive from caption widths, the wrapped message and whether the
// big icon exists. Nothing is moved afterwards except by ShowReportArea.
TExceptionBox::TExceptionBox(bool frozen, const TExceptionObject* object, uintptr_t address, bool canContinue,
                             const std::string& screenshot, const std::string& report)
    : FFrozen(frozen), FObject(object), FAddress(address), FReport(report), FScreenshot(screenshot),
      FCanContinue(canContinue) {
  // With the report shown from the start, the show button's caption is emptied, so that button is
  // never created. This changes the global caption.
  if (BugReportVisible) ShowButtonCaption.Assign("");
  const auto hasCaption = [](int index) { return kCaptions[static_cast<size_t>(index)]->Length != 0; };

  // An automatic close or restart that is due, or AutoContinue, makes its button the default.
  if (AutoActionDue(AutoCloseSeconds) && hasCaption(biClose))
    DefaultButton = eaCloseApplication;
  else if (AutoActionDue(AutoRestartSeconds) && hasCaption(biRestart))
    DefaultButton = eaRestartApplication;
  else if (AutoContinue && hasCaption(biContinue) && canContinue)
    DefaultButton = eaContinueApplication;

  // The class starts with DefWindowProcA so that messages during CreateWindowExA need no box
  // pointer. The real procedure is set after the pointer is stored.
  const HINSTANCE instance = ModuleInstance();
  WNDCLASSA wc{};
  wc.style = CS_CLASSDC | CS_PARENTDC;
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kBoxClassName;
  RegisterClassA(&wc);  // fails harmlessly when the class exists

  const std::string title = ExpandPlaceholders(ExceptBoxTitle.Str(), {.appName = ProgramFileName()});
  FWindow = CreateWindowExA(WS_EX_TOPMOST | WS_EX_DLGMODALFRAME, kBoxClassName, title.c_str(), WS_CAPTION | WS_SYSMENU,
                            0, 0, 100, 100, nullptr, nullptr, instance, nullptr);
  if (FWindow == nullptr) return;
  // The user data is set before the procedure is swapped, so the first message through
  // WindowProcStub already finds the box.
  SetWindowLongPtrA(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrA(FWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProcStub));
  // Only Move and Close remain in the system menu, and Close is swallowed in WM_SYSCOMMAND.
  if (HMENU menu = GetSystemMenu(FWindow, FALSE)) {
    for (const UINT command : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_SIZE}) DeleteMenu(menu, command, MF_BYCOMMAND);
  }

  FBoxFont.reset(CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "MS Sans Serif"));
  FReportFont.reset(CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Courier New"));
  // The memory DC keeps the box font selected for all measuring and drawing. Transparent mode
  // keeps text from painting its own background over the fill.
  FMemoryDc.reset(CreateCompatibleDC(nullptr));
  HDC dc = FMemoryDc.get();
  FOldFont = SelectObject(dc, FBoxFont.get());
  SetBkMode(dc, TRANSPARENT);

  const std::string message = ExceptionBoxMessage(frozen, object, true);

  // Widths: caption + 39, 0 for no button; M is the widest of continue, restart, close.
  std::array<int, kButtonCount> widths{};
  for (int i = 0; i < kButtonCount; ++i)
    widths[static_cast<size_t>(i)] = hasCaption(i) ? TextWidth(dc, kCaptions[static_cast<size_t>(i)]->Str()) + 39 : 0;
  const auto width = [&](int index) { return widths[static_cast<size_t>(index)]; };
  const int m = std::max({width(biContinue), width(biRestart), width(biClose)});
  const int widest = std::max({m, width(biMail), width(biSave), width(biPrint), width(biShow)});
  {
    HDC screen = GetDC(nullptr);
    FButtonBitmap.reset(CreateCompatibleBitmap(screen, std::max(widest - 4, 1), kButtonHeight));
    ReleaseDC(nullptr, screen);
  }
  FOldBitmap = SelectObject(dc, FButtonBitmap.get());

  // j is the number of end buttons (continue, restart, close). One button is treated as two so
  // that it sits one row below the report buttons.
  int j = hasCaption(biContinue) + hasCaption(biRestart) + hasCaption(biClose);
  const bool anyReportButton = hasCaption(biMail) || hasCaption(biSave) || hasCaption(biPrint) || hasCaption(biShow);
  // Columns mode stacks the end buttons in a right-hand column of width m beside the report
  // buttons. Otherwise all buttons share rows.
  const bool columns = j >= 2 && anyReportButton;
  if (j == 1) j = 2;
  const int reportButtonsWidth = width(biMail) + width(biSave) + width(biPrint) + width(biShow);
  const int endButtonsWidth = width(biContinue) + width(biRestart) + width(biClose);
  // k is the width the buttons need. In columns mode r reserves the column plus 40 beside the
  // message, otherwise a 26 margin.
  const int k = columns ? reportButtonsWidth + m + 14 : reportButtonsWidth + endButtonsWidth + 14;
  int r = columns ? m + 40 : 26;

  FBigIcon = LoadIconA(instance, "qeiBigIcon");
  if (FBigIcon != nullptr) {
    r += 40;
    FBigIconButton = CreateWindowExA(0, "Button", "", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, 9, 10, 32, 32,
                                     FWindow, nullptr, instance, nullptr);
  }

  // The message wraps at k − r, or at 538 − r when k is 537 or less, so a narrow box still gives
  // the text the report's width.
  RECT text{0, 0, k > 537 ? k - r : kReportMinWidth - r, 0};
  // The message is plain text: an "&" in an exception's message is no mnemonic.
  DrawTextA(dc, message.c_str(), -1, &text, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  const int messageWidth = text.right - text.left;
  const int messageHeight = text.bottom - text.top;
  int w = std::max(k, messageWidth + r);
  if (BugReportVisible) w = std::max(w, kReportMinWidth);
  // A one-line message beside the icon puts the buttons at a fixed top of 31 instead of under the
  // text.
  const bool smallMessage = FBigIcon != nullptr && messageHeight < 26;
  int top = smallMessage ? 31 : messageHeight + 5;
  // Three end buttons use three rows in columns mode, so the top moves up by a row but never above
  // 7. Without columns, they share one row.
  if (j == 3) {
    if (columns)
      top = std::max(top - kRowHeight, 7);
    else
      j = 2;
  }

  int x = 6;
  // Report buttons go left to right from x = 6 on the last row, top + 26 × (j − 1).
  for (const int i : {biMail, biSave, biPrint, biShow}) {
    if (!hasCaption(i)) continue;
    FButtons[static_cast<size_t>(i)] = CreateBoxButton(i, x, top + kRowHeight * (j - 1), width(i));
    x += width(i);
  }
  if (columns) {
    x = w - m - 8;
    // Rows by button: continue at 0, restart at 1 if continue exists and at 0 if it does not,
    // close at the last row. For example, with restart and close only, j = 2 puts restart at row 0
    // and close at row 1.
    const int rows[] = {0, hasCaption(biContinue) ? 1 : 0, j - 1};
    for (const int i : {biContinue, biRestart, biClose}) {
      if (hasCaption(i)) FButtons[static_cast<size_t>(i)] = CreateBoxButton(i, x, top + kRowHeight * rows[i - biContinue], m);
    }
  } else {
    // In a single row the end buttons are right-aligned: their total width plus an 8-pixel margin
    // from w.
    x = w - endButtonsWidth - 8;
    for (const int i : {biContinue, biRestart, biClose}) {
      if (!hasCaption(i)) continue;
      FButtons[static_cast<size_t>(i)] = CreateBoxButton(i, x, top + kRowHeight, width(i));
      x += width(i);
    }
  }
  HWND continueButton = FButtons[biContinue];
  // Continue is disabled only when restart or close remains to end the box. Its user data switches
  // to the cantContinue picture, while its array slot stays at biContinue.
  if (continueButton != nullptr && !canContinue && (FButtons[biRestart] != nullptr || FButtons[biClose] != nullptr)) {
    EnableWindow(continueButton, FALSE);
    SetWindowLongPtrA(continueButton, GWLP_USERDATA, biCantContinue);
  }

  // With a small message beside the icon, the label is centred against the 26-pixel row. For
  // example, a height of 13 gives y = 12 + 6 = 18.
  HWND label = CreateWindowExA(0, "Static", message.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, FBigIcon != nullptr ? 51 : 11,
                               smallMessage ? 12 + (26 - messageHeight) / 2 : 12, messageWidth, messageHeight, FWindow,
                               nullptr, instance, nullptr);
  SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(FBoxFont.get()), 0);

  // b is just below the last button row. The report area starts here even while the window is cut
  // off above it.
  const int b = top + kRowHeight * j + 8;
  const int v = std::max(w, kReportMinWidth);
  if (BugReportVisible || anyReportButton) {
    if (CopyBugReportToClipboard) CopyReportToClipboard(FReport);
    // A gray frame and a white frame one pixel apart give an etched border. The edit control is a
    // child of the white frame, so its position is relative to that frame.
    CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE | SS_GRAYFRAME, 6, b - 3, v - 17, 395, FWindow, nullptr,
                    instance, nullptr);
    HWND frame = CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE | SS_WHITEFRAME, 5, b - 4, v - 17, 395, FWindow,
                                 nullptr, instance, nullptr);
    FReportWindow = CreateWindowExA(
        0, "Edit", FReport.c_str(),
        WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_WANTRETURN, 7, 6, v - 30, 383,
        frame, nullptr, instance, nullptr);
    SendMessageA(FReportWindow, WM_SETFONT, reinterpret_cast<WPARAM>(FReportFont.get()), 0);
  }

  // Centred at the full height, also while the report area is still hidden below.
  const int c = b + GetSystemMetrics(SM_CYCAPTION);
  // The report area adds 403 pixels to c, the height of the window with the report hidden.
  FFullHeight = c + kReportAreaHeight;
  SetWindowPos(FWindow, nullptr, (GetSystemMetrics(SM_CXSCREEN) - v) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - FFullHeight) / 2, w, BugReportVisible ? FFullHeight : c,
               SWP_NOZORDER | SWP_NOACTIVATE);

  // The countdown exists only for owner-drawn buttons, because only they draw its line. It follows
  // the same priority as the default button above.
  if (OwnerDrawnButtons) {
    if (AutoActionDue(AutoCloseSeconds) && hasCaption(biClose))
      FAutoPressButton = FButtons[biClose];
    else if (AutoActionDue(AutoRestartSeconds) && hasCaption(biRestart))
      FAutoPressButton = FButtons[biRestart];
    else if (AutoContinue && hasCaption(biContinue) && canContinue)
      FAutoPressButton = FButtons[biContinue];
    if (FAutoPressButton != nullptr) {
      FCountdownStart = GetTickCount();
      // A 10 ms tick lets the line move at most about one pixel per redraw on typical widths.
      SetTimer(FWindow, kCountdownTimer, 10, nullptr);
    }
  }

  MessageBeep(MB_ICONHAND);
  ShowWindow(FWindow, SW_SHOWNORMAL);
  if (IsIconic(FWindow)) ShowWindow(FWindow, SW_RESTORE);
  BringWindowToTop(FWindow);
  SetForegroundWindow(FWindow);
  // The main thread answers with WM_NULL 777/777 once it handles messages again.
  if (frozen) PostFreezeProbe(FWindow);
}

// Before destruction, the procedure and user data are reset, so messages from DestroyWindow no
// longer reach this object.
TExceptionBox::~TExceptionBox() {
  // A box left by WM_QUIT still exists: it must not call into a freed object.
  if (FWindow != nullptr && IsWindow(FWindow)) {
    SetWindowLongPtrA(FWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
    SetWindowLongPtrA(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
  }
  // Puts the original bitmap and font back, so the members delete objects that are no longer
  // selected.
  if (FMemoryDc != nullptr) {
    SelectObject(FMemoryDc.get(), FOldBitmap);
    SelectObject(FMemoryDc.get(), FOldFont);
  }
}

// A button is created width − 4 wide, which leaves 4 pixels between neighbours. Its user data
// holds its index, which the drawing code reads to pick the picture.
HWND TExceptionBox::CreateBoxButton(int index, int x, int y, int width) {
  const bool isDefault = static_cast<uint32_t>(index) == DefaultButton;
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  if (OwnerDrawnButtons) style |= BS_OWNERDRAW;
  if (isDefault) style |= BS_DEFPUSHBUTTON;
  HWND button = CreateWindowExA(0, "Button", kCaptions[static_cast<size_t>(index)]->Str().c_str(), style, x, y,
                                width - 4, kButtonHeight, FWindow, nullptr, ModuleInstance(), nullptr);
  if (button == nullptr) return nullptr;
  SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(FBoxFont.get()), 0);
  SetWindowLongPtrA(button, GWLP_USERDATA, index);
  if (isDefault) SetFocus(button);
  return button;
}

// Before the user data is set, and after the destructor clears it, messages go to default
// handling.
LRESULT CALLBACK TExceptionBox::WindowProcStub(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* box = reinterpret_cast<TExceptionBox*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (box == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  // Nothing may unwind through the system's call of the window procedure.
  try {
    return box->ExceptionBoxWindowProc(message, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

// All box messages are handled here. Esc reaches this procedure as WM_CLOSE from RunBoxLoop.
LRESULT TExceptionBox::ExceptionBoxWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Only the freeze answer with both words matching ends the box. Any other WM_NULL is ignored.
    case WM_NULL:
      if (wParam == kFreezeAnswer && static_cast<WPARAM>(lParam) == kFreezeAnswer) DestroyWindow(FWindow);
      return 0;
    case WM_CLOSE:
      // WM_CLOSE picks the default button's action when it lies between continue and close.
      // Otherwise it falls back to continue (if allowed), then close, then restart, and does
      // nothing if none of these exists.
      if (DefaultButton >= eaContinueApplication && DefaultButton <= eaCloseApplication)
        RunAction(static_cast<TExceptAction>(DefaultButton));
      else if (FButtons[biContinue] != nullptr && FCanContinue)
        RunAction(eaContinueApplication);
      else if (FButtons[biClose] != nullptr)
        RunAction(eaCloseApplication);
      else if (FButtons[biRestart] != nullptr)
        RunAction(eaRestartApplication);
      return 0;
    case WM_SYSCOMMAND:
      // The caption close and Alt+F4 are ignored, so only Esc or a button ends the box.
      if ((wParam & 0xFFF0) == SC_CLOSE) return 0;
      return DefWindowProcA(FWindow, message, wParam, lParam);
    case WM_TIMER:
      if (wParam == kCountdownTimer && AutoDelaySeconds != 0 && FAutoPressButton != nullptr && FCountdownStart != 0) {
        const auto width = static_cast<uint32_t>(ClientRect(FAutoPressButton).right);
        const uint32_t p = CountdownPosition(width);
        // When the line passes the button's right edge, a click is posted for that button. The
        // redraw still happens, and PressButton stops the timer.
        if (p != FCountdownPosition) {
          if (p > width) PostMessageA(FWindow, WM_COMMAND, 0, reinterpret_cast<LPARAM>(FAutoPressButton));
          const TWindowDc dc(FAutoPressButton);
          DrawLook(FAutoPressButton, dc.Get(), true, nullptr, static_cast<int>(p));
        }
      }
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item->hwndItem == FBigIconButton) {
        DrawIcon(item->hDC, 0, 0, FBigIcon);
      } else if (item->itemAction == ODA_FOCUS) {
        StopCountdown();
        FadeLook(item->hwndItem, item->hDC, (item->itemState & ODS_FOCUS) != 0);
      } else {
        DrawLook(item->hwndItem, item->hDC, (item->itemState & ODS_FOCUS) != 0, &item->rcItem, -1);
      }
      // Returning 1 tells the button that the owner drew it.
      return 1;
    }
    case WM_COMMAND: {
      // Default processing runs first. A command with no control and id 1, as sent for Enter, is
      // routed to the focused button.
      const LRESULT result = DefWindowProcA(FWindow, message, wParam, lParam);
      HWND control = reinterpret_cast<HWND>(lParam);
      if (control == nullptr && wParam == 1) control = GetFocus();
      const int index = ButtonIndexOf(control);
      if (index >= 0) PressButton(index);
      return result;
    }
    case WM_NCDESTROY:
      // A box destroyed while a sent message was served (another thread's
      // click) leaves GetMessage waiting: wake the loop so that it sees it.
      PostThreadMessageA(GetCurrentThreadId(), WM_NULL, 0, 0);
      return DefWindowProcA(FWindow, message, wParam, lParam);
    default:
      return DefWindowProcA(FWindow, message, wParam, lParam);
  }
}

// Returns −1 for null or for a control that is no longer in the array, such as the show button
// after ShowReportArea.
int TExceptionBox::ButtonIndexOf(HWND control) const {
  if (control == nullptr) return -1;
  for (int i = 0; i < kButtonCount; ++i)
    if (FButtons[static_cast<size_t>(i)] == control) return i;
  return -1;
}

// Adding half of the delay rounds to the nearest pixel. For example, a delay of 5 s, a width of
// 100 and 2500 ms elapsed give (250000 + 2500) / 5000 = 50.
uint32_t TExceptionBox::CountdownPosition(uint32_t width) const {
  const uint32_t delayMs = AutoDelaySeconds * 1000;
  return (TicksSince(FCountdownStart) * width + AutoDelaySeconds * 500) / delayMs;
}

// Stopping twice is harmless, because the first call clears the start.
void TExceptionBox::StopCountdown() {
  if (FCountdownStart == 0) return;
  KillTimer(FWindow, kCountdownTimer);
  FCountdownStart = 0;
}

// Draws the whole button into the memory DC at its own coordinates (background, countdown line,
// picture and caption) and then copies that rectangle to the target in one BitBlt, so nothing
// flickers.
void TExceptionBox::DrawBoxButton(COLORREF textColour, COLORREF background, const RECT* rect, int position, HDC target,
                                  HWND button, COLORREF shade) {
  HDC dc = FMemoryDc.get();
  const bool enabled = IsWindowEnabled(button) != FALSE;
  const bool highColour = HighColour();
  // For a disabled button the shade is halved per channel: 0x101010 becomes 0x080808.
  if (shade != 0 && highColour) background = ShiftColor(background, enabled ? shade : (shade >> 1) & 0x7F7F7F);
  const RECT r = rect != nullptr ? *rect : ClientRect(button);
  FillSolid(dc, r, background);

  // The countdown line (none without a delay: the line's speed is undefined then).
  if (button == FAutoPressButton && FCountdownStart != 0 && AutoDelaySeconds != 0) {
    // A position from the timer is used as given. A negative position means compute it from the
    // elapsed time.
    const uint32_t p = position >= 0 ? static_cast<uint32_t>(position)
                                     : CountdownPosition(static_cast<uint32_t>(r.right - r.left));
    FCountdownPosition = p;
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const int x = static_cast<int>(p);
    FillSolid(dc, RECT{x, r.top, x + 1, r.bottom}, face);
    // The line fades out over four pixels each side. Pixel x ± i gets (4 − i) / 4 of the face
    // colour, so i = 0 is pure face and i = 3 is one quarter face.
    if (highColour) {
      for (int i = 0; i < 4; ++i) {
        const COLORREF c = Blend(face, background, 4 - i, 4);
        FillSolid(dc, RECT{x + i, r.top, x + i + 1, r.bottom}, c);
        FillSolid(dc, RECT{x - i, r.top, x - i + 1, r.bottom}, c);
      }
    }
  }

  const int index = static_cast<int>(GetWindowLongPtrA(button, GWLP_USERDATA));
  // Indexes outside the picture table, such as the untouched user data of a foreign button, draw
  // no picture.
  if (index >= 0 && index < static_cast<int>(kPictureKeys.size())) DrawPicture(index, background);

  // GetWindowTextA truncates captions to 29 characters here.
  char caption[kCaptionMax + 1] = {};
  const int length = GetWindowTextA(button, caption, sizeof caption);
  // The caption is centred in the width that remains after the 16-pixel picture. It is drawn 27
  // pixels right of that centre point.
  const int x0 = (static_cast<int>(r.right - r.left) - TextWidth(dc, std::string(caption, static_cast<size_t>(length))) - 35) / 2;
  if (enabled) {
    SetTextColor(dc, textColour);
    TextOutA(dc, x0 + 27, 4, caption, length);
  } else {
    SetTextColor(dc, kWhite);
    TextOutA(dc, x0 + 28, 5, caption, length);
    SetTextColor(dc, GetSysColor(COLOR_3DDKSHADOW));
    TextOutA(dc, x0 + 27, 4, caption, length);
  }
  BitBlt(target, r.left, r.top, r.right - r.left, r.bottom - r.top, dc, r.left, r.top, SRCCOPY);
}

// The picture "qei" + key: an icon when a module has one, else the 32-bit
// bitmap blended with the background by its alpha.
void TExceptionBox::DrawPicture(int index, COLORREF background) {
  const std::string name = std::string("qei") + kPictureKeys[static_cast<size_t>(index)];
  HDC dc = FMemoryDc.get();
  // This module is tried first, then the program's main module. The first icon, or the first valid
  // bitmap, wins.
  for (HMODULE module : {static_cast<HMODULE>(ModuleInstance()), GetModuleHandleA(nullptr)}) {
    if (auto icon = static_cast<HICON>(LoadImageA(module, name.c_str(), IMAGE_ICON, kPictureSide, kPictureSide, 0))) {
      DrawIconEx(dc, 3, 3, icon, kPictureSide, kPictureSide, 0, nullptr, DI_NORMAL);
      DestroyIcon(icon);
      return;
    }
    HRSRC resource = FindResourceA(module, name.c_str(), MAKEINTRESOURCEA(2));  // RT_BITMAP
    if (resource == nullptr || SizeofResource(module, resource) != kPictureResourceSize) continue;
    const void* data = LockResource(LoadResource(module, resource));
    if (data == nullptr) continue;
    BITMAPINFO info{};
    std::memcpy(&info.bmiHeader, data, sizeof info.bmiHeader);
    const BITMAPINFOHEADER& h = info.bmiHeader;
    // Only a plain 32-bit, uncompressed 16×16 header is accepted. Height ±16 allows top-down or
    // bottom-up rows. Anything else tries the next module.
    if (h.biSize != sizeof h || h.biWidth != kPictureSide || (h.biHeight != kPictureSide && h.biHeight != -kPictureSide) ||
        h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != BI_RGB)
      continue;
    std::array<uint8_t, kPictureSide * kPictureSide * 4> pixels;
    std::memcpy(pixels.data(), static_cast<const uint8_t*>(data) + sizeof h, pixels.size());
    // DIB pixels are stored blue, green, red, alpha, so the background channels are listed in that
    // order.
    const int back[3] = {Channel(background, 16), Channel(background, 8), Channel(background, 0)};  // blue, green, red
    for (size_t p = 0; p < pixels.size(); p += 4) {
      // c runs from 1 to 256. Alpha 255 keeps the pixel's own colour, alpha 0 leaves almost pure
      // background, and alpha 127 (c = 128) mixes half and half.
      const int c = pixels[p + 3] + 1;
      for (size_t ch = 0; ch < 3; ++ch)
        pixels[p + ch] = static_cast<uint8_t>(((256 - c) * back[ch] + c * pixels[p + ch]) / 256);
      pixels[p + 3] = 0;  // blended: an opaque colour now
    }
    SetDIBitsToDevice(dc, 3, 3, kPictureSide, kPictureSide, 0, 0, 0, kPictureSide, pixels.data(), &info,
                      DIB_RGB_COLORS);
    return;
  }
}

// Focused: white text on the dark shadow; unfocused: black text on the face, shaded.
void TExceptionBox::DrawLook(HWND button, HDC target, bool focused, const RECT* rect, int position) {
  if (focused)
    DrawBoxButton(kWhite, GetSysColor(COLOR_3DDKSHADOW), rect, position, target, button, 0);
  else
    DrawBoxButton(0, GetSysColor(COLOR_BTNFACE), rect, position, target, button, kShade);
}

// Eight frames go from the start colours towards the end colours. Frame n uses n/8 of the start,
// so the first frame is 7/8 start and the last is exactly the end. That takes about 70 ms in
// total. Shading is applied to whichever side is the unfocused face.
void TExceptionBox::FadeBoxButton(HWND button, HDC target, COLORREF text0, COLORREF back0, COLORREF text1,
                                  COLORREF back1, COLORREF startShade, COLORREF endShade) {
  if (HighColour()) {
    if (startShade != 0)
      back0 = ShiftColor(back0, startShade);
    else if (endShade != 0)
      back1 = ShiftColor(back1, endShade);
  }
  for (int n = 7; n >= 0; --n) {
    if (n != 7) Sleep(10);
    DrawBoxButton(Blend(text0, text1, n, 8), Blend(back0, back1, n, 8), nullptr, -1, target, button, 0);
  }
  FLastFlash = GetTickCount();
}

void TExceptionBox::FadeLook(HWND button, HDC target, bool toFocused) {
  const COLORREF dark = GetSysColor(COLOR_3DDKSHADOW);
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  if (toFocused)
    FadeBoxButton(button, target, 0, face, kWhite, dark, kShade, 0);
  else
    FadeBoxButton(button, target, kWhite, dark, 0, face, 0, kShade);
}

// Gives visual feedback first, then runs the action. Report actions flash four times (about 400
// ms) under a wait cursor, which RunAction resets. Show fades to the plain face. An end button
// flashes out and in, unless a fade ended within the last 200 ms.
void TExceptionBox::PressButton(int index) {
  StopCountdown();
  HWND button = FButtons[static_cast<size_t>(index)];
  if (OwnerDrawnButtons) {
    const TWindowDc dc(button);
    if (index == biMail || index == biSave || index == biPrint) {
      SetCursor(LoadCursorA(nullptr, IDC_WAIT));
      for (int i = 0; i < 4; ++i) {
        DrawLook(button, dc.Get(), false, nullptr, -1);
        Sleep(50);
        DrawLook(button, dc.Get(), true, nullptr, -1);
        Sleep(50);
      }
    } else if (index == biShow) {
      const COLORREF face = GetSysColor(COLOR_BTNFACE);
      FadeBoxButton(button, dc.Get(), kWhite, GetSysColor(COLOR_3DDKSHADOW), face, face, 0, 0);
    } else if (TicksSince(FLastFlash) > 200) {
      FadeLook(button, dc.Get(), false);
      Sleep(10);
      FadeLook(button, dc.Get(), true);
    }
  }
  switch (index) {
    case biShow: ShowReportArea(); break;
    case biMail: RunAction(eaMailBugReport); break;
    case biSave: RunAction(eaSaveBugReport); break;
    case biPrint: RunAction(eaPrintBugReport); break;
    case biRestart: RunAction(eaRestartApplication); break;
    // A continue button that cannot continue closes instead. The default case covers biClose.
    case biContinue: RunAction(FCanContinue ? eaContinueApplication : eaCloseApplication); break;
    default: RunAction(eaCloseApplication); break;
  }
}

bool TExceptionBox::TellHandlers(TExceptAction action) {
  bool handled = false;
  // The box has no thread id to give: the handlers get 0 there.
  CallExceptHandlers(hkAction, kActionPhase, action, &handled, nullptr, &FScreenshot, &FReport, 0, FAddress,
                     const_cast<TExceptionObject*>(FObject), FFrozen);
  return handled;
}

// Handlers hear of every action except show first. Continue then always ends the box. Other
// actions run their built-in form only when no handler marked them handled.
void TExceptionBox::RunAction(TExceptAction action) {
  if (action == eaShowBugReport) {
    ShowReportArea();
    return;
  }
  bool handled = false;
  if (action == eaCloseApplication || action == eaRestartApplication) {
    // The user's end stands when a handler told of it fails: the failure
    // costs the handler's own part only.
    RunGuarded([&] { handled = TellHandlers(action); });
  } else {
    handled = TellHandlers(action);
  }
  if (action == eaContinueApplication) {
    DestroyWindow(FWindow);
    return;
  }
  if (!handled) {
    // The report actions get callbacks to release and hold the main thread.
    TReportActionSettings settings = ReportActionSettingsFromSettings();
    settings.ReleaseMainThread = [] { return ReleaseMainThread(); };
    settings.HoldMainThread = [] { HoldMainThread(); };
    switch (action) {
      case eaMailBugReport:
        MailBugReport(settings, FReport, FScreenshot, FWindow, false);
        break;
      case eaSaveBugReport:
        if (SaveBugReport(settings, FReport, FWindow, false)) {
          // A fixed file would only get the same report again.
          if (IsAbsolutePath(BugReportFile.Str()) && FButtons[biSave] != nullptr) {
            DestroyWindow(FButtons[biSave]);
            FButtons[biSave] = nullptr;
          }
          MessageBeep(MB_ICONASTERISK);
        } else {
          MessageBeep(0);
        }
        break;
      case eaPrintBugReport:
        MessageBeep(PrintBugReport(settings, FReport, FWindow) ? MB_ICONASTERISK : 0);
        break;
      // After EndApplication returns, the box is destroyed, which ends RunBoxLoop.
      case eaRestartApplication:
      case eaCloseApplication:
        // On the exception thread the end waits for the requests queued
        // behind this one: each still gets its box.
        EndApplication(action);
        DestroyWindow(FWindow);
        return;
      default:
        break;
    }
  }
  // Undoes the wait cursor that PressButton set for mail, save and print.
  SetCursor(LoadCursorA(nullptr, IDC_ARROW));
}

// Opens the report area at the full height and at least 538 wide. If the box grows, for example
// from 400 to 538, the end buttons move right by 138 so that they keep their distance from the
// right edge.
void TExceptionBox::ShowReportArea() {
  TellHandlers(eaShowBugReport);  // shown even when a handler marked it handled
  if (CopyBugReportToClipboard) CopyReportToClipboard(FReport);
  RECT box{};
  GetWindowRect(FWindow, &box);
  const int width = box.right - box.left;
  const int newWidth = std::max(width, kReportMinWidth);
  SetWindowPos(FWindow, nullptr, 0, 0, newWidth, FFullHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (newWidth > width) {
    for (const int i : {biContinue, biRestart, biClose}) MoveButtonRight(FButtons[static_cast<size_t>(i)], newWidth - width);
  }
  HWND show = FButtons[biShow];
  if (show == nullptr) return;
  const bool hadFocus = GetFocus() == show;
  // The slot is cleared before DestroyWindow, so nothing that runs during destruction finds the
  // dead handle.
  FButtons[biShow] = nullptr;
  DestroyWindow(show);
  // The keys (Esc above all) keep working in the report.
  if (hadFocus && FReportWindow != nullptr) SetFocus(FReportWindow);
}

void TExceptionBox::MoveButtonRight(HWND button, int by) {
  if (button == nullptr) return;
  RECT r{};
  GetWindowRect(button, &r);
  // GetWindowRect gives screen coordinates, and SetWindowPos needs the box's client coordinates.
  // The two corners are mapped as two points.
  MapWindowPoints(nullptr, FWindow, reinterpret_cast<POINT*>(&r), 2);
  SetWindowPos(button, nullptr, r.left + by, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Writes in chunks of at most 64 KiB. It stops silently on an error or a write of zero bytes, so a
// closed pipe cannot loop forever.
void WriteAll(HANDLE output, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 0x10000));
    if (!WriteFile(output, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

}  // namespace

// Moves each channel up by amount unless two or more channels would pass 255, in which case all
// channels move down, each clamped to 0–255. For example, 0xC0C0C0 with 0x101010 gives 0xD0D0D0,
// and 0xF0F0F0 gives 0xE0E0E0.
COLORREF ShiftColor(COLORREF colour, COLORREF amount) {
  int passing = 0;
  for (const int shift : {0, 8, 16}) passing += Channel(colour, shift) + Channel(amount, shift) > 255;
  const bool up = passing < 2;
  const auto moved = [&](int shift) {
    const int c = Channel(colour, shift);
    const int a = Channel(amount, shift);
    return up ? std::min(c + a, 255) : std::max(c - a, 0);
  };
  return FromChannels(moved(0), moved(8), moved(16));
}

// The frozen or normal message template with the exception's text and CRLF breaks. The box adds a
// closing dot, while the console text does not.
std::string ExceptionBoxMessage(bool frozen, const TExceptionObject* object, bool withDot) {
  return ExpandPlaceholders(frozen ? FrozenMessage.Str() : ExceptMessage.Str(),
                            {.exceptMsg = ExceptionMessageText(object) + (withDot ? "." : ""), .lineBreak = "\r\n"});
}

// Clears the clipboard, then reopens it and places the report as CF_TEXT. The block is freed only
// when it could not be handed over, because after a successful SetClipboardData the clipboard owns
// it.
void CopyReportToClipboard(const std::string& text) {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  CloseClipboard();
  if (!OpenClipboard(nullptr)) return;
  if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1)) {
    if (void* target = GlobalLock(block)) {
      std::memcpy(target, text.c_str(), text.size() + 1);
      GlobalUnlock(block);
      if (SetClipboardData(CF_TEXT, block) == nullptr) GlobalFree(block);
    } else {
      GlobalFree(block);
    }
  }
  CloseClipboard();
}

// True only when the main executable's PE header names the console subsystem.
bool IsConsoleProgram() {
  const IMAGE_NT_HEADERS* headers = PeNtHeaders(GetModuleHandleA(nullptr));
  return headers != nullptr && headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

void WriteConsoleReport(HANDLE output, bool webProgram, bool frozen, const TExceptionObject* object,
                        const std::string& report) {
  std::string text;
  // A web program answers with an HTTP header and the HTML page, or with the header and an empty
  // body if no page routine is set.
  if (webProgram) {
    text = "Content-Type: text/html\r\n\r\n";
    if (HtmlPageRoutine != nullptr) text += HtmlPageRoutine(report);
    text += "\r\n";
  } else {
    text = ExceptionBoxMessage(frozen, object, false) + "\r\n";
    // The report follows the message only when the box would have shown it or offered a show
    // button.
    if (BugReportVisible || ShowButtonCaption.Length != 0) text += "\r\n" + report + "\r\n";
  }
  WriteAll(output, text);
}

namespace {

// The box's modal loop, until the box is gone or WM_QUIT arrives.
void RunBoxLoop(HWND window, HWND reportWindow) {
  MSG msg;
  while (IsWindow(window)) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    // WM_QUIT ends the loop, and the message is posted again for the thread's own loop.
    if (got == 0) {
      // The quit request belongs to whoever runs this thread's own loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
      msg.hwnd = window;
      msg.message = WM_CLOSE;
      msg.wParam = 0;
      msg.lParam = 0;
    }
    if (msg.hwnd != reportWindow && IsDialogMessageA(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

}  // namespace

// For a console program with console output enabled, writes the text to standard output and shows
// no window. Otherwise it runs the box until it is gone and rethrows a fault from the loop after
// the box has been torn down.
void ShowExceptionBox(bool frozen, const TExceptionObject* object, uintptr_t address, bool canContinue,
                      const std::string& screenshot, const std::string& report) {
  if (ConsoleOutput && IsConsoleProgram()) {
    WriteConsoleReport(GetStdHandle(STD_OUTPUT_HANDLE), qelPatchTable[peWebExtension] != 0, frozen, object, report);
    return;
  }
  TExceptionBox box(frozen, object, address, canContinue, screenshot, report);
  const HWND window = box.Window();
  const HWND reportWindow = box.ReportWindow();
  // Whatever the box dispatches runs on this thread (handlers of its buttons
  // among it): a fault there costs the request its box, and the request ends
  // as one that failed.
  TGuardFault fault;
  // The box is destroyed while the fault unwinds, so its window is gone before the caller sees the
  // fault.
  if (!RunGuarded([&] { RunBoxLoop(window, reportWindow); }, &fault)) throw fault;
}

}  // namespace qel
