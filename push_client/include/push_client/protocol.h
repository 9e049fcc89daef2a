#pragma once
// The push server's protocol: its routes, the names of the fields that several parties spell,
// and the typed request bodies that clients post (nlohmann `to_json`, fields in the order they
// are sent). The server and every client take the route and field names from here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lenient.h"

namespace push_client::protocol {

// ---- routes
// Alert feed: a detector posts, receivers long-poll.
inline constexpr const char* kAlert = "/alert";
inline constexpr const char* kAlertPoll = "/alert/poll";
// Remote-view sessions.
inline constexpr const char* kRdStart = "/rd/start";
inline constexpr const char* kRdStop = "/rd/stop";
inline constexpr const char* kRdSessions = "/rd/sessions";
// Signalling relay between a viewer page and the remote host.
inline constexpr const char* kRdInfo = "/rd/info";
inline constexpr const char* kRdViewer = "/rd/viewer";
inline constexpr const char* kRdOffer = "/rd/offer";
inline constexpr const char* kRdOffers = "/rd/offers";
inline constexpr const char* kRdAnswer = "/rd/answer";
// The host's ICE candidates found after its answer left (trickle): posted by the host, long-polled
// by the page.
inline constexpr const char* kRdCandidates = "/rd/candidates";
// The viewer page.
inline constexpr const char* kViewerPage = "/rd.html";
// Shared note.
inline constexpr const char* kNoteGet = "/note/shared/get";
inline constexpr const char* kNotePoll = "/note/shared/poll";
inline constexpr const char* kNoteSave = "/note/shared/save";
inline constexpr const char* kNoteHistory = "/note/shared/history";
inline constexpr const char* kNoteRestore = "/note/shared/restore";

// ---- field names read on both sides
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";
inline constexpr const char* kTopic = "topic";
inline constexpr const char* kToken = "token";
inline constexpr const char* kLastId = "last_id";    // alert poll answer: newest id the server holds
inline constexpr const char* kOfferId = "offer_id";  // signalling: which offer an answer belongs to
inline constexpr const char* kTrickle = "trickle";   // an offer whose page takes candidates after the answer
// An offer that continues a connection whose link went silent: the secret the host gave that
// connection's page (optional; relayed unchanged from the page's offer to the host).
inline constexpr const char* kResume = "resume";
inline constexpr std::size_t kMaxResumeChars = 64;
// The install id of one computer, beside its machine name (which several computers may share):
// sent with an alert, kept by a session started for it, given by the host polling for offers.
// Optional everywhere: left out, sessions and hosts are matched by machine name alone.
inline constexpr const char* kMachineId = "machine_id";
inline constexpr std::size_t kMaxMachineIdChars = 64;
// Shared note: note revisions are numbered by a store, and a number means something only with
// the store's identity (an opaque text). Every note answer names the store (`store`); a poll
// names the store of its `rev` (`store`), a save the store of its `base_rev` (`base_store`).
inline constexpr const char* kStore = "store";
inline constexpr const char* kBaseStore = "base_store";

// Limits of trickled candidates, checked by the server.
inline constexpr std::size_t kMaxCandidateChars = 512;
inline constexpr std::int64_t kMaxMLineIndex = 63;
inline constexpr std::size_t kMaxCandidatesPerPost = 32;
inline constexpr std::size_t kMaxCandidatesPerOffer = 256;

// The room every room-scoped request names.
struct Room {
  std::string topic;
  std::string token;
};

// POST /alert: one alert of a detector computer.
struct AlertPost {
  Room room;
  std::string machine;
  std::string alert_key;
  std::string message;
  std::int64_t countdown = 0;
  std::string priority;
  bool offline = false;
  std::string machine_id;  // sent when not empty
};
void to_json(common::Json& j, const AlertPost& m);

// POST /rd/start: a remote-view session of a detector computer.
struct RdStart {
  Room room;
  std::string machine;
  std::string kind = "detector";
  std::string machine_id{};  // the computer meant to answer; sent when not empty
  std::string requester{};  // this device's name, shown to the person asked for consent (at most 64 characters)
};
void to_json(common::Json& j, const RdStart& m);

// POST /rd/stop: ends a session.
struct RdStop {
  std::string sid;
  Room room;
};
void to_json(common::Json& j, const RdStop& m);

// One ICE candidate of the host, as the W3C RTCIceCandidateInit names its fields.
struct IceCandidate {
  std::string candidate;  // "candidate:..." (an SDP attribute value, without "a=")
  std::int64_t sdpMLineIndex = 0;
};
void to_json(common::Json& j, const IceCandidate& m);

// POST /rd/candidates: candidates the host found after its answer for `offer_id` left, in the
// order found; `done` true once no more will come (end of candidates).
struct RdCandidates {
  Room room;
  std::string sid;
  std::int64_t offer_id = 0;
  std::vector<IceCandidate> candidates;
  bool done = false;
};
void to_json(common::Json& j, const RdCandidates& m);

// The answer of /rd/start, read leniently (`from_json` never throws for odd field types).
struct RdStartAnswer {
  bool ok = false;      // truth value of `ok`
  std::string sid;      // text of `sid`
  std::string view_token;
  std::string error;
};
void from_json(const common::Json& j, RdStartAnswer& m);

}  // namespace push_client::protocol
