#pragma once
// GStreamer handles of the stack adapter, each owned by a one-line unique_ptr alias, and the
// one safe way to hand a GObject signal to a C++ object. Internal to rtc/.
//
// Signal handlers receive a heap box holding a weak_ptr to their target; the box is freed by
// the closure's destroy notify, which GLib runs only after every emission in flight has
// returned, so a handler never sees a freed box, and a handler that runs after its target is
// gone finds the weak_ptr expired and does nothing.

#include <memory>
#include <string>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace webrtc_remote::rtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { gst_object_unref(object); }
};
struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const noexcept { gst_caps_unref(caps); }
};
struct PromiseUnref {
  void operator()(GstPromise* promise) const noexcept { gst_promise_unref(promise); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const noexcept {
    gst_webrtc_session_description_free(description);
  }
};
struct SdpFree {
  void operator()(GstSDPMessage* message) const noexcept { gst_sdp_message_free(message); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct StructureFree {
  void operator()(GstStructure* structure) const noexcept {
    if (structure) gst_structure_free(structure);
  }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using TransceiverPtr = std::unique_ptr<GstWebRTCRTPTransceiver, ObjectUnref>;
using DataChannelPtr = std::unique_ptr<GstWebRTCDataChannel, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Initialises GStreamer once per process. Throws when it cannot.
void ensure_initialized();

// Creates an element of a factory; throws naming the factory when it is missing.
GstElement* make_element(const char* factory, const char* name = nullptr);

// The box a signal handler gets as its data.
template <class T>
struct WeakBox {
  std::weak_ptr<T> target;
  static void destroy(gpointer data, GClosure*) { delete static_cast<WeakBox*>(data); }
};

// Connects `handler` (a plain function taking the instance arguments and a WeakBox<T>*) to
// `signal` of `instance`; gives the handler id.
template <class T, class Handler>
gulong connect_weak(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<T>& target) {
  auto* box = new WeakBox<T>{target};
  return g_signal_connect_data(instance, signal, G_CALLBACK(handler), box, &WeakBox<T>::destroy, GConnectFlags(0));
}

}  // namespace webrtc_remote::rtc::gst
