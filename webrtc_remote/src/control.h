#pragma once
// The data channel as the session's control protocol sees it: a channel that reports its
// state and queue and sends text or bytes. The stack's data channel is one (`wrap_channel`);
// tests use their own.
//
// Threads: every member may be called from any thread. Failure: `send` throws when the
// channel refuses the message; callers ignore that failure.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtc/data_channel.h"

namespace webrtc_remote {

// Bytes that may wait on the channel before a new message is refused.
inline constexpr std::uint64_t MAX_BUFFERED_BYTES = 262144;

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual std::string readyState() const = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void send(std::string_view text) = 0;
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
};

std::shared_ptr<ControlChannel> wrap_channel(std::shared_ptr<rtc::DataChannel> channel);

}  // namespace webrtc_remote
