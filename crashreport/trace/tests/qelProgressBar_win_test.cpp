// The progress strip window: placement, drawing in its memory bitmap, what
// reaches the screen, and its handles over many create/destroy cycles.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "qelProgressBar.h"

using namespace qel;

namespace {

// A system colour as the 32-bit bitmap holds it (0x00RRGGBB).
uint32_t Pixel(COLORREF c) { return static_cast<uint32_t>(GetRValue(c)) << 16 | GetGValue(c) << 8 | GetBValue(c); }
// GetSysColor gives a COLORREF with red in the low byte; Pixel reorders the channels to the
// 0x00RRGGBB layout PixelAt returns, so RGB(255, 255, 0) becomes 0xFFFF00, the value the ring
// checks expect.
uint32_t SysPixel(int index) { return Pixel(GetSysColor(index)); }

// Counts the pixels of one colour in a rectangle of the bar's bitmap.
int CountPixels(const TProgressBar& bar, int left, int top, int right, int bottom, uint32_t colour) {
  // The rectangle is half-open, with the right column and bottom row left out, so a fully filled
  // area counts exactly (right - left) * (bottom - top).
  int n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) n += bar.PixelAt(x, y) == colour;
  return n;
}

// The screen under the window, as a 24-bit BMP file.
void SaveScreenRect(const RECT& r, const std::string& path) {
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  // A positive height makes a bottom-up DIB, the row order a BMP file stores, so the bits can be
  // written out unchanged.
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // GDI may batch the BitBlt; flushing makes sure the pixels are in the section's memory before it
  // is read directly.
  GdiFlush();
  // Rows of a 24-bit DIB are padded to four bytes: a width of 5 gives 15 bytes, rounded up to 16.
  const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  // A 24-bit bitmap has no colour table, so the pixels follow the two headers directly.
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + stride * static_cast<DWORD>(h);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(stride) * h);
  // The bitmap is unselected before DeleteObject, which does not delete an object still selected
  // into a DC.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

}  // namespace

TEST(ProgressBar, BorderlessTopmostStripInTheMiddle) {
  TProgressBar bar;
  HWND wnd = bar.Window();
  ASSERT_TRUE(IsWindow(wnd));
  EXPECT_TRUE(IsWindowVisible(wnd));
  char className[32] = {};
  GetClassNameA(wnd, className, sizeof className);
  EXPECT_STREQ(className, "Static");
  // Of the three masked bits only WS_POPUP may remain: no border and no caption.
  EXPECT_EQ(GetWindowLongA(wnd, GWL_STYLE) & (WS_POPUP | WS_BORDER | WS_CAPTION), static_cast<LONG>(WS_POPUP));
  EXPECT_TRUE(GetWindowLongA(wnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT r;
  GetWindowRect(wnd, &r);
  const int cx = GetSystemMetrics(SM_CXFULLSCREEN);
  const int cy = GetSystemMetrics(SM_CYFULLSCREEN);
  EXPECT_EQ(r.right - r.left, cx / 2);
  EXPECT_EQ(r.bottom - r.top, 23);
  // The width is half the full-screen width and the strip is centred: with cx = 1001 the width is
  // 500 and the left edge is (1001 - 500) / 2 = 250.
  EXPECT_EQ(r.left, (cx - cx / 2) / 2);
  EXPECT_EQ(r.top, (cy - 23) / 2);
}

TEST(ProgressBar, FrameBarAndPercentInTheBitmap) {
  TProgressBar bar;
  const int w = bar.Width();
  const int h = bar.Height();
  // The pixel rows checked below assume a 23-pixel strip.
  ASSERT_EQ(h, 23);
  // Frame: highlight edge, face inside, yellow ring from (2,2), shadow at the bottom and right.
  EXPECT_EQ(bar.PixelAt(0, 0), SysPixel(COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(bar.PixelAt(1, 1), SysPixel(COLOR_BTNFACE));
  // The ring's four corners and the middle of its top edge.
  for (const POINT p : {POINT{2, 2}, POINT{w - 2, 2}, POINT{w - 2, h - 2}, POINT{2, h - 2}, POINT{w / 2, 2}})
    EXPECT_EQ(bar.PixelAt(p.x, p.y), 0xFFFF00u) << p.x << "," << p.y;
  EXPECT_EQ(bar.PixelAt(w - 1, h - 1), SysPixel(COLOR_BTNSHADOW));
  EXPECT_EQ(bar.PixelAt(w / 2, h - 1), SysPixel(COLOR_BTNSHADOW));
  EXPECT_EQ(bar.PixelAt(w - 1, h / 2), SysPixel(COLOR_BTNSHADOW));

  const int left = 4;
  const int right = w - 4;
  const int textLeft = right - 40;  // "100%" in 12-pixel Arial is narrower
  const uint32_t text = SysPixel(COLOR_BTNTEXT);
  const uint32_t face = SysPixel(COLOR_BTNFACE);
  const uint32_t highlight = SysPixel(COLOR_BTNHIGHLIGHT);
  // At the start: nothing done, "0%" drawn at the right.
  EXPECT_EQ(bar.Position(), 0);
  // The interior spans rows 4 to h - 5, that is h - 8 rows (15 for h = 23); at position 0 every
  // pixel of it left of the text area must be face.
  EXPECT_EQ(CountPixels(bar, left, 4, textLeft, h - 4, face), (textLeft - left) * (h - 8));
  EXPECT_GT(CountPixels(bar, textLeft, 4, right, h - 4, text), 5) << "0% is drawn";

  bar.ShowPosition(500);
  // 500 per mille fills half the interior: with w = 960, left 4 and right 956, the edge is 4 + 952
  // / 2 = 480.
  const int edge = left + (right - left) / 2;
  EXPECT_EQ(CountPixels(bar, left, 4, edge, h - 4, text), (edge - left) * (h - 8));
  // The edge column itself is in neither count.
  EXPECT_EQ(CountPixels(bar, edge + 1, 4, textLeft, h - 4, face), (textLeft - edge - 1) * (h - 8));

  // 994 and 995 share the bar's edge but not the text: the text is redrawn.
  bar.ShowPosition(994);
  std::vector<uint32_t> at994;
  for (int y = 4; y < h - 4; ++y)
    for (int x = textLeft; x < right; ++x) at994.push_back(bar.PixelAt(x, y));
  bar.ShowPosition(995);
  std::vector<uint32_t> at995;
  for (int y = 4; y < h - 4; ++y)
    for (int x = textLeft; x < right; ++x) at995.push_back(bar.PixelAt(x, y));
  // ProgressPercent rounds 994 to 99 and 995 to 100, so the text area must change between the two.
  EXPECT_NE(at994, at995) << "99% becomes 100%";
  EXPECT_EQ(bar.Position(), 995);

  // All done: the text stands in the highlight colour on the filled bar.
  bar.ShowPosition(5000);
  EXPECT_EQ(bar.Position(), 1000);
  EXPECT_GT(CountPixels(bar, textLeft, 4, right, h - 4, highlight), 5);
  EXPECT_EQ(CountPixels(bar, left, 4, textLeft, h - 4, text), (textLeft - left) * (h - 8));
  bar.ShowPosition(-7);
  EXPECT_EQ(bar.Position(), 0);
}

TEST(ProgressBar, WhatTheScreenShows) {
  TProgressBar bar;
  bar.ShowPosition(420);
  RECT r;
  GetWindowRect(bar.Window(), &r);
  HDC screen = GetDC(nullptr);
  // Filled part, open part, and the frame's yellow ring, as the screen holds them.
  const COLORREF filled = GetPixel(screen, r.left + 10, r.top + 11);
  const COLORREF open = GetPixel(screen, r.left + (r.right - r.left) * 3 / 4, r.top + 11);
  const COLORREF ring = GetPixel(screen, r.left + 2, r.top + 2);
  ReleaseDC(nullptr, screen);
  // The directory named by ZIVO_ARTIFACTS may already exist; the result of CreateDirectoryA is not
  // checked.
  CreateDirectoryA(ZIVO_ARTIFACTS, nullptr);
  // The saved image keeps a 20-pixel margin of screen around the window.
  SaveScreenRect(RECT{r.left - 20, r.top - 20, r.right + 20, r.bottom + 20},
                 std::string(ZIVO_ARTIFACTS) + "\\crashreport_progress_strip.bmp");
  // GetPixel returns COLORREFs, so these compare with GetSysColor directly, without Pixel.
  EXPECT_EQ(filled, GetSysColor(COLOR_BTNTEXT));
  EXPECT_EQ(open, GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(ring, RGB(255, 255, 0));
}

TEST(ProgressBar, NoHandleOutlivesItsBar) {
  // A thousand cycles make a per-bar leak of a window, DC, bitmap or font show up as a failed
  // handle check.
  for (int i = 0; i < 1000; ++i) {
    HWND wnd;
    HDC memory;
    HBITMAP bitmap;
    HFONT font;
    {
      TProgressBar bar;
      bar.ShowPosition(i);
      wnd = bar.Window();
      memory = bar.MemoryDC();
      bitmap = bar.Bitmap();
      font = bar.Font();
      // These are checked while the bar lives, so a zero type after the scope means the object was
      // freed, not that it never existed.
      ASSERT_NE(GetObjectType(bitmap), 0u);
      ASSERT_NE(GetObjectType(font), 0u);
    }
    // GetObjectType returns 0 for a handle that no longer names a GDI object.
    ASSERT_FALSE(IsWindow(wnd)) << i;
    ASSERT_EQ(GetObjectType(memory), 0u) << i;
    ASSERT_EQ(GetObjectType(bitmap), 0u) << i;
    ASSERT_EQ(GetObjectType(font), 0u) << i;
  }
}

TEST(ProgressBar, TrackerOnTheSystemClockShowsTheStrip) {
  auto progress = NewTraceProgress();
  AddProgressPhase(progress.get(), 10);
  AddProgressPhase(progress.get(), 10);
  SetPhaseProgress(progress.get(), 100);
  // Before the delay has passed no bar exists.
  EXPECT_EQ(progress->ProgressBar, nullptr);
  Sleep(800);
  // 800 ms is past the 750 ms delay, and 200 per mille of the first of two equal phases is 10 %
  // overall, under half, so the bar is made here.
  SetPhaseProgress(progress.get(), 200);
  auto* bar = dynamic_cast<TProgressBar*>(progress->ProgressBar.get());
  ASSERT_NE(bar, nullptr);
  HWND wnd = bar->Window();
  EXPECT_TRUE(IsWindowVisible(wnd));
  EndProgressPhase(progress.get());
  EndProgressPhase(progress.get());
  // With both phases ended the bar stands at 1000.
  EXPECT_EQ(bar->Position(), 1000);
  FreeTraceProgress(progress);
  // Freeing the tracker destroys the bar and its window with it.
  EXPECT_FALSE(IsWindow(wnd));
}
