/*
 * Writes the typed request bodies as JSON and reads the answer to a session start. nlohmann finds
 * these functions through the namespace of their types, so they must stay in it. Each writer
 * replaces what `j` held and flattens the room into topic and token. Optional texts are left out
 * when empty, not sent as empty texts.
 */
#include "push_client/protocol.h"

namespace push_client::protocol {

void to_json(common::Json& j, const AlertPost& m) {
  j = common::Json{{kTopic, m.room.topic},    {kToken, m.room.token},         {"machine", m.machine},
                   {"alert_key", m.alert_key}, {"message", m.message},         {"countdown", m.countdown},
                   {"priority", m.priority},   {"offline", m.offline}};
  if (!m.machine_id.empty()) j[kMachineId] = m.machine_id;
}

void to_json(common::Json& j, const RdStart& m) {
  j = common::Json{{kTopic, m.room.topic}, {"machine", m.machine}, {kToken, m.room.token}, {"kind", m.kind}};
  if (!m.machine_id.empty()) j[kMachineId] = m.machine_id;
  if (!m.requester.empty()) j["requester"] = m.requester;
}

void to_json(common::Json& j, const RdStop& m) {
  j = common::Json{{"sid", m.sid}, {kTopic, m.room.topic}, {kToken, m.room.token}};
}

void to_json(common::Json& j, const IceCandidate& m) {
  j = common::Json{{"candidate", m.candidate}, {"sdpMLineIndex", m.sdpMLineIndex}};
}

void to_json(common::Json& j, const RdCandidates& m) {
  // Starts as an array because a default Json is null: a post that only reports `done` then
  // carries an empty list. The per-post limit is not applied here, so callers must split longer
  // lists.
  common::Json list = common::Json::array();
  for (const auto& c : m.candidates) list.push_back(c);
  j = common::Json{{kTopic, m.room.topic}, {kToken, m.room.token}, {"sid", m.sid},
                   {kOfferId, m.offer_id}, {"candidates", std::move(list)}, {"done", m.done}};
}

void from_json(const common::Json& j, RdStartAnswer& m) {
  m.ok = common::truth(common::member(j, kOk));
  // An empty value is sorted out first, so that it gives an empty session id and not a text
  // written for it.
  m.sid = common::is_empty(common::member(j, "sid")) ? std::string() : common::text_of(common::member(j, "sid"));
  m.view_token = common::text_or(common::member(j, "view_token"), "");
  m.error = common::text_or(common::member(j, kError), "");
}

}  // namespace push_client::protocol
