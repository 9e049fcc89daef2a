// Screen capture on Windows: the GDI grabber on a window of known content, a grab outside the
// desktop, and the screen source falling back from Desktop Duplication (which wine does not
// implement) to GDI.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/logging.h"
#include "log_capture.h"
#include "webrtc_remote/screen_source.h"

namespace webrtc_remote {
namespace {

// The module's logger keeps its lines for the tests; registered before anything logs to it.
std::shared_ptr<CaptureSink> remote_log() {
  static const std::shared_ptr<CaptureSink> sink = capture_logger(common::kRemoteLogger);
  return sink;
}
const auto registered = remote_log();

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kGreen = RGB(0, 255, 0);

LRESULT CALLBACK paint_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT whole{0, 0, 200, 120};
    HBRUSH red = CreateSolidBrush(kRed);
    FillRect(dc, &whole, red);
    DeleteObject(red);
    RECT inner{50, 40, 90, 70};  // 40 x 30
    HBRUSH green = CreateSolidBrush(kGreen);
    FillRect(dc, &inner, green);
    DeleteObject(green);
    EndPaint(window, &ps);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A topmost borderless 200 x 120 window at (100, 100): red with a 40 x 30 green block.
class DrawnWindow {
 public:
  DrawnWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paint_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"capture_test_window";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"capture", WS_POPUP, 100, 100, 200,
                              120, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window_) throw std::runtime_error("CreateWindowExW failed");
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    UpdateWindow(window_);
    pump();
  }
  ~DrawnWindow() { DestroyWindow(window_); }

  // Lets the window paint (the system may paint it late).
  static void pump() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  HWND window_ = nullptr;
};

struct Counts {
  int red = 0, green = 0, other = 0;
};

Counts count(const BgraImage& image) {
  Counts c;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixel(x, y);
      if (p[0] == 0 && p[1] == 0 && p[2] == 255) {
        ++c.red;
      } else if (p[0] == 0 && p[1] == 255 && p[2] == 0) {
        ++c.green;
      } else {
        ++c.other;
      }
    }
  }
  return c;
}

TEST(GdiGrabber, GrabsDrawnWindowExactly) {
  DrawnWindow window;
  auto grabber = open_screen_grabber();
  EXPECT_EQ(grabber->name(), "GDI");
  const auto entries = grabber->monitors();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], (MonitorRect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                     GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
  // The window alone: every pixel red or green, in the drawn counts.
  const BgraImage inside = grabber->grab({100, 100, 200, 120});
  ASSERT_EQ(inside.width, 200);
  ASSERT_EQ(inside.height, 120);
  const Counts c = count(inside);
  EXPECT_EQ(c.green, 40 * 30);
  EXPECT_EQ(c.red, 200 * 120 - 40 * 30);
  EXPECT_EQ(c.other, 0);
  const std::uint8_t* p = inside.pixel(60, 50);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0, 255, 0}));
  // With a margin of 10 pixels of desktop around it: the window's pixels and the margin's.
  const Counts framed = count(grabber->grab({90, 90, 220, 140}));
  EXPECT_EQ(framed.green, 40 * 30);
  EXPECT_EQ(framed.red, 200 * 120 - 40 * 30);
  EXPECT_EQ(framed.other, 220 * 140 - 200 * 120);
}

TEST(GdiGrabber, RectangleOffTheDesktopFailsAndGrabberGoesOn) {
  DrawnWindow window;
  auto grabber = open_screen_grabber();
  const MonitorRect desktop = grabber->monitors().front();
  const int right = desktop.left + desktop.width, bottom = desktop.top + desktop.height;
  const std::vector<MonitorRect> outside = {
      {right - 100, 0, 200, 10},          // over the right edge
      {0, bottom - 5, 10, 10},            // over the bottom edge
      {desktop.left - 1, 0, 10, 10},      // left of the desktop
      {right + 10, bottom + 10, 10, 10},  // wholly off
  };
  for (const auto& rect : outside) {
    EXPECT_THROW(grabber->grab(rect), CaptureError) << rect.left << "," << rect.top;
  }
  EXPECT_THROW(grabber->grab({0, 0, 0, 10}), CaptureError);
  EXPECT_EQ(count(grabber->grab({100, 100, 200, 120})).green, 40 * 30);
  grabber->close();
  EXPECT_THROW(grabber->grab({0, 0, 4, 4}), CaptureError);
}

TEST(ScreenSourceOnWindows, DuplicationUnavailableFallsBackToGdi) {
  DrawnWindow window;
  // wine implements no Desktop Duplication (DuplicateOutput gives E_NOTIMPL).
  EXPECT_THROW(create_duplication_capturer(0), CaptureError);
  ScreenSource source;
  const MonitorRect rect = source.select_monitor(0);
  EXPECT_FALSE(source.duplicating());
  EXPECT_EQ(source.name(), "GDI");
  EXPECT_FALSE(source.watches_changes());
  EXPECT_TRUE(source.take_change());  // GDI cannot tell: every capture counts
  // d3d11.dll is there (as on every Windows since 8): duplication was tried, and its failure
  // logged before the fallback.
  ASSERT_TRUE(duplication_capturer_available());
  const std::string log = remote_log()->text();
  EXPECT_NE(log.find("DXGI 抓屏初始化失败，回退 GDI: "), std::string::npos) << log;
  Counts c;
  source.capture([&](const BgraImage& image) {
    EXPECT_EQ(image.width, rect.width);
    EXPECT_EQ(image.height, rect.height);
    BgraImage window_part = image;
    window_part.data = image.pixel(100 - rect.left, 100 - rect.top);
    window_part.width = 200;
    window_part.height = 120;
    c = count(window_part);
  });
  EXPECT_EQ(c.green, 40 * 30);
  EXPECT_EQ(c.red, 200 * 120 - 40 * 30);
  source.close();
}

}  // namespace
}  // namespace webrtc_remote
