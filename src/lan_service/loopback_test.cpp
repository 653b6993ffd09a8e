// Two (or three) services on loopback, discovery off, peers added by
// address: the routes, approvals, texts and pinning end to end over TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "lan_base/text_messages.h"
#include "lan_http/http_server.h"
#include "lan_service/uuid.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "testing/lan_peers.h"
#include "testing/loopback.h"

namespace qm::lan {
namespace {

using fixtures::awaited;
using fixtures::LoopbackPeer;
using fixtures::post;
using fixtures::request;

std::string body_of(const DeviceInfo& info) { return write_json(info); }

TEST(Loopback, InfoAndRegisterAnswerThePinnedIdentity) {
  LoopbackPeer a("Alpha"), b("Beta");
  Result<PeerDevice> added = awaited(a.service->add_manual_device(b.address().text()));
  ASSERT_TRUE(added) << added.error().describe();
  EXPECT_EQ(added->fingerprint, b.fp());
  EXPECT_EQ(added->alias, "Beta");
  EXPECT_EQ(added->port, b.address().port);

  // Info pinned to B's fingerprint (upper case from a peer still matches).
  PeerRequest info;
  info.peer = b.address();
  info.target = "/api/localsend/v2/info";
  info.identity = &a.service->identity();
  std::string upper = b.fp();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.expected_fingerprint = upper;
  LanResult<PeerResponse> answer = request(info);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, write_json(b.service->local_device()));
  EXPECT_EQ(answer->server_fingerprint, b.fp());

  // Register: B records A under A's certificate, whatever the body claims.
  DeviceInfo claimed = a.service->local_device();
  claimed.fingerprint = "forged";
  LanResult<PeerResponse> registered =
      request(post(b.address(), "/api/localsend/v2/register", body_of(claimed), &a.service->identity()));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200u);
  std::optional<LanEvent> seen = b.wait_for(LanEventKind::kDevices);
  ASSERT_TRUE(seen);
  const auto& devices = std::get<std::vector<PeerDevice>>(seen->payload);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].fingerprint, a.fp());
  EXPECT_EQ(devices[0].address, "127.0.0.1");
  EXPECT_EQ(devices[0].port, a.address().port);
}

TEST(Loopback, PairingWaitsForTheUserAndTrustsOnAccept) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  auto pairing = std::async(std::launch::async, [&] { return awaited(a.service->pair_with(b.fp())); });
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
  ASSERT_TRUE(asked);
  const auto& approval = std::get<ApprovalRequest>(asked->payload);
  EXPECT_EQ(approval.peer_fingerprint, a.fp());
  EXPECT_EQ(approval.peer_alias, "Alpha");
  ASSERT_TRUE(b.service->respond_pair(approval.request_id, true));
  LanStatus paired = pairing.get();
  ASSERT_TRUE(paired) << paired.error().display();
  EXPECT_TRUE(*b.service->store()->is_trusted(a.fp()));
  EXPECT_TRUE(*a.service->store()->is_trusted(b.fp()));
  // A's list shows B trusted at once, without waiting for B's next report.
  std::optional<PeerDevice> listed = a.service->devices().empty() ? std::nullopt
                                                                   : std::optional(a.service->devices().front());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->trusted);
  std::vector<TrustedDevice> trusted = b.service->list_trusted();
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0], (TrustedDevice{a.fp(), "Alpha", std::nullopt, true}));
  LanStatus again = b.service->respond_pair(approval.request_id, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "no such pairing request, or it timed out");
}

// The waits below end as soon as the other side has the news.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A new name of a paired device shows on the other side at once, and an
// unpairing on one side ends the pairing on both.
TEST(Loopback, ANewNameAndAnUnpairingReachThePairedDevice) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  auto pairing = std::async(std::launch::async, [&] { return awaited(a.service->pair_with(b.fp())); });
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(b.service->respond_pair(std::get<ApprovalRequest>(asked->payload).request_id, true));
  ASSERT_TRUE(pairing.get());

  auto alias_on_b = [&] {
    for (const PeerDevice& d : b.service->devices()) {
      if (d.fingerprint == a.fp()) return d.alias;
    }
    return std::string();
  };
  ASSERT_TRUE(a.service->set_alias("Alpha Two"));
  EXPECT_TRUE(eventually([&] { return alias_on_b() == "Alpha Two"; })) << alias_on_b();

  ASSERT_TRUE(b.service->untrust(a.fp()));
  EXPECT_TRUE(eventually([&] { return !*a.service->store()->is_trusted(b.fp()); }));
  // The device list follows the store when the unpair has been handled, a
  // moment after the store changed.
  std::vector<PeerDevice> on_a;
  EXPECT_TRUE(eventually([&] {
    on_a = a.service->devices();
    return on_a.size() == 1 && !on_a[0].trusted;
  })) << on_a.size();
  // Only the device itself can end its pairing: another certificate's
  // request changes nothing.
  ASSERT_TRUE(a.service->store()->trust_device(b.fp(), "Beta"));
  LoopbackPeer c("Gamma");
  std::string body = write_json(c.service->local_device());
  EXPECT_EQ(request(post(a.address(), "/api/quenmoor/v1/unpair", body, &c.service->identity()))->status, 200u);
  EXPECT_TRUE(*a.service->store()->is_trusted(b.fp()));
}

// A page reads the trusted list as soon as its accepting answer returns:
// the trust must be stored by then, however the threads are scheduled.
TEST(Loopback, AcceptingAPairingAnswersOnlyOnceTheTrustIsStored) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto pairing = std::async(std::launch::async, [&] { return awaited(a.service->pair_with(b.fp())); });
    std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(b.service->respond_pair(std::get<ApprovalRequest>(asked->payload).request_id, true));
    std::vector<TrustedDevice> trusted = b.service->list_trusted();
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0].fingerprint, a.fp());
    ASSERT_TRUE(pairing.get());
    ASSERT_TRUE(b.service->untrust(a.fp()));
  }
}

TEST(Loopback, UnansweredPairingIsRefused) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  LanStatus paired = awaited(a.service->pair_with(b.fp()));  // nobody answers on B
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().kind, LanErrorKind::kRejected);
  EXPECT_FALSE(*b.service->store()->is_trusted(a.fp()));
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(b.service->respond_pair(std::get<ApprovalRequest>(asked->payload).request_id, true));
}

// A stop on either side ends a pairing, sync or text request that waits
// for the asked device's user. The waits are ten minutes here, so an
// answer at all within the generous deadline tells an ended wait from a
// full one.
TEST(Loopback, StoppingEitherSideEndsRequestsThatWaitForTheAskedUser) {
  LanTimings slow = fixtures::short_timings();
  slow.approval_wait = std::chrono::minutes(10);
  slow.offer_wait = std::chrono::minutes(10);
  struct Case {
    const char* name;
    LanEventKind asks;
    bool trusted;  // sync asks only a paired device's user; a text from one is taken at once
    std::function<LanStatus(LanService&, const std::string&)> call;
    std::function<LanStatus(LanService&, const LanEvent&)> refuse;
  };
  auto request_id = [](const LanEvent& e) { return std::get<ApprovalRequest>(e.payload).request_id; };
  const std::vector<Case> cases = {
      {"pair", LanEventKind::kPair, false, [](LanService& s, const std::string& fp) { return awaited(s.pair_with(fp)); },
       [&](LanService& s, const LanEvent& e) { return s.respond_pair(request_id(e), false); }},
      {"sync", LanEventKind::kSync, true,
       [](LanService& s, const std::string& fp) -> LanStatus {
         RETURN_IF_ERROR(awaited(s.sync_pull(fp)));
         return {};
       },
       [&](LanService& s, const LanEvent& e) { return s.respond_sync(request_id(e), false, ""); }},
      {"text", LanEventKind::kIncoming, false,
       [](LanService& s, const std::string& fp) -> LanStatus {
         RETURN_IF_ERROR(awaited(s.send_text(fp, "are you there?")));
         return {};
       },
       [](LanService& s, const LanEvent& e) {
         return s.respond_incoming(std::get<IncomingOffer>(e.payload).task_id, false, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer a("Alpha", slow), b("Beta", slow);
    ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
    if (c.trusted) {
      ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
    }
    auto asking = std::async(std::launch::async, [&] { return c.call(*a.service, b.fp()); });
    ASSERT_TRUE(b.wait_for(c.asks, std::chrono::seconds(30)));
    a.service->stop();
    ASSERT_EQ(asking.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    LanStatus answer = asking.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, LanErrorKind::kCanceled);
    EXPECT_EQ(to_error(answer.error()).key, "native.lanError");

    // Contacting a peer still works while stopped: B's user refuses this one.
    auto again = std::async(std::launch::async, [&] { return c.call(*a.service, b.fp()); });
    std::optional<LanEvent> asked = b.wait_for(c.asks, std::chrono::seconds(30));
    ASSERT_TRUE(asked);
    ASSERT_TRUE(c.refuse(*b.service, *asked));
    ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    LanStatus refused = again.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LanErrorKind::kRejected);

    // The asked side stopping ends the wait too: its server closes the
    // request after the grace period, and the question is gone.
    auto third = std::async(std::launch::async, [&] { return c.call(*a.service, b.fp()); });
    asked = b.wait_for(c.asks, std::chrono::seconds(30));
    ASSERT_TRUE(asked);
    b.service->stop();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(third.get());
    EXPECT_FALSE(c.refuse(*b.service, *asked));
  }
}

TEST(Loopback, SyncIsRefusedToADeviceNotPairedWithoutAskingTheUser) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  LanResult<std::string> payload = awaited(a.service->sync_pull(b.fp()));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, LanErrorKind::kRejected);
  EXPECT_EQ(b.wait_for(LanEventKind::kSync, std::chrono::milliseconds(300)), std::nullopt);
}

TEST(Loopback, SyncAnsweredAfterTheDeviceWasUnpairedIsRefused) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  auto pulling = std::async(std::launch::async, [&] { return awaited(a.service->sync_pull(b.fp())); });
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kSync);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(b.service->untrust(a.fp()));
  ASSERT_TRUE(b.service->respond_sync(std::get<ApprovalRequest>(asked->payload).request_id, true, "subscriptions"));
  LanResult<std::string> payload = pulling.get();
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, LanErrorKind::kRejected);
}

TEST(Loopback, SyncCarriesTheReleasedPayload) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  for (bool accept : {true, false}) {
    auto pulling = std::async(std::launch::async, [&] { return awaited(a.service->sync_pull(b.fp())); });
    std::optional<LanEvent> asked = b.wait_for(LanEventKind::kSync);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(b.service->respond_sync(std::get<ApprovalRequest>(asked->payload).request_id, accept, ""));
    LanResult<std::string> payload = pulling.get();
    if (accept) {
      ASSERT_TRUE(payload) << payload.error().display();
      EXPECT_EQ(*payload, "");
    } else {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().kind, LanErrorKind::kRejected);
    }
  }
}

TEST(Loopback, TextsRepeatConflictAndPendingLimit) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  std::string id = platform::random_uuid();
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto message = [&](const std::string& text) {
    return write_json(TextRequest{upper_id, a.service->local_device(), text});
  };
  const DeviceIdentity* a_id = &a.service->identity();

  // Untrusted sender: the text waits for B's user.
  auto first = std::async(std::launch::async, [&] {
    return request(post(b.address(), "/api/quenmoor/v1/messages", message("hello"), a_id));
  });
  std::optional<LanEvent> offer = b.wait_for(LanEventKind::kIncoming);
  ASSERT_TRUE(offer);
  const auto& incoming = std::get<IncomingOffer>(offer->payload);
  EXPECT_EQ(incoming.text, std::optional<std::string>("hello"));
  EXPECT_EQ(incoming.peer_alias, "Alpha");
  ASSERT_TRUE(b.service->respond_incoming(incoming.task_id, true, std::nullopt));
  LanResult<PeerResponse> taken = first.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200u);
  std::optional<LanEvent> text = b.wait_for(LanEventKind::kText);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<HistoryRecord>(text->payload).peer_fingerprint, a.fp());

  // The same message again: 200, no second row, no second event.
  LanResult<PeerResponse> repeat = request(post(b.address(), "/api/quenmoor/v1/messages", message("hello"), a_id));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->status, 200u);
  EXPECT_EQ(b.wait_for(LanEventKind::kText, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(b.service->conversation(a.fp()).size(), 1u);
  // The same id with another text: 409.
  LanResult<PeerResponse> conflict = request(post(b.address(), "/api/quenmoor/v1/messages", message("bye"), a_id));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409u);

  // Four texts waiting for the user, then a fifth: 429 at once.
  std::vector<std::future<LanResult<PeerResponse>>> waiting;
  for (int i = 0; i < 4; ++i) {
    std::string body = write_json(TextRequest{platform::random_uuid(), a.service->local_device(), "wait " + std::to_string(i)});
    waiting.push_back(std::async(std::launch::async, [&, body] {
      return request(post(b.address(), "/api/quenmoor/v1/messages", body, a_id));
    }));
  }
  std::vector<std::string> offers;
  for (int i = 0; i < 4; ++i) {
    std::optional<LanEvent> e = b.wait_for(LanEventKind::kIncoming);
    ASSERT_TRUE(e);
    offers.push_back(std::get<IncomingOffer>(e->payload).task_id);
  }
  std::string fifth = write_json(TextRequest{platform::random_uuid(), a.service->local_device(), "fifth"});
  LanResult<PeerResponse> busy = request(post(b.address(), "/api/quenmoor/v1/messages", fifth, a_id));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429u);
  for (const std::string& task : offers) ASSERT_TRUE(b.service->respond_incoming(task, false, std::nullopt));
  for (auto& w : waiting) {
    LanResult<PeerResponse> refused = w.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
  }
}

TEST(Loopback, TrustedTextsArriveWithoutAskingAndAreStoredOnBothSides) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  LanResult<HistoryRecord> sent = awaited(a.service->send_text(b.fp(), "over here"));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sent->direction, "send");
  EXPECT_EQ(sent->peer_fingerprint, b.fp());
  ASSERT_TRUE(b.wait_for(LanEventKind::kText));
  EXPECT_EQ(a.service->conversation(b.fp()).size(), 1u);
  std::vector<HistoryRecord> received = b.service->conversation(a.fp());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, std::optional<std::string>("over here"));
  LanResult<HistoryRecord> blank = awaited(a.service->send_text(b.fp(), "\xE3\x80\x80"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, LanErrorKind::kInvalidText);
  ASSERT_TRUE(b.service->set_accept_incoming(false));
  LanResult<HistoryRecord> off = awaited(a.service->send_text(b.fp(), "refused"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, LanErrorKind::kRejected);
}

// A paired device that floods texts gets its share and no more: 429 beyond
// it, nothing stored or announced, and the conversation's read stays small.
TEST(Loopback, APeersTextsAreHeldToItsShare) {
  LoopbackPeer a("Alpha"), b("Beta");
  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  const DeviceIdentity* a_id = &a.service->identity();
  const std::string long_text(65000, 'x');
  auto send = [&](const std::string& text) {
    std::string body = write_json(TextRequest{platform::random_uuid(), a.service->local_device(), text});
    LanResult<PeerResponse> answer = request(post(b.address(), "/api/quenmoor/v1/messages", body, a_id));
    return answer ? answer->status : 0u;
  };
  std::map<unsigned, int> statuses;
  for (int i = 0; i < 40; ++i) statuses[send(long_text)]++;
  // Within a minute: as many 65,000-byte texts as fit in 512 KiB.
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{200, 8}, {429, 32}}));
  std::uint64_t stored = *b.service->store()->received_text_bytes(a.fp());
  EXPECT_EQ(stored, 8u * 65000);

  // What the store already holds of a peer counts too: a device with a
  // fresh window but 16 MiB of texts kept is refused.
  LoopbackPeer c("Gamma");
  ASSERT_TRUE(b.service->store()->trust_device(c.fp(), "Gamma"));
  for (int i = 0; i < 256; ++i) {
    HistoryRecord old = text_history_record(platform::random_uuid(), "receive", "Gamma", std::string(65536, 'o'), 1);
    ASSERT_TRUE(b.service->store()->insert_text(old, c.fp()));
  }
  std::string body = write_json(TextRequest{platform::random_uuid(), c.service->local_device(), "hi"});
  EXPECT_EQ(request(post(b.address(), "/api/quenmoor/v1/messages", body, &c.service->identity()))->status, 429u);
  EXPECT_FALSE(b.wait_for(LanEventKind::kIncoming, std::chrono::milliseconds(100)));

  // The conversation is read a page at a time.
  std::vector<HistoryRecord> page = b.service->conversation(c.fp());
  std::uint64_t bytes = 0;
  for (const HistoryRecord& r : page) bytes += r.text ? r.text->size() : 0;
  EXPECT_LE(bytes, 1024u * 1024);
  ASSERT_FALSE(page.empty());
  EXPECT_LT(page.size(), 256u);
  std::vector<HistoryRecord> earlier = b.service->conversation(
      c.fp(), LanStorage::ConversationCursor{page.front().finished_at, page.front().id});
  ASSERT_FALSE(earlier.empty());
  EXPECT_TRUE(earlier.back().finished_at < page.front().finished_at ||
              (earlier.back().finished_at == page.front().finished_at && earlier.back().id < page.front().id));
}

// Strangers with throw-away certificates take everything unpaired senders
// may hold (the texts that wait for the user, their places in the quota):
// a device paired right after still has its first text taken at once.
TEST(Loopback, StrangersTextsNeverLockOutAPairedDevice) {
  LanTimings patient = fixtures::short_timings();
  patient.offer_wait = std::chrono::seconds(60);  // the strangers' texts keep waiting throughout
  LoopbackPeer a("Alpha"), b("Beta", patient);
  qm::test::TempDir certificates;
  constexpr int kStrangers = 300;
  std::vector<DeviceIdentity> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    LanResult<DeviceIdentity> made = load_or_create_device_identity(certificates.path() / std::to_string(i));
    ASSERT_TRUE(made) << made.error().display();
    strangers.push_back(std::move(*made));
  }
  auto text_from = [&](const DeviceIdentity& identity) {
    DeviceInfo info = a.service->local_device();
    info.alias = "Stranger";
    std::string body = write_json(TextRequest{platform::random_uuid(), info, "buy now"});
    LanResult<PeerResponse> answer = request(post(b.address(), "/api/quenmoor/v1/messages", body, &identity));
    return answer ? answer->status : 0u;
  };
  std::vector<std::future<unsigned>> waiting;
  for (int i = 0; i < static_cast<int>(kMaxPendingTexts); ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] { return text_from(strangers[i]); }));
    ASSERT_TRUE(b.wait_for(LanEventKind::kIncoming)) << i;
  }
  std::map<unsigned, int> refused;
  for (int i = static_cast<int>(kMaxPendingTexts); i < kStrangers; ++i) refused[text_from(strangers[i])]++;
  EXPECT_EQ(refused, (std::map<unsigned, int>{{429, kStrangers - static_cast<int>(kMaxPendingTexts)}}));

  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  for (const char* text : {"first words", "and more"}) {
    LanResult<HistoryRecord> sent = awaited(a.service->send_text(b.fp(), text));
    ASSERT_TRUE(sent) << text << ": " << sent.error().display();
    std::optional<LanEvent> arrived = b.wait_for(LanEventKind::kText);
    ASSERT_TRUE(arrived) << text;
    EXPECT_EQ(std::get<HistoryRecord>(arrived->payload).text, std::optional<std::string>(text));
  }
  ASSERT_TRUE(b.service->set_accept_incoming(false));
  b.service->stop();
  for (auto& w : waiting) EXPECT_NE(w.get(), 200u);
}

// A plain TCP connection to `peer` from `from` (any address of 127/8 is
// this machine) that says nothing.
platform::UniqueFd connect_silent(const Endpoint& peer, const char* from = "127.0.0.1") {
  return test::connect_silent(peer.port, from);
}

std::string fate(const platform::UniqueFd& fd, std::chrono::seconds wait) { return test::fate(fd, wait); }

// Idle connections of one address cannot take every connection (and
// descriptor) of the server: beyond its share they are closed as soon as
// they are accepted, while another address is still let in.
TEST(Loopback, OneAddressHoldsOnlyItsShareOfConnections) {
  LoopbackPeer b("Beta", [](LanServiceOptions& o) { o.timings.handshake = std::chrono::minutes(2); });
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(connect_silent(b.address()));
    ASSERT_TRUE(held.back().valid());
  }
  platform::UniqueFd extra = connect_silent(b.address());
  ASSERT_TRUE(extra.valid());
  EXPECT_EQ(fate(extra, std::chrono::seconds(60)), "closed");
  EXPECT_EQ(fate(held.front(), std::chrono::seconds(1)), "open");
  platform::UniqueFd other = connect_silent(b.address(), "127.0.0.2");
  ASSERT_TRUE(other.valid());
  EXPECT_EQ(fate(other, std::chrono::seconds(1)), "open");
}

// A plain server with one route, GET /ping, on an io_context of its own.
class PingServer {
 public:
  explicit PingServer(LanTimings timings) : work_(io_.get_executor()) {
    Route ping{Method::kGet, "/ping", Route::Body::kNone, kDefaultBodyLimit,
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return text_response(200, "pong"); }, {}};
    auto started = HttpServer::start(io_, "127.0.0.1", 0, nullptr, {ping}, timings);
    if (!started) ADD_FAILURE() << started.error().display();
    server_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PingServer() {
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->local_endpoint().port; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

// Sends `text` on `fd` and answers the status line of the answer, read
// whole (up to the ping's body); "" for none within five seconds.
std::string status_line(const platform::UniqueFd& fd, const std::string& text) {
  if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got;
  char chunk[512];
  while (!got.ends_with("\r\n\r\npong")) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// One host with nine addresses trickles request heads on as many
// connections as it may open: each address keeps only its share of
// unfinished heads, every head must be whole within the head limit, and a
// peer at another address is answered all the while.
TEST(Loopback, TrickledHeadsOfManyAddressesLeaveRoomForOthers) {
  LanTimings timings = fixtures::short_timings();
  timings.head = std::chrono::milliseconds(1500);
  PingServer server(timings);
  std::vector<platform::UniqueFd> trickling;
  for (int address = 2; address <= 10; ++address) {
    std::string from = "127.0.0." + std::to_string(address);
    for (int i = 0; i < 32; ++i) {
      platform::UniqueFd fd = connect_silent(Endpoint{"127.0.0.1", server.port()}, from.c_str());
      ASSERT_TRUE(fd.valid()) << from;
      std::string part = "GET /ping HTTP/1.1\r\nHost: x\r\n";  // no end of head
      ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
      trickling.push_back(std::move(fd));
    }
  }
  for (int i = 0; i < 5; ++i) {
    platform::UniqueFd peer = connect_silent(Endpoint{"127.0.0.1", server.port()});
    EXPECT_EQ(status_line(peer, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK")
        << "refused at try " << i;
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fate(trickling.front(), std::chrono::seconds(30)), "closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the head limit did not hold";
}

// The head limit is no idle limit: a kept-alive connection may wait longer
// than it between requests.
TEST(Loopback, AKeptAliveConnectionMayRestLongerThanTheHeadLimit) {
  LanTimings timings = fixtures::short_timings();
  timings.head = std::chrono::milliseconds(300);
  PingServer server(timings);
  platform::UniqueFd peer = connect_silent(Endpoint{"127.0.0.1", server.port()});
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(status_line(peer, ping), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(status_line(peer, ping), "HTTP/1.1 200 OK");
}

// A connection that never starts its TLS handshake holds a descriptor and
// memory for nothing: it is dropped after a few seconds of silence, long
// before the limit of a handshake that is under way.
TEST(Loopback, ASilentConnectionIsDroppedBeforeTheHandshakeLimit) {
  LoopbackPeer b("Beta", [](LanServiceOptions& o) { o.timings.handshake = std::chrono::minutes(2); });
  platform::UniqueFd silent = connect_silent(b.address());
  ASSERT_TRUE(silent.valid());
  EXPECT_EQ(fate(silent, std::chrono::seconds(60)), "closed");
}

TEST(Loopback, PinningRefusesAPeerWhoseCertificateChanged) {
  LoopbackPeer a("Alpha");
  auto b_dir = std::make_shared<qm::test::TempDir>();
  std::uint16_t port = 0;
  std::string old_fp;
  {
    LoopbackPeer b(b_dir, "Beta", fixtures::short_timings(), 0);
    port = b.address().port;
    old_fp = b.fp();
    ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
    b.service->stop();
  }
  std::filesystem::remove(b_dir->path() / "store" / "device-key.der");
  LoopbackPeer b2(b_dir, "Beta", fixtures::short_timings(), port);
  ASSERT_NE(b2.fp(), old_fp);
  LanStatus paired = awaited(a.service->pair_with(old_fp));
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().kind, LanErrorKind::kHttp);
  EXPECT_EQ(paired.error().text, "the peer's certificate fingerprint does not match");
  EXPECT_EQ(b2.wait_for(LanEventKind::kPair, std::chrono::milliseconds(200)), std::nullopt);
  LanStatus unknown = awaited(a.service->pair_with("no-such-device"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, LanErrorKind::kUntrusted);
}

TEST(Loopback, LocalSendV2SenderWithoutCertificate) {
  LoopbackPeer b("Beta");
  DeviceInfo v2{"Phone", "2.1", "Pixel", DeviceType::kPhone, "ABCDEF", 53317, PeerProtocol::kHttps, true};
  PeerRequest info;
  info.peer = b.address();
  info.target = "/api/localsend/v2/info";
  LanResult<PeerResponse> got = request(info);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->status, 200u);
  ReadResult<DeviceInfo> read = read_device_info(got->body, Trailing::kRefuse);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value->fingerprint, b.fp());

  LanResult<PeerResponse> reg = request(post(b.address(), "/api/localsend/v2/register", write_json(v2), nullptr));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200u);
  EXPECT_EQ(b.wait_for(LanEventKind::kDevices, std::chrono::milliseconds(300)), std::nullopt);  // unpaired, unrecorded

  std::string offer = R"({"info":)" + write_json(v2) +
                      R"(,"files":{"f1":{"id":"f1","fileName":"a.jpg","size":10,"fileType":"image/jpeg"}}})";
  LanResult<PeerResponse> prepared = request(post(b.address(), "/api/localsend/v2/prepare-upload", offer, nullptr));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->status, 403u);  // nobody answered the offer in time

  struct Bad {
    std::string name;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"no content type", write_json(v2), "", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", write_json(v2), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"missing field", R"({"alias":"a","version":"2"})", "application/vnd.x+json; charset=utf-8", 422,
       "Failed to deserialize the JSON body into the target type: missing field `fingerprint`"},
  };
  for (const Bad& c : bad) {
    PeerRequest r = post(b.address(), "/api/localsend/v2/register", c.body, nullptr);
    r.content_type = c.content_type;
    LanResult<PeerResponse> answer = request(r);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body.rfind(c.text, 0), 0u) << c.name << ": " << answer->body;
  }
  // Own routes need the caller's certificate.
  LanResult<PeerResponse> pair = request(post(b.address(), "/api/quenmoor/v1/pair", write_json(v2), nullptr));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 400u);
}

TEST(Loopback, RouterLimitsAndMethods) {
  LoopbackPeer a("Alpha"), b("Beta");
  const DeviceIdentity* a_id = &a.service->identity();
  std::string text = write_json(TextRequest{platform::random_uuid(), a.service->local_device(), ""});  // blank: 400 in the handler
  std::string at_limit = text + std::string(kMessageBodyLimit - text.size(), ' ');
  LanResult<PeerResponse> fits = request(post(b.address(), "/api/quenmoor/v1/messages", at_limit, a_id));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 400u);
  LanResult<PeerResponse> over = request(post(b.address(), "/api/quenmoor/v1/messages", at_limit + " ", a_id));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");

  PeerRequest get_register;
  get_register.peer = b.address();
  get_register.target = "/api/localsend/v2/register";
  get_register.identity = a_id;
  LanResult<PeerResponse> wrong = request(get_register);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405u);
  LanResult<PeerResponse> post_info = request(post(b.address(), "/api/localsend/v2/info", "", a_id));
  ASSERT_TRUE(post_info);
  EXPECT_EQ(post_info->status, 405u);
  LanResult<PeerResponse> unknown = request(post(b.address(), "/nope", "", a_id));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
}

}  // namespace
}  // namespace qm::lan

namespace qm::lan {
namespace {

TEST(Loopback, StopEndsRequestsThatWaitForTheUser) {
  LanTimings patient = fixtures::short_timings();
  patient.approval_wait = std::chrono::seconds(60);
  fixtures::LoopbackPeer a("Alpha"), b("Beta", patient);
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  auto pairing = std::async(std::launch::async, [&] { return awaited(a.service->pair_with(b.fp())); });
  ASSERT_TRUE(b.wait_for(LanEventKind::kPair));
  b.service->stop();  // after the grace period the waiting request is cancelled and its connection closed
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the request outlived the stop";
  LanStatus paired = pairing.get();
  ASSERT_FALSE(paired);
  EXPECT_NE(paired.error().kind, LanErrorKind::kRejected);  // cut off, not answered
  EXPECT_FALSE(b.service->running());
  EXPECT_FALSE(b.service->respond_pair("anything", true));
}

}  // namespace
}  // namespace qm::lan
