// SDP offers as the remote desktop reads them: the sections and codecs that decide the tracks,
// the audio section count (which must agree with the sections read), and candidates added to
// the text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/sdp.h"
#include "session_internal.h"

using namespace webrtc_remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  const auto sections = rtc::read_offer(sdp);
  int audio = 0;
  if (sections) {
    for (const auto& section : *sections) {
      audio += section.media == "audio";
      rtc::find_offered(section, "opus", 48000);
    }
  }
  if (count_audio_sections(sdp) != audio) std::abort();

  // Candidates added to any text the parser takes (a real answer is webrtcbin's own text).
  const std::vector<std::pair<unsigned, std::string>> candidates = {
      {0, "candidate:1 1 UDP 2122260223 192.168.1.2 50000 typ host"},
      {1, "candidate:2 1 UDP 2122260223 192.168.1.2 50001 typ host"},
  };
  if (sections) rtc::with_candidates(sdp, candidates, true);
  return 0;
}
