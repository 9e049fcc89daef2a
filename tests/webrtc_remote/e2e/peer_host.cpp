// Test host for the browser end-to-end test: answers one offer with the stack's
// PeerConnection, a synthetic video track (moving colour bars) and two synthetic audio tracks
// (tones), and echoes data-channel messages.
//
// Protocol, one JSON object per line:
//   stdin:  {"type": "offer", "sdp": "..."}, later {"type": "close"}; any number of sessions
//           one after the other; {"type": "stats"}; {"type": "exit"}
//   stdout: {"type": "answer", "sdp": "...", "video_codec": "video/H264", "payload_type": 102}
//           {"event": "state", "state": "connected"}
//           {"event": "datachannel", "label": "..."}
//           {"event": "message", "text": "..."} or {"event": "message", "bytes": N}
//           {"event": "closed"}
//           {"event": "stats", "threads": N, "thread_names": [...], "fds": N, "fd_targets": [...],
//            "pipelines": N}
//           (idle workers of GLib's thread pools are let go before counting)
// The host sends "pong:<text>" for every text message, and 4 bytes (1, 2, 3, 4) for every
// binary message. Exit status 0 after "exit", 1 on a failure.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/tls_library.h"
#include "encoder.h"
#include "webrtc_remote/glib_main_context.h"
#include "rtc/peer_connection.h"
#include "rtc/session_loop.h"
#include "webrtc_remote/session.h"

namespace rtc = webrtc_remote::rtc;
using common::Json;

namespace {

std::mutex out_mutex;

void emit(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << common::dump_compact(line) << std::endl;
}

// What each open descriptor refers to ("socket:[...]", "anon_inode:[eventfd]", a path).
Json descriptor_targets() {
  Json targets = Json::array();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return targets;
}

// The names of the process's threads, so a thread left behind can be told apart.
Json thread_names() {
  Json names = Json::array();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

class BarsTrack : public rtc::VideoStreamTrack {
 public:
  BarsTrack(int width, int height) : width_(width), height_(height) {}
  asio::awaitable<rtc::VideoFrame> recv() override {
    auto stamp = co_await next_timestamp();
    rtc::VideoFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.pts = stamp.pts;
    frame.time_base = stamp.time_base;
    frame.data.resize(static_cast<std::size_t>(width_) * height_ * 3);
    const int shift = static_cast<int>(count_++ * 4 % width_);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const int bar = ((x + shift) / 80) % 6;
        std::uint8_t* p = &frame.data[(static_cast<std::size_t>(y) * width_ + x) * 3];
        p[0] = (bar & 1) ? 230 : 20;
        p[1] = (bar & 2) ? 230 : 20;
        p[2] = (bar & 4) ? 230 : static_cast<std::uint8_t>(y * 255 / height_);
      }
    }
    co_return frame;
  }

 private:
  int width_;
  int height_;
  std::int64_t count_ = 0;
};

class ToneTrack : public rtc::AudioStreamTrack {
 public:
  explicit ToneTrack(double hz) : hz_(hz) {}
  asio::awaitable<rtc::AudioFrame> recv() override {
    if (!live()) throw rtc::MediaStreamError();
    auto now = std::chrono::steady_clock::now();
    if (!start_) {
      start_ = now;
    } else {
      timestamp_ += rtc::AUDIO_SAMPLES;
    }
    auto due = *start_ + std::chrono::microseconds(timestamp_ * 1'000'000 / rtc::AUDIO_SAMPLE_RATE);
    if (due > now) {
      asio::steady_timer timer(co_await asio::this_coro::executor, due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    rtc::AudioFrame frame;
    frame.pts = timestamp_;
    frame.data.resize(rtc::AUDIO_SAMPLES * 2);
    for (int i = 0; i < rtc::AUDIO_SAMPLES; ++i) {
      const double t = static_cast<double>(timestamp_ + i) / rtc::AUDIO_SAMPLE_RATE;
      const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz_ * t));
      frame.data[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
      frame.data[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    co_return frame;
  }

 private:
  double hz_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::int64_t timestamp_ = 0;
};

}  // namespace

// --session: the same protocol served by a WebRTCSession on the screen of $DISPLAY at level
// "smooth": the answer line comes from its answer callback, input events are printed as
// {"event": "input", "value": ...}, {"type": "status"} prints its state, and "close" reports
// how long `close` took: {"event": "closed", "close_ms": N, "diag": "..."}.
int session_main() {
  std::unique_ptr<webrtc_remote::WebRTCSession> session;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = common::try_parse_json(line);
    if (!message || !message->is_object()) continue;
    const std::string type = common::text_of(common::member(*message, "type"));
    if (type == "offer") {
      session = std::make_unique<webrtc_remote::WebRTCSession>(
          [](const Json& answer) {
            emit(Json{{"type", "answer"}, {"sdp", answer.value("sdp", "")}});
            return Json(true);
          },
          [](const Json& event) { emit(Json{{"event", "input"}, {"value", event}}); }, std::nullopt, std::nullopt,
          Json::array({"stun:127.0.0.1:3478"}), "smooth");
      session->start(Json{{"sdp", common::member(*message, "sdp")}});
    } else if (type == "status" && session) {
      emit(Json{{"event", "status"},
                {"connected", session->connected()},
                {"diag", session->diag()},
                {"has_audio", session->has_audio()},
                {"has_mic_audio", session->has_mic_audio()},
                {"should_stop", session->should_stop()}});
    } else if (type == "close" && session) {
      const auto begin = std::chrono::steady_clock::now();
      session->close();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      emit(Json{{"event", "closed"}, {"close_ms", ms.count()}, {"diag", session->diag()}});
      session.reset();
    } else if (type == "exit") {
      return 0;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  common::init_tls_library();
  // No toolkit loop runs GLib's default main context here (see glib_main_context.h).
  rtc::GlibMainContextThread glib_context;
  if (argc > 1 && std::string(argv[1]) == "--session") return session_main();
  webrtc_remote::_install_h264_preference();
  rtc::SessionLoop loop("peer_host");
  // The loop's timer descriptors are made on first use; made now, so descriptor counts taken
  // before and after sessions compare the sessions' own.
  asio::steady_timer timers_made(loop.get_executor());
  // The log's flushing thread starts with the first logger; started now, so thread counts
  // taken before and after sessions compare the sessions' own (a first warning logged within
  // the sessions would add it).
  common::logger(common::kRemoteLogger);
  std::shared_ptr<rtc::PeerConnection> pc;
  std::promise<int> finished_promise;
  auto result = finished_promise.get_future();
  std::atomic<bool> done{false};
  auto finished = [&](int status) {
    if (!done.exchange(true)) finished_promise.set_value(status);
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = common::try_parse_json(line);
    if (!message || !message->is_object()) continue;
    const std::string type = common::text_of(common::member(*message, "type"));
    if (type == "offer") {
      const std::string sdp = common::text_of(common::member(*message, "sdp"));
      // The offer is a parameter, so it lives in the coroutine frame (captures would not).
      loop.spawn([&](std::string sdp) -> asio::awaitable<void> {
        try {
          pc = rtc::PeerConnection::create(loop.get_executor(), {});
          pc->addTrack(std::make_shared<BarsTrack>(640, 480));
          pc->addTrack(std::make_shared<ToneTrack>(440));
          pc->addTrack(std::make_shared<ToneTrack>(660));
          pc->on_connectionstatechange([weak = std::weak_ptr(pc)] {
            if (auto self = weak.lock()) emit(Json{{"event", "state"}, {"state", self->connectionState()}});
          });
          pc->on_datachannel([](std::shared_ptr<rtc::DataChannel> channel) {
            emit(Json{{"event", "datachannel"}, {"label", channel->label()}, {"state", channel->readyState()}});
            std::weak_ptr<rtc::DataChannel> weak = channel;
            channel->on_message([weak](const rtc::DataChannelMessage& message) {
              auto self = weak.lock();
              if (!self) return;
              if (auto* text = std::get_if<std::string>(&message)) {
                emit(Json{{"event", "message"}, {"text", *text}});
                self->send("pong:" + *text);
              } else {
                emit(Json{{"event", "message"}, {"bytes", std::get<std::vector<std::uint8_t>>(message).size()}});
                const std::uint8_t reply[] = {1, 2, 3, 4};
                self->send(std::span<const std::uint8_t>(reply));
              }
            });
            channel->on_close([] { emit(Json{{"event", "channel-closed"}}); });
          });
          rtc::RTCSessionDescription offer{sdp, "offer"};
          co_await pc->setRemoteDescription(offer);
          auto answer = co_await pc->createAnswer();
          co_await pc->setLocalDescription(answer);
          auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
          while (pc->iceGatheringState() != "complete" && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
          }
          auto local = pc->localDescription();
          Json out{{"type", "answer"}, {"sdp", local ? local->sdp : ""}};
          if (auto codec = pc->video_codec()) {
            out["video_codec"] = codec->second;
            out["payload_type"] = codec->first;
          }
          emit(out);
        } catch (const std::exception& e) {
          emit(Json{{"event", "error"}, {"text", e.what()}});
          finished(1);
        }
      }(sdp));
    } else if (type == "close") {
      loop.spawn([&]() -> asio::awaitable<void> {
        if (pc) co_await pc->close();
        pc.reset();
        emit(Json{{"event", "closed"}});
      }());
    } else if (type == "stats") {
      loop.call_soon([] {
        g_thread_pool_stop_unused_threads();
        // The counts are those of the lists, read once, so the two always agree.
        Json names = thread_names();
        Json targets = descriptor_targets();
        emit(Json{{"event", "stats"},
                  {"threads", names.size()},
                  {"thread_names", std::move(names)},
                  {"fds", targets.size()},
                  {"fd_targets", std::move(targets)},
                  {"pipelines", rtc::PeerConnection::live_pipelines()}});
      });
    } else if (type == "exit") {
      loop.call_soon([&] { finished(0); });
      break;
    }
  }
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 1;
  int status = result.get();
  loop.stop();
  return status;
}
