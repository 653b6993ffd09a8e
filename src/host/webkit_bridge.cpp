#include "host/webkit_bridge.h"

#include <atomic>
#include <memory>

#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/message_keys.h"
#include "host/app.h"
#include "host/bridge_server.h"

namespace qm::host {

namespace {

constexpr const char* kHandlerName = "ipc";

// A reply the page is waiting for. The sink that answers it may run on any
// thread and may be copied or dropped anywhere, but WebKit's reply objects
// belong to the main thread: every touch of the reply is posted there. When
// the last copy goes without an answer (the frame had no id, so no response
// frame can exist) the page still gets an error rather than a promise that
// never settles.
class PendingReply {
 public:
  PendingReply(EventLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context)
      : loop_(loop), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    bool answered = answered_.load();
    loop_.post([reply = reply_, context = context_, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, keys::kFrameInvalid);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(std::string frame) {
    if (answered_.exchange(true)) return;
    // The destructor posts after this, and posted work runs in order, so
    // the reply is still referenced when this runs.
    loop_.post([reply = reply_, context = context_, frame = std::move(frame)] {
      JSCValue* value = jsc_value_new_string(context, frame.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

 private:
  EventLoop& loop_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

struct BridgeTarget {
  App* app;
  std::string label;
};

void free_target(gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& target = *static_cast<const BridgeTarget*>(data);
  if (!jsc_value_is_string(value)) {
    spdlog::warn("window {} sent a message that is not a frame", target.label);
    webkit_script_message_reply_return_error_message(reply, keys::kFrameInvalid);
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string frame(text ? text : "");
  g_free(text);
  if (frame.size() > kMaxFrameBytes) {
    spdlog::warn("window {} sent a frame of {} bytes; refused", target.label, frame.size());
    webkit_script_message_reply_return_error_message(reply, keys::kFrameTooLarge);
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(target.app->loop(), reply, jsc_value_get_context(value));
  target.app->handle_frame(target.label, kOnlyPage, frame, [pending](std::string answer) { pending->answer(std::move(answer)); });
  return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, App& app, const std::string& label) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), new BridgeTarget{&app, label}, free_target,
                        GConnectFlags(0));

  std::string source = internals_script(label);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::string event_script(std::string_view frame) {
  std::string script = "window.__QUENMOOR_IPC__ && window.__QUENMOOR_IPC__.receive(";
  script += frame;
  script += ")";
  return script;
}

std::string internals_script(const std::string& label) {
  // The run names this start of the client: the page keeps some of its own
  // state in local storage so that it outlives the page (a hidden window
  // lets its page go), and takes it back only within the same run. The
  // module is loaded once per process, so the first call's time names it.
  static const std::string run = std::to_string(g_get_real_time());
  // The label goes through the JSON writer, so any text becomes a string
  // literal and can never close the expression early.
  return "window.__QUENMOOR_INTERNALS__ = Object.freeze({label: " + dump_json(Json(label)) +
         ", run: " + dump_json(Json(run)) + "});";
}

}  // namespace qm::host
