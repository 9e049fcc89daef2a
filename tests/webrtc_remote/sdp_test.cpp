/*
 * Checks the reading of an SDP offer and the adding of ICE candidates to an SDP answer, on plain
 * text and without a connection. One offer comes from the file named by PEER_OFFER_FILE; the other
 * texts are written out in the tests, so that broken lines can be placed exactly. Each test builds
 * its own input and shares no state with the others.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace webrtc_remote::rtc;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows only in
// the caller's assertions.
std::string chrome_offer() {
  std::ifstream file(PEER_OFFER_FILE, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(SdpOffer, ABrowserOfferGivesEachSectionWithItsCodecs) {
  auto sections = read_offer(chrome_offer());
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 4u);
  EXPECT_EQ((*sections)[0].media, "video");
  EXPECT_EQ((*sections)[1].media, "audio");
  EXPECT_EQ((*sections)[2].media, "audio");
  EXPECT_EQ((*sections)[3].media, "application");

  const OfferedCodec* h264 = nullptr;
  for (const auto& codec : (*sections)[0].codecs) {
    if (codec.payloadType == 102) h264 = &codec;
  }
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->clockRate, 90000);
  EXPECT_EQ(h264->parameters.at("packetization-mode"), "1");
  EXPECT_EQ(h264->parameters.at("profile-level-id"), "42001f");
  EXPECT_EQ((*sections)[0].codecs.front().payloadType, 96);  // in the order of the m-line

  // The name matches in any case, but the clock rate must match too: 48000 is found, 8000 is not.
  const OfferedCodec* opus = find_offered((*sections)[1], "OPUS", 48000);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->payloadType, 111);
  EXPECT_EQ(find_offered((*sections)[1], "opus", 8000), nullptr);
}

TEST(SdpOffer, AttributesOfUnlistedFormatsAndBrokenValuesAreLeftOut) {
  // In the fmtp line the piece " B = 2 " is expected as key "b " with value " 2": its outer spaces
  // go, those around the equals sign stay, and the key is lowered. The empty first piece and
  // "junk" add nothing, which leaves two parameters.
  auto sections = read_offer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 x\r\n"
      "a=rtpmap:97 H264/90000\r\na=rtpmap:96 VP8\r\na=fmtp:96 ;a=1; B = 2 ;junk\r\na=rtpmap:zz VP9/90000\r\n");
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  ASSERT_EQ((*sections)[0].codecs.size(), 1u);  // "x" is no payload type; 97 is not on the m-line
  const auto& vp8 = (*sections)[0].codecs[0];
  EXPECT_EQ(vp8.name, "VP8");
  EXPECT_EQ(vp8.clockRate, 0);
  EXPECT_EQ(vp8.parameters.size(), 2u);
  EXPECT_EQ(vp8.parameters.at("a"), "1");
  EXPECT_EQ(vp8.parameters.at("b "), " 2");
}

TEST(SdpAnswer, CandidatesGoToTheSectionsThatHaveNone) {
  const std::string answer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=candidate:9 1 UDP 1 10.0.0.9 9 typ host\r\n";
  const std::vector<std::pair<unsigned, std::string>> candidates = {
      {0, "candidate:1 1 UDP 2122260223 192.168.1.2 50000 typ host"},
      {1, "candidate:2 1 UDP 2122260223 192.168.1.2 50001 typ host"},
      {0, "candidate:3 1 UDP 1686052607 203.0.113.5 50000 typ srflx raddr 192.168.1.2 rport 50000"},
  };
  // The number in each pair picks the m-line: candidates 1 and 3 go to video, while 2 is dropped
  // because audio already lists candidate 9.
  const std::string text = with_candidates(answer, candidates, true);
  const auto video = text.substr(0, text.find("m=audio"));
  const auto audio = text.substr(text.find("m=audio"));
  EXPECT_NE(video.find("a=candidate:1 1 UDP 2122260223 192.168.1.2 50000 typ host\r\n"), std::string::npos) << text;
  EXPECT_NE(video.find("a=candidate:3 "), std::string::npos) << text;
  EXPECT_NE(video.find("a=end-of-candidates\r\n"), std::string::npos) << text;
  EXPECT_EQ(audio.find("a=candidate:2 "), std::string::npos) << text;  // it had its own
  EXPECT_EQ(audio.find("end-of-candidates"), std::string::npos) << text;

  const std::string gathering = with_candidates(answer, candidates, false);
  EXPECT_NE(gathering.find("a=candidate:1 "), std::string::npos);
  EXPECT_EQ(gathering.find("end-of-candidates"), std::string::npos);
}

}  // namespace
