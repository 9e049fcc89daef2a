// latency_flasher: a window on the X display of $DISPLAY whose colour the caller changes, for
// the glass-to-glass latency benchmark (bench/session_bench.mjs).
//
//   latency_flasher [--geometry WxH+X+Y] [--animate WxH] [--busy WxH+X+Y]
//
// Reads lines from standard input: "RRGGBB" fills the window with that colour, waits until
// the X server has drawn it (XSync) and answers "drawn <wall-clock ms>" with the time after
// the sync; "quit" ends. Prints "ready" once the window is mapped. With --animate, a second,
// larger window below it shows moving bars at 30 frames per second, so that the encoder has
// real work (the same benchmark's frame rate figures). With --busy, a window of 16-pixel blocks
// in random colours that all change 30 times a second: content that no encoder can squeeze into
// a few Mbit/s (the emulated link's rate-cap test and benchmark).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using DisplayHandle = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Window make_window(Display* d, int x, int y, int w, int h) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager: placed exactly, never decorated
  attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XSelectInput(d, win, ExposureMask | StructureNotifyMask);
  XMapRaised(d, win);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify && e.xmap.window == win) break;
  }
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  int w = 160, h = 160, x = 0, y = 0;
  int aw = 0, ah = 0;
  int bw = 0, bh = 0, bx0 = 0, by0 = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--geometry")) {
      if (std::sscanf(argv[i + 1], "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return 2;
    } else if (!std::strcmp(argv[i], "--animate")) {
      if (std::sscanf(argv[i + 1], "%dx%d", &aw, &ah) != 2) return 2;
    } else if (!std::strcmp(argv[i], "--busy")) {
      if (std::sscanf(argv[i + 1], "%dx%d+%d+%d", &bw, &bh, &bx0, &by0) != 4) return 2;
    } else {
      std::cerr << "usage: latency_flasher [--geometry WxH+X+Y] [--animate WxH] [--busy WxH+X+Y]\n";
      return 2;
    }
  }
  DisplayHandle display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) {
    std::cerr << "latency_flasher: cannot open the display\n";
    return 1;
  }
  Display* d = display.get();
  Window win = make_window(d, x, y, w, h);
  Window anim = aw > 0 ? make_window(d, 0, y + h, aw, ah) : 0;
  Window busy = bw > 0 ? make_window(d, bx0, by0, bw, bh) : 0;
  std::array<std::vector<XRectangle>, 8> blocks;  // by colour
  std::uint64_t noise = 0x2545F491;
  GC gc = XCreateGC(d, win, 0, nullptr);
  std::cout << "ready" << std::endl;

  std::string pending;
  long frame = 0;
  auto next_frame = std::chrono::steady_clock::now();
  for (;;) {
    int timeout_ms = -1;
    if (anim || busy) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_frame - std::chrono::steady_clock::now()).count();
      timeout_ms = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready > 0) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "quit") return 0;
        if (line.size() != 6) continue;
        const unsigned long rgb = std::strtoul(line.c_str(), nullptr, 16);
        XSetForeground(d, gc, rgb);  // TrueColor 24-bit: the pixel value is the RGB value
        XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(d, False);
        std::printf("drawn %.3f\n", wall_ms());
        std::fflush(stdout);
      }
    }
    if ((anim || busy) && std::chrono::steady_clock::now() >= next_frame) {
      next_frame += std::chrono::milliseconds(33);
      const int bar = 64;
      for (int bx = 0; anim && bx < aw; bx += bar) {
        const int k = (bx / bar + static_cast<int>(frame)) % 8;
        XSetForeground(d, gc, (k & 1 ? 0xE0 : 0x20) << 16 | (k & 2 ? 0xE0 : 0x20) << 8 | (k & 4 ? 0xE0 : 0x20));
        XFillRectangle(d, anim, gc, bx, 0, bar, static_cast<unsigned>(ah));
      }
      if (busy) {
        const int block = 16;
        for (auto& b : blocks) b.clear();
        for (int by = 0; by < bh; by += block) {
          for (int bx = 0; bx < bw; bx += block) {
            noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
            blocks[(noise >> 33) & 7].push_back({static_cast<short>(bx), static_cast<short>(by), block, block});
          }
        }
        for (int k = 0; k < 8; ++k) {
          XSetForeground(d, gc, (k & 1 ? 0xE0 : 0x20) << 16 | (k & 2 ? 0xE0 : 0x20) << 8 | (k & 4 ? 0xE0 : 0x20));
          XFillRectangles(d, busy, gc, blocks[k].data(), static_cast<int>(blocks[k].size()));
        }
      }
      XFlush(d);
      ++frame;
    }
  }
  return 0;
}
