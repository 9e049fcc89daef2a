/*
 * Reads an offer's media sections into plain structs and writes gathered candidates into a
 * description, both by way of GStreamer's SDP parser. For reading, the numeric formats of a
 * section are collected first, then its attributes fill in the codec with their payload type; the
 * lookup functions search the result. An entry that cannot be read is skipped or left at its
 * default, so only text the parser refuses loses the whole offer.
 */
#include "rtc/sdp.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "common/lenient.h"
#include "common/utf8.h"

namespace webrtc_remote::rtc {
namespace {

// Accepts only text that is a number in full: empty text, "96x", " 96" and values too large for
// int give no value.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<pt> <rest>" of an rtpmap or fmtp attribute value.
std::optional<std::pair<int, std::string_view>> split_payload_type(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto pt = to_int(value.substr(0, space));
  if (!pt) return std::nullopt;
  return std::pair{*pt, value.substr(space + 1)};
}

// The pointer leads into `section.codecs`, so it holds only until that vector grows. With a
// repeated payload type the first entry is returned.
OfferedCodec* codec_of(OfferSection& section, int pt) {
  for (auto& codec : section.codecs) {
    if (codec.payloadType == pt) return &codec;
  }
  return nullptr;
}

// rtpmap "<name>/<clock rate>[/<channels>]".
void read_rtpmap(OfferedCodec& codec, std::string_view encoding) {
  auto slash = encoding.find('/');
  codec.name = std::string(encoding.substr(0, slash));
  if (slash == std::string_view::npos) return;
  auto rest = encoding.substr(slash + 1);
  codec.clockRate = to_int(rest.substr(0, rest.find('/'))).value_or(0);
}

// fmtp "<key>=<value>;<key>=<value>...", keys in lower case.
void read_fmtp(OfferedCodec& codec, std::string_view pairs) {
  while (!pairs.empty()) {
    auto end = pairs.find(';');
    std::string pair = common::trim(pairs.substr(0, end));
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so a value may contain more of them; a repeated key keeps its
    // last value.
    codec.parameters[common::ascii_lower(pair.substr(0, eq))] = pair.substr(eq + 1);
  }
}

using MessagePtr = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;

MessagePtr parse(const std::string& sdp) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    if (raw) gst_sdp_message_free(raw);
    return MessagePtr(nullptr, gst_sdp_message_free);
  }
  return MessagePtr(raw, gst_sdp_message_free);
}

}  // namespace

std::vector<OfferSection> offer_sections(const GstSDPMessage& message) {
  std::vector<OfferSection> sections;
  for (guint m = 0; m < gst_sdp_message_medias_len(&message); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&message, m);
    OfferSection section;
    if (const char* kind = gst_sdp_media_get_media(media)) section.media = kind;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const char* format = gst_sdp_media_get_format(media, f);
      // Formats are read before attributes so that codec_of() can find them below. A format that
      // is not a number, as in a data channel section, adds no codec.
      if (auto pt = format ? to_int(format) : std::nullopt) section.codecs.push_back(OfferedCodec{*pt, "", 0, {}});
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      // A string_view must not be built from a null pointer, so attributes without a key or value
      // are passed over first.
      if (!attribute->key || !attribute->value) continue;
      const std::string_view key = attribute->key;
      if (key == "extmap") {
        // "ID[/direction] URI [attributes]"
        const std::string_view value = attribute->value;
        const auto space = value.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view id_text = value.substr(0, space);
        // "3/recvonly urn:x attrs" gives id 3 and URI "urn:x".
        id_text = id_text.substr(0, id_text.find('/'));
        std::string_view uri = value.substr(space + 1);
        uri = uri.substr(0, uri.find(' '));
        const auto id = to_int(id_text);
        if (id && *id >= 1 && *id <= 255 && !uri.empty()) section.extensions[*id] = std::string(uri);
        continue;
      }
      if (key != "rtpmap" && key != "fmtp") continue;
      auto split = split_payload_type(attribute->value);
      OfferedCodec* codec = split ? codec_of(section, split->first) : nullptr;
      if (!codec) continue;
      if (key == "rtpmap") {
        read_rtpmap(*codec, split->second);
      } else {
        read_fmtp(*codec, split->second);
      }
    }
    // A section is added even when it has no codecs, so an index into the result equals the m-line
    // index.
    sections.push_back(std::move(section));
  }
  return sections;
}

std::optional<std::vector<OfferSection>> read_offer(const std::string& sdp) {
  auto message = parse(sdp);
  if (!message) return std::nullopt;
  return offer_sections(*message);
}

std::optional<int> offered_extension(const OfferSection& section, std::string_view uri) {
  // The map is walked by rising id, so a URI offered twice gives its lowest id.
  for (const auto& [id, offered] : section.extensions) {
    if (offered == uri) return id;
  }
  return std::nullopt;
}

// The returned pointer is valid only while `section` lives and its codec list is unchanged.
const OfferedCodec* find_offered(const OfferSection& section, std::string_view name, int clock_rate) {
  for (const auto& codec : section.codecs) {
    if (common::ascii_lower(codec.name) == common::ascii_lower(name) && codec.clockRate == clock_rate) return &codec;
  }
  return nullptr;
}

std::string with_candidates(const std::string& sdp, const std::vector<std::pair<unsigned, std::string>>& candidates,
                            bool complete) {
  auto message = parse(sdp);
  if (!message) return sdp;
  for (guint m = 0; m < gst_sdp_message_medias_len(message.get()); ++m) {
    // The media is owned by the message; the library's getter gives it as const.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message.get(), m));
    // A section that already holds a candidate is left as it is, so passing in a description that
    // has its candidates does not duplicate them.
    if (gst_sdp_media_get_attribute_val(media, "candidate") != nullptr) continue;
    bool any = false;
    for (const auto& [index, candidate] : candidates) {
      if (index != m) continue;
      std::string_view value = candidate;
      // The attribute key is given separately, so "candidate:1 1 UDP ..." must be stored as "1 1
      // UDP ..."; the prefix is 10 characters long.
      if (value.starts_with("candidate:")) value.remove_prefix(10);
      gst_sdp_media_add_attribute(media, "candidate", std::string(value).c_str());
      any = true;
    }
    // A section that received no candidate here gets no end marker, even when gathering is
    // complete.
    if (any && complete) gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
  }
  std::unique_ptr<gchar, decltype(&g_free)> text(gst_sdp_message_as_text(message.get()), g_free);
  return text ? std::string(text.get()) : sdp;
}

}  // namespace webrtc_remote::rtc
