/*
 * Adapts the stack's data channel to the control protocol's channel interface by forwarding each
 * call unchanged, with no queueing or limit of its own.
 */
#include "control.h"

#include <utility>

namespace webrtc_remote {

namespace {

class StackChannel final : public ControlChannel {
 public:
  explicit StackChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  std::string readyState() const override { return channel_->readyState(); }
  std::uint64_t bufferedAmount() const override { return channel_->bufferedAmount(); }
  void send(std::string_view text) override { channel_->send(text); }
  void send(std::span<const std::uint8_t> bytes) override { channel_->send(bytes); }

 private:
  // Shared ownership keeps the stack's channel alive as long as the wrapper. The methods
  // dereference it without a check, so it must not be null.
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<ControlChannel> wrap_channel(std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<StackChannel>(std::move(channel));
}

}  // namespace webrtc_remote
