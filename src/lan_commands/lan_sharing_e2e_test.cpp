// Two real clients on this computer sharing with each other through their
// bridges, the way two LAN pages drive them: one adds the other by address,
// pairs, sends a text and files (asked, quick-saved, paused and resumed, a
// paused one cancelled), and both sides show pairing and history. Their LAN
// sharing is kept on loopback (QUENMOOR_LAN_LOOPBACK): nothing reaches a
// network.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "lan_service/service_defaults.h"
#include "platform/internet_settings.h"
#include "testing/headless_client.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLanEvents = {"lan://devices",  "lan://incoming", "lan://transfer", "lan://progress",
                                             "lan://text",     "lan://pair",     "lan://sync"};

std::string make_file(const fs::path& path, std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 131 % 97));
  test::write_file(path, data);
  return data;
}

// One headless client with folders of its own and its bridge. Calls may
// overlap: answers and "lan://" events read while waiting for something
// else are kept for later.
class LanClient {
  test::TempDir root_;  // first: the folders below are inside it

 public:
  explicit LanClient(const std::string& name) : name_(name) {
    // A directory where the intent file goes keeps the watchdog from
    // starting; its relaunches would outlive the test.
    fs::create_directories(data_ / "connection-intent.json" / "occupied");
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::create_directories(inbox);
    fs::create_directories(outbox);
    client_.emplace(std::vector<std::pair<std::string, std::string>>{
                        {"QUENMOOR_DATA_DIR", data_.string()},
                        {"XDG_RUNTIME_DIR", runtime_.string()},
                        {platform::kProxySettingsFileVariable, (root_ / "internet-settings.json").string()},
                        {std::string(kLoopbackLanVariable), "1"}},
                    root_ / (name + ".log"));
  }
  ~LanClient() {
    bridge_.reset();
    if (client_) client_->end(SIGTERM);
  }

  // The bridge is up and every "lan://" event is listened to.
  bool ready() {
    if (!client_->wait_bridge(60s)) return false;
    bridge_.emplace(*client_);
    if (!bridge_->ok()) return false;
    for (const std::string& event : kLanEvents) {
      if (call("plugin:event|listen", {{"event", event}}).value("ok", false) != true) return false;
    }
    return true;
  }

  int send(const std::string& cmd, Json args) {
    int id = ++next_id_;
    bridge_->send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return id;
  }

  // The answer frame to `id`: {"ok": true, "value": …} or {"ok": false,
  // "error": …}; null at the deadline.
  Json answer(int id, std::chrono::seconds limit = 90s) {
    for (auto deadline = Clock::now() + limit; !answers_.contains(id);) {
      if (!read_one(deadline)) return Json();
    }
    Json frame = std::move(answers_[id]);
    answers_.erase(id);
    return frame;
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return answer(send(cmd, std::move(args))); }

  // The value of a call that must succeed.
  Json value(const std::string& cmd, Json args = Json::object()) {
    Json frame = call(cmd, std::move(args));
    EXPECT_EQ(frame.value("ok", false), true) << name_ << " " << cmd << ": " << frame.dump();
    return frame.contains("value") ? frame["value"] : Json();
  }

  // The payload of the first kept or coming event `name` that `match`
  // accepts; it and the events before it that nobody matched stay out.
  std::optional<Json> event(const std::string& name, const std::function<bool(const Json&)>& match,
                            std::chrono::seconds limit = 90s) {
    auto deadline = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (events_[seen].value("event", "") != name || !match(events_[seen]["payload"])) continue;
        Json payload = events_[seen]["payload"];
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
        return payload;
      }
      if (!read_one(deadline)) return std::nullopt;
    }
  }

  // The latest history rows until `match` finds one (rows are written by
  // the service right after the transfer's last event).
  std::optional<Json> history_row(const std::function<bool(const Json&)>& match) {
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      Json rows = value("lan_get_history");
      if (!rows.is_array()) return std::nullopt;
      for (const Json& row : rows) {
        if (match(row)) return row;
      }
    }
    return std::nullopt;
  }

  std::string output() const { return client_ ? client_->output() : ""; }

  // Everything the client logged: its output and its log files.
  std::string logged() const {
    std::string text = output();
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(data_ / "logs", ignored)) {
      if (file.is_regular_file()) text += test::read_file(file.path());
    }
    return text;
  }

  // Asks the client to quit (SIGTERM) and waits up to `limit` for it.
  bool quit_within(std::chrono::seconds limit) {
    bridge_.reset();
    return client_->end_within(SIGTERM, limit);
  }

  const fs::path inbox = root_ / "inbox";
  const fs::path outbox = root_ / "outbox";

 private:
  bool read_one(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    std::optional<Json> frame = bridge_->next(left);
    if (!frame || !frame->is_object()) return false;
    if (frame->contains("id") && (*frame)["id"].is_number_integer()) {
      answers_[(*frame)["id"].get<int>()] = *frame;
    } else if (frame->contains("event")) {
      events_.push_back(*frame);
    }
    return true;
  }

  std::string name_;
  fs::path data_ = root_ / "data";
  fs::path runtime_ = root_ / "run";
  std::optional<test::HeadlessClient> client_;
  std::optional<test::BridgeClient> bridge_;
  int next_id_ = 0;
  std::map<int, Json> answers_;
  std::deque<Json> events_;
};

// The settings with another name, receive folder and quick-save flag.
Json changed_settings(LanClient& client, const std::string& alias, const fs::path& inbox, bool auto_accept) {
  Json settings = client.value("lan_get_settings");
  settings["alias"] = alias;
  settings["defaultSaveDir"] = inbox.string();
  settings["autoAcceptTrusted"] = auto_accept;
  return settings;
}

auto with(const std::string& field, const Json& wanted) {
  return [field, wanted](const Json& payload) { return payload.is_object() && payload.value(field, Json()) == wanted; };
}

auto record_of(const std::string& file, const std::string& state) {
  return [file, state](const Json& r) {
    return r.is_object() && r.value("fileName", "") == file && r.value("state", "") == state;
  };
}

TEST(LanSharingE2E, TwoClientsPairShareTextsAndFilesAndKeepHistory) {
  LanClient alpha("alpha"), beta("beta");
  ASSERT_TRUE(alpha.ready()) << alpha.output();
  ASSERT_TRUE(beta.ready()) << beta.output();
  fs::path beta_inbox = fs::canonical(beta.inbox);
  ASSERT_TRUE(alpha.value("lan_update_settings", {{"settings", changed_settings(alpha, "Alpha", alpha.inbox, false)}})
                  .is_object());
  Json beta_settings = beta.value("lan_update_settings", {{"settings", changed_settings(beta, "Beta", beta.inbox, false)}});
  EXPECT_EQ(beta_settings.value("defaultSaveDir", ""), beta_inbox.string());
  EXPECT_EQ(alpha.call("lan_start")["ok"], true) << alpha.output();
  EXPECT_EQ(beta.call("lan_start")["ok"], true) << beta.output();

  Json alpha_device = alpha.value("lan_get_local_device");
  Json beta_device = beta.value("lan_get_local_device");
  const std::string alpha_fp = alpha_device.value("fingerprint", "");
  const std::string beta_fp = beta_device.value("fingerprint", "");
  ASSERT_EQ(beta_fp.size(), 64u);
  const int beta_port = beta_device.value("port", 0);
  ASSERT_NE(beta_port, 0) << beta_device.dump();

  // Adding by address.
  Json added = alpha.value("lan_add_manual_device", {{"addr", "127.0.0.1:" + std::to_string(beta_port)}});
  EXPECT_EQ(added.value("fingerprint", ""), beta_fp);
  EXPECT_EQ(added.value("alias", ""), "Beta");
  EXPECT_EQ(added.value("trusted", true), false);

  // Pairing: Beta's user accepts; both sides then list the other as trusted.
  int pairing = alpha.send("lan_pair", {{"fingerprint", beta_fp}});
  std::optional<Json> asked = beta.event("lan://pair", with("peerFingerprint", alpha_fp));
  ASSERT_TRUE(asked) << beta.output();
  EXPECT_EQ(asked->value("peerAlias", ""), "Alpha");
  // The address to compare is the one the request came from.
  EXPECT_EQ(asked->value("peerAddress", ""), "127.0.0.1");
  EXPECT_EQ(beta.call("lan_respond_pair", {{"request", (*asked)["requestId"]}, {"accept", true}})["ok"], true);
  Json paired = alpha.answer(pairing);
  ASSERT_EQ(paired.value("ok", false), true) << paired.dump();
  EXPECT_TRUE(alpha.event("lan://devices", [&](const Json& devices) {
    for (const Json& d : devices) {
      if (d.value("fingerprint", "") == beta_fp && d.value("trusted", false)) return true;
    }
    return false;
  }));
  Json alpha_trusts = alpha.value("lan_list_trusted");
  ASSERT_EQ(alpha_trusts.size(), 1u) << alpha_trusts.dump();
  EXPECT_EQ(alpha_trusts[0].value("fingerprint", ""), beta_fp);
  Json beta_trusts = beta.value("lan_list_trusted");
  ASSERT_EQ(beta_trusts.size(), 1u) << beta_trusts.dump();
  EXPECT_EQ(beta_trusts[0].value("fingerprint", ""), alpha_fp);
  EXPECT_EQ(beta_trusts[0].value("alias", ""), "Alpha");

  // A text: taken at once from a paired device, on both conversations.
  const std::string text = "Hello from Alpha, 你好";
  Json sent_text = alpha.value("lan_send_text", {{"fingerprint", beta_fp}, {"text", text}});
  EXPECT_EQ(sent_text.value("text", ""), text);
  EXPECT_EQ(sent_text.value("direction", ""), "send");
  EXPECT_EQ(sent_text.value("size", 0u), text.size());
  std::optional<Json> arrived = beta.event("lan://text", with("text", text));
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->value("peerFingerprint", ""), alpha_fp);
  Json beta_talk = beta.value("lan_get_conversation", {{"fingerprint", alpha_fp}});
  ASSERT_EQ(beta_talk.size(), 1u) << beta_talk.dump();
  EXPECT_EQ(beta_talk[0].value("direction", ""), "receive");
  EXPECT_EQ(beta_talk[0].value("text", ""), text);
  EXPECT_EQ(beta_talk[0].value("id", ""), sent_text.value("id", "x"));
  Json alpha_talk = alpha.value("lan_get_conversation", {{"fingerprint", beta_fp}});
  ASSERT_EQ(alpha_talk.size(), 1u) << alpha_talk.dump();
  EXPECT_EQ(alpha_talk[0].value("direction", ""), "send");

  // A file that Beta's user accepts into the receive folder.
  std::string report = make_file(alpha.outbox / "report.bin", 3 * 1024 * 1024 + 17, 'r');
  int sending = alpha.send("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "report.bin").string()}}});
  std::optional<Json> offer = beta.event("lan://incoming", with("peerAlias", "Alpha"));
  ASSERT_TRUE(offer) << beta.output();
  ASSERT_EQ((*offer)["files"].size(), 1u);
  EXPECT_EQ((*offer)["files"][0].value("name", ""), "report.bin");
  EXPECT_EQ(offer->value("totalSize", 0u), report.size());
  EXPECT_EQ(beta.call("lan_respond_incoming", {{"task", (*offer)["taskId"]}, {"accept", true}, {"dir", nullptr}})["ok"],
            true);
  Json sent = alpha.answer(sending);
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  ASSERT_EQ(sent["value"].size(), 1u);
  const std::string report_task = sent["value"][0];
  std::optional<Json> progress = alpha.event("lan://progress", with("taskId", report_task));
  ASSERT_TRUE(progress);
  EXPECT_TRUE(alpha.event("lan://transfer", [&](const Json& r) { return r.value("id", "") == report_task && r.value("state", "") == "COMPLETED"; }));
  EXPECT_EQ(test::read_file(beta_inbox / "report.bin"), report);
  std::optional<Json> alpha_row = alpha.history_row(with("id", report_task));
  ASSERT_TRUE(alpha_row);
  EXPECT_EQ(alpha_row->value("state", ""), "COMPLETED");
  EXPECT_EQ(alpha_row->value("direction", ""), "send");
  EXPECT_EQ(alpha_row->value("peerFingerprint", ""), beta_fp);
  std::optional<Json> beta_row = beta.history_row(record_of("report.bin", "COMPLETED"));
  ASSERT_TRUE(beta_row);
  EXPECT_EQ(beta_row->value("direction", ""), "receive");
  EXPECT_EQ(beta_row->value("savePath", ""), (beta_inbox / "report.bin").string());
  EXPECT_EQ(beta_row->value("peerFingerprint", ""), alpha_fp);

  // Quick-save: with auto-accept on, a paired device's file is saved
  // without asking.
  ASSERT_TRUE(beta.value("lan_update_settings", {{"settings", changed_settings(beta, "Beta", beta.inbox, true)}})
                  .is_object());
  std::string photo = make_file(alpha.outbox / "photo.bin", 70000, 'p');
  Json quick = alpha.value("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "photo.bin").string()}}});
  ASSERT_EQ(quick.size(), 1u) << quick.dump();
  EXPECT_EQ(test::read_file(beta_inbox / "photo.bin"), photo);
  ASSERT_TRUE(beta.value("lan_update_settings", {{"settings", changed_settings(beta, "Beta", beta.inbox, false)}})
                  .is_object());

  // Paused while Beta's user is asked, resumed, accepted.
  std::string later = make_file(alpha.outbox / "later.bin", 50000, 'l');
  sending = alpha.send("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "later.bin").string()}}});
  ASSERT_TRUE(beta.event("lan://incoming", [](const Json& o) { return o["files"][0].value("name", "") == "later.bin"; }));
  std::optional<Json> running = alpha.event("lan://transfer", record_of("later.bin", "WAITING_APPROVAL"));
  ASSERT_TRUE(running);
  const std::string later_task = running->value("id", "");
  EXPECT_EQ(alpha.call("lan_pause_transfer", {{"task", later_task}})["ok"], true);
  Json paused_send = alpha.answer(sending);
  ASSERT_EQ(paused_send.value("ok", false), true) << paused_send.dump();
  EXPECT_TRUE(paused_send["value"].empty());  // only completed files are listed
  ASSERT_TRUE(alpha.event("lan://transfer", record_of("later.bin", "PAUSED")));
  Json listed = alpha.value("lan_list_transfers");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("state", ""), "PAUSED");
  int resuming = alpha.send("lan_resume_transfer", {{"task", later_task}});
  std::optional<Json> again =
      beta.event("lan://incoming", [](const Json& o) { return o["files"][0].value("name", "") == "later.bin"; });
  ASSERT_TRUE(again);
  EXPECT_EQ(beta.call("lan_respond_incoming", {{"task", (*again)["taskId"]}, {"accept", true}})["ok"], true);
  Json resumed = alpha.answer(resuming);
  EXPECT_EQ(resumed.value("ok", false), true) << resumed.dump();
  std::optional<Json> later_row = alpha.history_row(with("id", later_task));
  ASSERT_TRUE(later_row);
  EXPECT_EQ(later_row->value("state", ""), "COMPLETED");
  EXPECT_EQ(test::read_file(beta_inbox / "later.bin"), later);

  // A paused send that is cancelled ends CANCELED and leaves the list.
  make_file(alpha.outbox / "dropped.bin", 40000, 'd');
  sending = alpha.send("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "dropped.bin").string()}}});
  ASSERT_TRUE(beta.event("lan://incoming", [](const Json& o) { return o["files"][0].value("name", "") == "dropped.bin"; }));
  running = alpha.event("lan://transfer", record_of("dropped.bin", "WAITING_APPROVAL"));
  ASSERT_TRUE(running);
  const std::string dropped_task = running->value("id", "");
  EXPECT_EQ(alpha.call("lan_pause_transfer", {{"task", dropped_task}})["ok"], true);
  EXPECT_EQ(alpha.answer(sending).value("ok", false), true);
  ASSERT_TRUE(alpha.event("lan://transfer", record_of("dropped.bin", "PAUSED")));
  EXPECT_EQ(alpha.call("lan_cancel_transfer", {{"task", dropped_task}})["ok"], true);
  ASSERT_TRUE(alpha.event("lan://transfer", record_of("dropped.bin", "CANCELED")));
  std::optional<Json> dropped_row = alpha.history_row(with("id", dropped_task));
  ASSERT_TRUE(dropped_row);
  EXPECT_EQ(dropped_row->value("state", ""), "CANCELED");
  EXPECT_TRUE(alpha.value("lan_list_transfers").empty());
  EXPECT_FALSE(fs::exists(beta_inbox / "dropped.bin"));

  // Beta deletes the received report with its history entry.
  EXPECT_EQ(beta.call("lan_delete_file", {{"id", beta_row->value("id", "")}, {"path", beta_row->value("savePath", "")}})["ok"],
            true);
  EXPECT_FALSE(fs::exists(beta_inbox / "report.bin"));
  for (const Json& row : beta.value("lan_get_history")) EXPECT_NE(row.value("id", ""), beta_row->value("id", ""));
  EXPECT_TRUE(fs::exists(beta_inbox / "photo.bin"));

  EXPECT_EQ(alpha.call("lan_stop")["ok"], true);
  EXPECT_EQ(beta.call("lan_stop")["ok"], true);
}

// The lines of `text` that hold Chinese, Japanese or Korean characters
// (CJK ideographs, kana, hangul, CJK punctuation and full-width forms).
std::vector<std::string> cjk_lines(const std::string& text) {
  auto cjk = [](char32_t c) {
    return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF00 && c <= 0xFFEF);
  };
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    for (std::size_t i = 0; i < line.size();) {
      std::optional<Utf8Char> c = decode_utf8(line.substr(i));
      if (c && cjk(c->value)) {
        found.emplace_back(line);
        break;
      }
      i += c ? c->length : 1;
    }
    start = end + 1;
  }
  return found;
}

// The client's log is written in one language, English, like every other
// line of it: what the LAN service logs of its own (a search for devices, a
// refused pairing answered twice, a declined and a failed send, controls of
// a transfer that is not there) reads as the rest of the file.
TEST(LanSharingE2E, TheLogHoldsNoChineseAfterDiscoveryARefusedPairingAndFailedSends) {
  LanClient alpha("alpha"), beta("beta");
  ASSERT_TRUE(alpha.ready()) << alpha.output();
  ASSERT_TRUE(beta.ready()) << beta.output();
  EXPECT_EQ(alpha.call("lan_start")["ok"], true) << alpha.output();
  EXPECT_EQ(beta.call("lan_start")["ok"], true) << beta.output();
  EXPECT_EQ(alpha.call("lan_refresh_devices")["ok"], true) << alpha.output();
  EXPECT_EQ(alpha.call("lan_scan_subnet")["ok"], true) << alpha.output();
  Json beta_device = beta.value("lan_get_local_device");
  const std::string beta_fp = beta_device.value("fingerprint", "");
  const std::string beta_address = "127.0.0.1:" + std::to_string(beta_device.value("port", 0));
  ASSERT_TRUE(alpha.value("lan_add_manual_device", {{"addr", beta_address}}).is_object());

  // Beta's user refuses the pairing, and the late second answer finds no request.
  int pairing = alpha.send("lan_pair", {{"fingerprint", beta_fp}});
  std::optional<Json> asked = beta.event("lan://pair", [](const Json&) { return true; });
  ASSERT_TRUE(asked) << beta.output();
  EXPECT_EQ(beta.call("lan_respond_pair", {{"request", (*asked)["requestId"]}, {"accept", false}})["ok"], true);
  EXPECT_EQ(alpha.answer(pairing).value("ok", true), false);
  EXPECT_EQ(beta.call("lan_respond_pair", {{"request", (*asked)["requestId"]}, {"accept", true}})["ok"], false);

  // A file Beta's user declines, controls of a transfer that does not run,
  // and a send to Beta once it has stopped.
  make_file(alpha.outbox / "declined.bin", 4096, 'd');
  int sending = alpha.send("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "declined.bin").string()}}});
  std::optional<Json> offer = beta.event("lan://incoming", with("peerAlias", alpha.value("lan_get_local_device").value("alias", "")));
  ASSERT_TRUE(offer) << beta.output();
  EXPECT_EQ(beta.call("lan_respond_incoming", {{"task", (*offer)["taskId"]}, {"accept", false}})["ok"], true);
  EXPECT_EQ(alpha.answer(sending).value("ok", true), false);
  EXPECT_EQ(alpha.call("lan_pause_transfer", {{"task", "none"}})["ok"], false);
  EXPECT_EQ(alpha.call("lan_resume_transfer", {{"task", "none"}})["ok"], false);
  EXPECT_EQ(beta.call("lan_stop")["ok"], true);
  EXPECT_EQ(alpha.call("lan_send_files", {{"fingerprint", beta_fp}, {"paths", {(alpha.outbox / "declined.bin").string()}}})["ok"],
            false);
  EXPECT_EQ(alpha.call("lan_stop")["ok"], true);

  EXPECT_TRUE(alpha.quit_within(20s)) << alpha.output();
  EXPECT_TRUE(beta.quit_within(20s)) << beta.output();
  for (LanClient* client : {&alpha, &beta}) {
    std::string logged = client->logged();
    EXPECT_NE(logged.find("[lan] lan_"), std::string::npos) << "the failures are in the log:\n" << logged;
    std::vector<std::string> cjk = cjk_lines(logged);
    EXPECT_TRUE(cjk.empty()) << ::testing::PrintToString(cjk);
  }
}

// Stopping the service while a text waits for the peer's user (up to two
// minutes) answers the text at once; so does quitting for a pairing (half
// a minute). The deadlines only tell an ended wait from a full one.
TEST(LanSharingE2E, StoppingOrQuittingEndsRequestsWaitingForThePeersUser) {
  LanClient alpha("alpha"), beta("beta");
  ASSERT_TRUE(alpha.ready()) << alpha.output();
  ASSERT_TRUE(beta.ready()) << beta.output();
  EXPECT_EQ(alpha.call("lan_start")["ok"], true) << alpha.output();
  EXPECT_EQ(beta.call("lan_start")["ok"], true) << beta.output();
  Json beta_device = beta.value("lan_get_local_device");
  const std::string beta_fp = beta_device.value("fingerprint", "");
  ASSERT_TRUE(alpha.value("lan_add_manual_device",
                          {{"addr", "127.0.0.1:" + std::to_string(beta_device.value("port", 0))}})
                  .is_object());

  // Not paired: Beta's user is asked about the text and does not answer.
  int texting = alpha.send("lan_send_text", {{"fingerprint", beta_fp}, {"text", "still there?"}});
  ASSERT_TRUE(beta.event("lan://incoming", with("text", "still there?"))) << beta.output();
  EXPECT_EQ(alpha.call("lan_stop")["ok"], true);
  Json text = alpha.answer(texting, 60s);
  EXPECT_EQ(text.value("error", ""), "native.lanError") << text.dump();
  EXPECT_TRUE(alpha.value("lan_get_conversation", {{"fingerprint", beta_fp}}).empty());

  // Requests to a peer still go out while stopped; quitting ends this one.
  alpha.send("lan_pair", {{"fingerprint", beta_fp}});
  ASSERT_TRUE(beta.event("lan://pair", [](const Json&) { return true; })) << beta.output();
  EXPECT_TRUE(alpha.quit_within(20s)) << alpha.output();
  EXPECT_TRUE(beta.value("lan_list_trusted").empty());
}

}  // namespace
}  // namespace qm::lan
