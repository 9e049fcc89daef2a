#pragma once
// Parts of the session (session.cpp) that its tests reach directly. Internal.

#include <string>

#include "common/lenient.h"
#include "rtc/peer_connection.h"

namespace webrtc_remote {

// The host's ICE configuration (texts and mappings with urls/url/username/credential) in the
// stack's form; unusable entries are skipped, and with none left the defaults are used.
rtc::RTCConfiguration _build_ice_servers(const common::Json& ice_servers);

// The audio m-sections of the offer in `sdp` as the stack reads it; 0 when it cannot be read.
int count_audio_sections(const std::string& sdp);

}  // namespace webrtc_remote
