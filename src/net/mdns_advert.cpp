#include "net/mdns_advert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "net/lan_ips.h"

namespace merovane {
namespace {

constexpr std::size_t kMaxLabelChars = 50;
constexpr std::size_t kMaxDnsLabelBytes = 63;   // RFC 1035
constexpr std::size_t kMaxTxtStringBytes = 255;  // RFC 6763 6.1
constexpr const char* kDefaultLabel = "Merovane PC";
// Renames in a row without the service being established. A conflict that
// survives this many is not about the instance name (another PC announces
// the same host name, as when a copied configuration carries the same
// device id), and renaming further would only flood the link.
constexpr int kMaxRenames = 10;
// Between attempts to reach a daemon that is not there or does not answer.
constexpr int kRetrySeconds = 5;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

namespace {

// Everything of one announcement. Made by advertise_mdns, then owned and
// used only by the responder's thread, which frees it when it ends.
struct Responder {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiWatch* release_watch = nullptr;
  AvahiTimeout* reconnect = nullptr;
  UniqueFd release;  // read end; end of input once the MdnsAdvert is gone
  bool published = false;
  bool connect_failed = false;  // the last attempt to reach the daemon failed
  int connect_error = 0;
  int renames = 0;

  std::string label;
  std::string host;
  std::vector<std::uint32_t> addresses;
  std::uint16_t port = 0;
  std::vector<std::string> txt;

  Responder() = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ~Responder() {
    // Freeing the group asks the daemon to withdraw the records (it sends
    // the goodbye packets), then the client's connection closes; a frozen
    // daemon delays only this thread.
    if (group) avahi_entry_group_free(group);
    if (client) avahi_client_free(client);
    if (poll) avahi_simple_poll_free(poll);  // frees the watch and the timeout
  }

  std::string full_name() const { return fmt::format("{}.{}.local.", label, kMdnsServiceType); }

  // The responder's thread: every call to the daemon is made here.
  void run() {
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    release_watch = api->watch_new(api, release.get(), AVAHI_WATCH_IN, &Responder::on_release, this);
    reconnect = api->timeout_new(api, nullptr, &Responder::on_reconnect, this);
    if (!release_watch || !reconnect) {
      log_warn(log_target::net, "mDNS: cannot watch for the end of {}; not advertising", full_name());
      return;
    }
    connect();
    while (avahi_simple_poll_iterate(poll, -1) == 0) {
    }
  }

  void connect() {
    // NO_FAIL: without a daemon the client waits for one to appear (a login
    // autostart may run before avahi-daemon) instead of failing.
    client = avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Responder::on_client, this,
                              &connect_error);
    if (client) {
      connect_failed = false;
      return;
    }
    // No system bus at all, or a daemon that does not answer: try again
    // later, saying so once.
    if (!connect_failed) {
      log_warn(log_target::net, "mDNS: cannot reach avahi-daemon: {}; trying again every {} s", avahi_strerror(connect_error),
               kRetrySeconds);
    }
    connect_failed = true;
    schedule_reconnect(kRetrySeconds);
  }

  // Returns an avahi error code.
  int publish() {
    published = false;
    if (!group) {
      group = avahi_entry_group_new(client, &Responder::on_group, this);
      if (!group) return avahi_client_errno(client);
    } else {
      avahi_entry_group_reset(group);
    }
    for (const auto address : addresses) {
      AvahiAddress a{};
      a.proto = AVAHI_PROTO_INET;
      a.data.ipv4.address = htonl(address);
      // Without NO_REVERSE avahi also claims the reverse name of the address,
      // which its own host name already holds ("Local name collision").
      const int r = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                                  host.c_str(), &a);
      if (r < 0) return r;
    }
    int r = add_service();
    // Another client of this daemon holds the name: take the next one, as a
    // conflict on the network would.
    for (int tries = 0; r == AVAHI_ERR_COLLISION && tries < kMaxRenames; ++tries) {
      rename();
      r = add_service();
    }
    if (r < 0) return r;
    r = avahi_entry_group_commit(group);
    if (r < 0) return r;
    published = true;
    return AVAHI_OK;
  }

  int add_service() {
    // Phones may read the properties in order. Although the list type
    // prepends, adding in wire order is what keeps that order on the wire
    // (avahi-browse prints it reversed; scripts/mdns-test.sh reads the wire).
    AvahiStringList* list = nullptr;
    for (const auto& p : txt) {
      list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    }
    std::string type(kMdnsServiceType);
    const int r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       static_cast<AvahiPublishFlags>(0), label.c_str(), type.c_str(),
                                                       nullptr, host.c_str(), port, list);
    avahi_string_list_free(list);
    return r;
  }

  void rename() {
    char* next = avahi_alternative_service_name(label.c_str());
    log_info(log_target::net, "mDNS: {} is taken, advertising {} instead", label, next);
    label = next;
    avahi_free(next);
  }

  // The "advertising" line waits for the daemon's word that the records
  // are established (on_group).
  void publish_or_log() {
    const int r = publish();
    if (r < 0) log_warn(log_target::net, "mDNS: cannot advertise {}: {}", full_name(), avahi_strerror(r));
  }

  static void on_release(AvahiWatch*, int, AvahiWatchEvent, void* data) {
    auto* self = static_cast<Responder*>(data);
    avahi_simple_poll_quit(self->poll);
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<Responder*>(data);
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION:
        if (++self->renames > kMaxRenames) {
          log_warn(log_target::net, "mDNS: {} conflicts on the network after {} renames; another PC may announce {}; not advertising",
                   self->full_name(), kMaxRenames, self->host);
          avahi_entry_group_reset(g);
          break;
        }
        self->rename();
        self->publish_or_log();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log_warn(log_target::net, "mDNS: cannot advertise {}: {}", self->full_name(),
                 avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->renames = 0;
        log_info(log_target::net, "mDNS: advertising {} on port {}", self->full_name(), self->port);
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* data) {
    auto* self = static_cast<Responder*>(data);
    self->client = c;  // also called from inside avahi_client_new
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (!self->published) self->publish_or_log();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)claiming its own host name; our records go out
        // again once it runs.
        if (self->group) avahi_entry_group_reset(self->group);
        self->published = false;
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          // The daemon stopped or restarted. The client cannot be freed
          // inside its own callback, so a zero timeout replaces it.
          log_info(log_target::net, "mDNS: avahi-daemon went away; waiting for it to return");
          self->schedule_reconnect(0);
        } else {
          log_warn(log_target::net, "mDNS: responder failed: {}", avahi_strerror(avahi_client_errno(c)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        log_debug(log_target::net, "mDNS: waiting for avahi-daemon to advertise {}", self->full_name());
        break;
    }
  }

  void schedule_reconnect(int seconds) {
    timeval at{};
    avahi_elapse_time(&at, static_cast<unsigned>(seconds) * 1000, 0);
    avahi_simple_poll_get(poll)->timeout_update(reconnect, &at);
  }

  static void on_reconnect(AvahiTimeout* t, void* data) {
    auto* self = static_cast<Responder*>(data);
    avahi_simple_poll_get(self->poll)->timeout_update(t, nullptr);
    if (self->client) avahi_client_free(self->client);  // frees the group too
    self->client = nullptr;
    self->group = nullptr;
    self->published = false;
    self->connect();
  }
};

}  // namespace

std::string mdns_instance_label(std::string_view pc_name) {
  std::string label;
  std::size_t chars = 0;
  for (const char c : pc_name) {
    if (c == '.') continue;
    if (!is_continuation(c)) {
      if (chars == kMaxLabelChars) break;
      ++chars;
    }
    label.push_back(c);
  }
  return label.empty() ? std::string(kDefaultLabel) : label;
}

std::string mdns_dns_label(std::string_view pc_name) {
  // The daemon takes names over D-Bus, which refuses text that is not UTF-8.
  std::string label = utf8_lossy(mdns_instance_label(pc_name));
  if (label.size() > kMaxDnsLabelBytes) {
    std::size_t end = kMaxDnsLabelBytes;
    while (end > 0 && is_continuation(label[end])) --end;
    label.resize(end);
  }
  return label;
}

Result<std::vector<std::string>> mdns_txt_properties(std::string_view device_id, std::string_view pc_name) {
  std::vector<std::string> props{"v=1", fmt::format("id={}", device_id), fmt::format("name={}", pc_name)};
  for (const auto& p : props) {
    if (p.size() > kMaxTxtStringBytes) {
      return Error(fmt::format("TXT property {} is longer than {} bytes", p.substr(0, p.find('=')), kMaxTxtStringBytes));
    }
  }
  return props;
}

Result<MdnsAdvert> advertise_mdns(std::string_view pc_name, std::string_view device_id, std::uint16_t port) {
  MEROVANE_ASSIGN_OR_RETURN(auto txt, mdns_txt_properties(device_id, pc_name));
  auto r = std::make_unique<Responder>();
  r->host = utf8_lossy(fmt::format("merovane-{}.local", device_id));
  r->txt = std::move(txt);
  r->addresses = list_lan_ips();
  r->label = mdns_dns_label(pc_name);
  r->port = port;
  // Taken before the thread starts: from then on a name conflict may change
  // the label on that thread.
  std::string full_name = r->full_name();

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error("cannot make the mDNS responder's pipe: " + errno_text(errno));
  r->release = UniqueFd(ends[0]);
  UniqueFd release(ends[1]);
  r->poll = avahi_simple_poll_new();
  if (!r->poll) return Error("cannot create the mDNS responder's event loop");
  auto started = spawn_detached("mdns", [r = std::shared_ptr<Responder>(std::move(r))] { r->run(); });
  if (!started.ok()) return Error("cannot start the mDNS responder's thread: " + started.error().message());
  return MdnsAdvert(std::move(full_name), std::move(release));
}

}  // namespace merovane
