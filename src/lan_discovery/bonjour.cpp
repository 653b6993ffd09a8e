/*
 * Announces this device over multicast DNS and turns the announcements of others into device
 * reports. start_bonjour opens the socket, then starts two coroutines: one sends announcements and
 * browse queries on a timer, the other decodes incoming datagrams and either answers a question
 * about us or learns from a response. Learned records collect in two maps, instances and hosts,
 * until an instance has its SRV, TXT and address and can be reported. Socket and maps are used on
 * one strand once the coroutines run, so they need no lock. The returned registration says goodbye
 * when stopped or destroyed.
 */
#include "lan_discovery/bonjour.h"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/shown_text.h"
#include "base/utf8.h"
#include "lan_base/coroutine_group.h"
#include "lan_discovery/mdns_message.h"

namespace qm::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kTtl = 120;
// A DNS label's length byte keeps its top two bits for compression pointers, which leaves six
// bits, so 63 at most.
constexpr std::size_t kMaxLabel = 63;
// Each TXT string is preceded by a one-byte length, and mdns::encode refuses a whole message that
// holds a longer one.
constexpr std::size_t kMaxTxtString = 255;
// Instances heard of but not yet resolved; more are ignored.
constexpr std::size_t kMaxInstances = 256;

// A fingerprint shorter than eight bytes is returned whole, and an empty one gives an empty
// string.
std::string short_fingerprint(std::string_view fp) { return std::string(fp.substr(0, 8)); }

// The cut applies to key and value together: "alias=" takes 6 bytes, so 249 remain for the alias
// itself.
std::string txt_string(std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  return std::string(utf8_prefix(entry, kMaxTxtString));
}

// The first entry that is exactly key, "=" and value wins. For key "fp", "fp=ab" gives "ab", "fp="
// gives an empty value with found set, and a bare "fp" does not match. The found flag is what
// tells an empty value from a missing key.
std::string txt_value(const std::vector<std::string>& txt, std::string_view key, bool* found = nullptr) {
  for (const std::string& entry : txt) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
      if (found) *found = true;
      return entry.substr(key.size() + 1);
    }
  }
  if (found) *found = false;
  return {};
}

}  // namespace

std::string mdns_label(std::string_view alias) {
  std::string label(alias);
  for (char& c : label) {
    // The encoder splits names at every dot, so a dot left in the alias would turn one instance
    // label into two.
    if (c == '.' || c == '\\') c = '_';
  }
  if (trim_unicode_white_space(label).empty()) return "Quenmoor";
  return label;
}

BonjourNames bonjour_names(const BonjourParams& params) {
  std::string fp8 = short_fingerprint(params.fingerprint);
  std::string suffix = "-" + fp8;
  std::string label = mdns_label(params.alias);
  // The alias gives way, never the fingerprint suffix: with eight fingerprint bytes the suffix
  // takes 9 and leaves 54 for the label. The guard keeps the unsigned subtraction from wrapping.
  std::size_t room = kMaxLabel > suffix.size() ? kMaxLabel - suffix.size() : 0;
  BonjourNames names;
  names.instance = std::string(utf8_prefix(label, room)) + suffix;
  names.host = "quenmoor-" + fp8 + ".local.";
  names.txt = {txt_string("fp", params.fingerprint), txt_string("alias", params.alias),
               txt_string("type", device_type_name(params.device_type)), "proto=https", "v=2"};
  return names;
}

namespace {

class Responder final : public BonjourRegistration, public std::enable_shared_from_this<Responder> {
 public:
  // The initialisers lean on the declaration order of the members: socket_ is built from strand_,
  // and names_ reads params_ after the argument has been moved into it.
  Responder(asio::io_context& io, BonjourParams params, DeviceReporter report, LanTimings timings)
      : strand_(asio::make_strand(io)), socket_(strand_), tasks_(io), params_(std::move(params)),
        names_(bonjour_names(params_)), report_(std::move(report)), timings_(timings) {}

  // Must succeed before run(), because it fills interfaces_ and opens the socket both loops use.
  // Nothing runs on the strand yet, so touching the socket directly from the caller's thread is
  // not a race.
  LanStatus open(const InterfaceLister& lister) {
    ASSIGN_OR_RETURN(interfaces_, listen_on_group(socket_, kMdnsPort, asio::ip::make_address_v4(kMdnsGroup), lister));
    error_code ignored;
    socket_.set_option(asio::ip::multicast::hops(255), ignored);  // mDNS sends with TTL 255
    return {};
  }

  void run() {
    // Needs an owning shared_ptr to exist already, so this cannot move into the constructor. The
    // lambdas carry self because the loops they start refer to the object through a plain this.
    auto self = shared_from_this();
    tasks_.spawn([self]() { return self->receive_loop(); }, strand_);
    tasks_.spawn([self]() { return self->announce_and_browse(); }, strand_);
  }

  void stop() override {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      // The goodbye has to precede the close, since send() drops everything once the socket is
      // closed. A TTL of 0 tells listeners that the records are no longer valid.
      self->send(self->announcement(0));  // goodbye
      error_code ignored;
      self->socket_.close(ignored);
    });
    tasks_.stop();
  }

 private:
  mdns::Message announcement(std::uint32_t ttl) const {
    mdns::Message m;
    m.response = true;
    std::string instance = names_.instance + "." + std::string(kServiceType);
    // The PTR leaves cache_flush off because its name, the service type, is shared by every device
    // offering the service. The SRV, TXT and A names belong to this device alone, so those records
    // may replace cached ones.
    mdns::Record ptr{std::string(kServiceType), mdns::kPtr, ttl, false, instance, 0, {}, {}};
    mdns::Record srv{instance, mdns::kSrv, ttl, true, names_.host, params_.port, {}, {}};
    mdns::Record txt{instance, mdns::kTxt, ttl, true, {}, 0, names_.txt, {}};
    m.records = {ptr, srv, txt};
    // One A record per usable interface address, all under the same host name. With no interfaces
    // the message carries no address at all.
    for (const asio::ip::address_v4& a : interfaces_) {
      m.records.push_back(mdns::Record{names_.host, mdns::kA, ttl, true, {}, 0, {}, a.to_string()});
    }
    return m;
  }

  mdns::Message browse_query() const {
    mdns::Message m;
    m.questions.push_back(mdns::Question{std::string(kServiceType), mdns::kPtr});
    return m;
  }

  // One copy out of every interface (or the default route when none).
  void send(const mdns::Message& message) {
    std::string bytes = mdns::encode(message);
    // An empty result means that some name or value could not be encoded, in which case nothing is
    // sent. The open check covers calls made after stop() has closed the socket.
    if (bytes.empty() || !socket_.is_open()) return;
    send_multicast(socket_, interfaces_, udp::endpoint(asio::ip::make_address_v4(kMdnsGroup), kMdnsPort), bytes);
  }

  asio::awaitable<void> announce_and_browse() {
    asio::steady_timer timer(strand_);
    // Announce twice a second apart (RFC 6762 8.3) while browsing with a
    // query interval that doubles up to a minute.
    send(announcement(kTtl));
    send(browse_query());
    std::chrono::milliseconds interval(1000);
    bool announced_again = false;
    // Has no exit of its own: cancelling the timer makes async_wait throw, which ends the
    // coroutine. Queries go out at 0, 1, 3, 7, 15, 31 and 63 seconds, then every 60, because
    // doubling 32 s would give 64 and is capped.
    while (true) {
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
      if (!announced_again) {
        send(announcement(kTtl));
        announced_again = true;
      }
      send(browse_query());
      interval = std::min(interval * 2, std::chrono::milliseconds(60000));
    }
  }

  asio::awaitable<void> receive_loop() {
    co_await receive_datagrams(socket_, 9000, [this](std::string_view bytes, const udp::endpoint&) {
      std::optional<mdns::Message> message = mdns::decode(bytes);
      // A datagram that does not decode is dropped whole; the loop goes on with the next one.
      if (!message) return;
      if (message->response) {
        learn(*message);
      } else {
        answer(*message);
      }
    });
  }

  void answer(const mdns::Message& query) {
    std::string instance = names_.instance + "." + std::string(kServiceType);
    for (const mdns::Question& q : query.questions) {
      bool ours = mdns::same_name(q.name, kServiceType) || mdns::same_name(q.name, instance) ||
                  mdns::same_name(q.name, names_.host);
      if (ours) {
        // One announcement carries the PTR, SRV, TXT and A records together, so it serves whatever
        // type was asked, and one is enough however many questions match.
        send(announcement(kTtl));
        return;
      }
    }
  }

  struct Instance {
    std::string host;
    std::uint16_t port = 0;
    bool has_srv = false;
    std::vector<std::string> txt;
    bool has_txt = false;
  };

  // Works in three passes because the records of a message can come in any order. The first
  // creates instances from PTR records and stores addresses, the second attaches SRV and TXT data
  // to known instances, and the third reports the complete ones. Merging the first two would lose
  // an SRV that stands before its PTR.
  void learn(const mdns::Message& message) {
    std::vector<std::string> touched;
    for (const mdns::Record& r : message.records) {
      if (r.type == mdns::kPtr && mdns::same_name(r.name, kServiceType) && r.ttl > 0) {
        // The bare index expression creates an empty entry or leaves an existing one as it is. At
        // the limit new names are refused while known ones still get through.
        if (instances_.size() < kMaxInstances || instances_.contains(r.target)) instances_[r.target];
        touched.push_back(r.target);
      } else if (r.type == mdns::kA && r.ttl > 0) {
        // A host with several A records keeps the last one read, so a report carries a single
        // address.
        if (hosts_.size() < kMaxInstances || hosts_.contains(r.name)) hosts_[r.name] = r.address;
      }
    }
    for (const mdns::Record& r : message.records) {
      auto it = instances_.find(r.name);
      if (it == instances_.end()) continue;
      if (r.type == mdns::kSrv) {
        it->second.host = r.target;
        it->second.port = r.port;
        it->second.has_srv = true;
      } else if (r.type == mdns::kTxt) {
        it->second.txt = r.txt;
        it->second.has_txt = true;
      }
      touched.push_back(r.name);
    }
    bool need_query = false;
    // A full announcement puts the same name in the list for its PTR, SRV and TXT, and each
    // occurrence is reported, so the reporter has to accept repeats.
    for (const std::string& name : touched) {
      auto it = instances_.find(name);
      if (it == instances_.end()) continue;
      const Instance& inst = it->second;
      // hosts_.end() stands for "address unknown", whether the SRV is missing or its host has not
      // been heard of.
      auto host = inst.has_srv ? find_host(inst.host) : hosts_.end();
      if (!inst.has_srv || !inst.has_txt || host == hosts_.end()) {
        need_query = true;
        continue;
      }
      resolved(inst, host->second);
    }
    if (need_query) resolve_queries();
  }

  // A linear search, because DNS names compare without regard to ASCII case while the map orders
  // its keys by exact bytes. The cap on hosts_ bounds the cost.
  std::map<std::string, std::string>::iterator find_host(const std::string& name) {
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (mdns::same_name(it->first, name)) return it;
    }
    return hosts_.end();
  }

  void resolve_queries() {
    mdns::Message m;
    for (const auto& [name, inst] : instances_) {
      if (!inst.has_srv) m.questions.push_back(mdns::Question{name, mdns::kSrv});
      if (!inst.has_txt) m.questions.push_back(mdns::Question{name, mdns::kTxt});
      if (inst.has_srv && find_host(inst.host) == hosts_.end()) m.questions.push_back(mdns::Question{inst.host, mdns::kA});
      // Checked after an instance has added its questions, at most two, so a query holds up to 32.
      // Instances left out can be asked for by a later call.
      if (m.questions.size() > 30) break;
    }
    if (!m.questions.empty()) send(m);
  }

  void resolved(const Instance& inst, const std::string& ipv4) {
    bool found = false;
    std::string fp = txt_value(inst.txt, "fp", &found);
    // Our own announcements come back through multicast loopback, and the fingerprint is what
    // recognises them.
    if (!found || fp.empty() || fp == params_.fingerprint) return;
    DeviceInfo info;
    info.alias = neutralise_shown_text(txt_value(inst.txt, "alias"));
    bool has_version = false;
    info.version = txt_value(inst.txt, "v", &has_version);
    if (!has_version) info.version = "2";
    bool has_type = false;
    std::string type = txt_value(inst.txt, "type", &has_type);
    if (has_type) info.device_type = device_type_from(type);
    info.fingerprint = fp;
    info.port = inst.port;
    info.protocol = PeerProtocol::kHttps;
    // Moving info is fine here because the endpoint is built from inst and ipv4, not from the
    // moved value.
    if (report_) report_(DeviceReport{std::move(info), Endpoint{ipv4, inst.port}});
  }

  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket socket_;
  CoroutineGroup tasks_;
  BonjourParams params_;
  BonjourNames names_;
  DeviceReporter report_;
  LanTimings timings_;
  std::vector<asio::ip::address_v4> interfaces_;
  // Keyed by the PTR target exactly as received. Nothing is erased, so kMaxInstances limits the
  // entries over the whole life of the registration.
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::string> hosts_;
};

// Holds the responder so stop() can reach it through the interface.
class Registration final : public BonjourRegistration {
 public:
  explicit Registration(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}
  ~Registration() override { stop(); }
  void stop() override {
    // The member is cleared before the call, so a second stop(), such as the destructor's after an
    // explicit one, does nothing. The temporary keeps the responder alive until its stop()
    // returns.
    if (responder_) std::exchange(responder_, nullptr)->stop();
  }

 private:
  std::shared_ptr<Responder> responder_;
};

}  // namespace

LanResult<std::unique_ptr<BonjourRegistration>> start_bonjour(asio::io_context& io, const BonjourParams& params,
                                                              DeviceReporter report, const InterfaceLister& lister,
                                                              const LanTimings& timings) {
  auto responder = std::make_shared<Responder>(io, params, std::move(report), timings);
  // On failure no coroutine has been started yet, so returning just releases the responder.
  RETURN_IF_ERROR(responder->open(lister));
  responder->run();
  return std::unique_ptr<BonjourRegistration>(new Registration(std::move(responder)));
}

}  // namespace qm::lan
