#pragma once
// Session descriptions through GStreamer's SDP library, the one webrtcbin itself reads and writes
// them with: what track assignment needs of an offer (so that both see the same sections), and
// the candidates added to an answer for a peer that does not trickle.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/sdp/sdp.h>

#include "rtc/rtp_sender.h"

namespace webrtc_remote::rtc {

// One m-section: its media ("video", "audio", "application", ...) and the codecs of its
// formats, in the order of the m-line (a format without an rtpmap has an empty name).
struct OfferSection {
  std::string media;
  std::vector<OfferedCodec> codecs;
  // RTP header extensions offered ("a=extmap:ID[/direction] URI"), by id.
  std::map<int, std::string> extensions;
};

// The transport-wide sequence number extension, which carries the congestion feedback.
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The id `section` offers for the extension `uri`, or no value.
std::optional<int> offered_extension(const OfferSection& section, std::string_view uri);

std::vector<OfferSection> offer_sections(const GstSDPMessage& message);

// The sections of the offer in `sdp`; no value when the parser refuses the text.
std::optional<std::vector<OfferSection>> read_offer(const std::string& sdp);

// The codec of `section` with this encoding name (any case) and clock rate, or null.
const OfferedCodec* find_offered(const OfferSection& section, std::string_view name, int clock_rate);

// `sdp` with the "a=candidate" lines of `candidates` (m-line index, "candidate:...") added to
// each m-section that has none, and "a=end-of-candidates" after them when gathering is
// `complete`.
std::string with_candidates(const std::string& sdp, const std::vector<std::pair<unsigned, std::string>>& candidates,
                            bool complete);

}  // namespace webrtc_remote::rtc
