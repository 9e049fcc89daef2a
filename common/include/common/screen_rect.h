#pragma once
// A rectangle on the desktop in desktop pixels (left and top may be negative on a monitor left
// of or above the primary one): a monitor, or the part of the desktop that is grabbed. One type
// for the capture layer (webrtc_remote's `MonitorRect`) and the input layer (remote_host's
// `ScreenRect`).

namespace common {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

}  // namespace common
