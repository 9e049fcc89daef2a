// The SDP offer's audio sections, as the session counts them to decide which audio tracks to
// make, against a plain line-by-line count of the same text; and the offer through GStreamer's
// SDP parser, which the peer connection hands it to, and back to text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gst/sdp/sdp.h>

#include "session.h"

namespace {

int plain_count(const std::string& sdp) {
  int count = 0;
  std::string line;
  auto end_line = [&] {
    if (line.rfind("m=audio ", 0) == 0) ++count;
    line.clear();
  };
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    if (sdp[i] == '\r' || sdp[i] == '\n') {
      end_line();
      if (sdp[i] == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
    } else {
      line += sdp[i];
    }
  }
  end_line();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  if (webrtc_remote::count_audio_sections(sdp) != plain_count(sdp)) std::abort();
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) == GST_SDP_OK && message) {
    g_free(gst_sdp_message_as_text(message));
  }
  if (message) gst_sdp_message_free(message);
  return 0;
}
