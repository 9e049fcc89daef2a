#pragma once
// The peer connection of the WebRTC stack, on GStreamer's webrtcbin, shaped like the W3C
// RTCPeerConnection for the answering side: the remote peer makes the offer (with its data
// channel), this side adds its tracks, applies the offer, answers and sends.
//
// Negotiation: tracks are matched to the offer's sections when the offer is applied: the video
// track to the first video section, the audio tracks in the order added to the audio sections
// in their order (the first audio section gets the first audio track). A section without a
// track is answered inactive. The video codec is the first entry of the stack's codec list
// (rtc/rtp_sender.h) that the offer carries, sent with the offer's payload type; an offer with
// no codec of the list leaves the video section inactive.
//
// Threads: every member function runs on the session loop given at creation (the executor of
// `create`), except the state getters, which any thread may call. Handlers of "datachannel"
// and "connectionstatechange" run on that loop. webrtcbin's results and signals arrive on its
// own threads and are handed to the loop; no promise is ever waited on inside another's
// callback.
// Ownership: the peer connection is the one owner of its pipeline and sets it to NULL when
// closed or destroyed. Objects that GStreamer threads call back hold only weak references.
// Failure: the awaitable operations throw std::runtime_error with the stack's text (offer
// refused, no answer); `close` never throws and does nothing on a closed connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rtc/data_channel.h"
#include "webrtc_remote/media_track.h"

typedef struct _GstElement GstElement;

namespace webrtc_remote::rtc {

struct RTCIceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

struct RTCConfiguration {
  std::vector<RTCIceServer> iceServers;
};

struct RTCSessionDescription {
  std::string sdp;
  std::string type;  // "offer" or "answer"
};

// The STUN server URI and the TURN server URIs webrtcbin takes for a configuration:
// "stun://host:port" (the first STUN URL only; webrtcbin uses one) and
// "turn(s)://user:credential@host:port?transport=..." with user and credential
// percent-encoded. URLs of other schemes are skipped.
struct GstIceServers {
  std::string stun_server;
  std::vector<std::string> turn_servers;
};
GstIceServers to_gst_ice_servers(const RTCConfiguration& configuration);

class MediaSender;

// What the transport has heard back from the peer about the video stream this side sends.
struct TransportFeedback {
  // The peer's last receiver report about the video stream (RTCP RR).
  bool has_report = false;
  std::uint64_t packets_lost = 0;      // cumulative, as the peer counts them
  std::uint32_t highest_sequence = 0;  // extended highest sequence number the peer received
  std::optional<double> round_trip_s;  // from the report's LSR/DLSR
  // What this side has sent of the video stream, and how many of its packets the peer asked
  // for again, each once (retransmission requests; only video is resent).
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t nacked = 0;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // Makes the pipeline with its webrtcbin and starts it. Throws when GStreamer lacks an
  // element. Call on `loop`.
  static std::shared_ptr<PeerConnection> create(asio::any_io_executor loop, RTCConfiguration configuration = {});
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Adds a track to send; call before `setRemoteDescription`.
  void addTrack(std::shared_ptr<MediaStreamTrack> track);

  asio::awaitable<void> setRemoteDescription(RTCSessionDescription offer);
  asio::awaitable<RTCSessionDescription> createAnswer();
  // Applies the answer; then, unless `warm_up_senders` is false, starts the senders' warm-up
  // (`warmUpSenders`).
  asio::awaitable<void> setLocalDescription(RTCSessionDescription answer, bool warm_up_senders = true);
  // Gets the senders ready ahead of the connection: the video sender's first capture runs on the
  // loop inside this call, its encode on a thread of its own. Once per sender; call after
  // `setLocalDescription`.
  void warmUpSenders();

  // The local description with every candidate gathered so far; no value before
  // `setLocalDescription`.
  std::optional<RTCSessionDescription> localDescription() const;
  // "new", "gathering" or "complete".
  std::string iceGatheringState() const;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::string connectionState() const;

  // Stops the senders, closes the data channels, sets the pipeline to NULL and releases it;
  // the state becomes "closed" (announced through "connectionstatechange"). Does nothing on a
  // closed connection.
  asio::awaitable<void> close();

  void on_datachannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void on_connectionstatechange(std::function<void()> handler);
  // "icecandidate": each local candidate found from now on, with the index of its m-line and the
  // candidate attribute's value ("candidate:..."), on the loop; an empty text once gathering is
  // complete (end of candidates), told a moment after webrtcbin says so, after every candidate. Candidates found before the call are in `localDescription`;
  // when gathering has already ended, the end is announced on the loop soon after the call.
  void on_icecandidate(std::function<void(unsigned mline, const std::string& candidate)> handler);

  // RTCP packets from the remote peer's reporting sources that the transport has taken in so far
  // (receiver and sender reports); any thread. A count that stops growing while media is sent
  // means the peer no longer hears this side.
  std::uint64_t rtcpReceived() const;

  // The transport's feedback about the video stream (RTP session statistics); no value before
  // the video sender is attached or after close. Session loop.
  std::optional<TransportFeedback> transportFeedback() const;

  // The video encoder's target, bit/s (the rate governor's figure); it also bounds the
  // retransmissions the viewer may ask for (a share of it). Session loop.
  void setVideoBitrate(std::int64_t bitrate_bps);
  // The share of ULPFEC packets protecting the video stream, in percent (0: none). Session loop.
  void setFecPercentage(int percentage);
  // Makes the video's next frame a key frame; the viewer's requests for packets sent before it
  // are no longer answered. Session loop.
  void requestVideoKeyFrame();
  // Drops the video packets still held by the pacer; the viewer's requests for them or any
  // packet before them are no longer answered (a key frame is to follow). Session loop.
  void dropHeldVideo();

  // The payload type of the video section's codec and its MIME type, once negotiated.
  std::optional<std::pair<int, std::string>> video_codec() const;
  // Media pipelines of this process not yet finalized (for leak checks).
  static int live_pipelines() noexcept;

  // The senders made for the offer, in m-line order (for tests and diagnostics).
  std::vector<std::shared_ptr<MediaSender>> senders() const;

 private:
  struct Signals;
  PeerConnection(asio::any_io_executor loop, RTCConfiguration configuration);
  void build();
  void close_now() noexcept;
  // The viewer's requests for packets `sender` has made so far are no longer answered.
  void forget_before_now(MediaSender& sender);
  void on_state_notified();
  void on_candidate(unsigned mline, std::string candidate);
  void on_gathering_notified();
  void on_channel(GstWebRTCDataChannel* channel);
  void start_senders();

  asio::any_io_executor loop_;
  RTCConfiguration configuration_;
  GstElement* pipeline_ = nullptr;  // owned; NULL state and unref in close_now
  GstElement* webrtcbin_ = nullptr;  // in the pipeline; one more reference held until destruction
  GstElement* rtpbin_ = nullptr;     // webrtcbin's RTP bin, referenced while its handler is connected
  unsigned long rtcp_handler_ = 0;
  std::vector<unsigned long> handler_ids_;
  std::shared_ptr<Signals> signals_;

  std::vector<std::shared_ptr<MediaStreamTrack>> tracks_;
  std::vector<std::shared_ptr<MediaSender>> senders_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  std::optional<std::pair<int, std::string>> video_codec_;
  bool senders_started_ = false;

  std::function<void(std::shared_ptr<DataChannel>)> datachannel_handler_;
  std::function<void()> state_handler_;
  std::function<void(unsigned, const std::string&)> candidate_handler_;
  bool gathering_ended_ = false;  // the end of candidates was told (loop only)
  bool end_scheduled_ = false;    // gathering is complete; the end is told shortly (loop only)

  mutable std::mutex mutex_;  // guards the fields below, read from any thread
  std::atomic<bool> closed_{false};
  std::string connection_state_ = "new";
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::optional<RTCSessionDescription> local_description_;
};

// Pays the stack's once-per-process costs ahead of the first connection: GStreamer's start,
// the loading of every plugin a connection uses, and the DTLS certificate that every connection
// of this process shares (made on first use). Blocking; thread-safe; throws when GStreamer
// cannot start.
void warm_up_stack();

}  // namespace webrtc_remote::rtc
