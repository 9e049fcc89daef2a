#pragma once
// The push server's protocol: its routes, the names of the fields that several parties spell,
// and the typed request bodies that clients post (nlohmann `to_json`, fields in the order they
// are sent). The server and every client take the route and field names from here.

#include <cstdint>
#include <string>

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
};
void to_json(common::Json& j, const AlertPost& m);

// POST /rd/start: a remote-view session of a detector computer.
struct RdStart {
  Room room;
  std::string machine;
  std::string kind = "detector";
};
void to_json(common::Json& j, const RdStart& m);

// POST /rd/stop: ends a session.
struct RdStop {
  std::string sid;
  Room room;
};
void to_json(common::Json& j, const RdStop& m);

// The answer of /rd/start, read leniently (`from_json` never throws for odd field types).
struct RdStartAnswer {
  bool ok = false;      // truth value of `ok`
  std::string sid;      // text of `sid`
  std::string view_token;
  std::string error;
};
void from_json(const common::Json& j, RdStartAnswer& m);

}  // namespace push_client::protocol
