#include "net/mdns_advert.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <fmt/format.h>

#include <utility>

#include "base/log.h"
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

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Error avahi_error(int code) { return Error(avahi_strerror(code)); }

}  // namespace

struct MdnsAdvert::Responder {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* reconnect = nullptr;
  bool thread_running = false;
  // Set once advertise_mdns has made its own first attempt: from then on the
  // client's callbacks publish by themselves (a late daemon start-up, a
  // daemon restart, a name conflict).
  bool started = false;
  bool published = false;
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
    // The thread goes first, so nothing below runs beside a callback and no
    // lock of ours is held across the D-Bus calls. Freeing the group asks the
    // daemon to withdraw the records (it sends the goodbye packets), then the
    // client's connection closes; neither waits for the network.
    if (thread_running) avahi_threaded_poll_stop(poll);
    if (group) avahi_entry_group_free(group);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);  // frees the reconnect timeout too
  }

  std::string full_name() const { return fmt::format("{}.{}.local.", label, kMdnsServiceType); }

  // Runs before the responder's thread starts or on that thread (with its
  // lock held). Returns an avahi error code.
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

  void publish_or_log() {
    const int r = publish();
    if (r < 0) {
      log_warn(log_target::net, "mDNS: cannot advertise {}: {}", full_name(), avahi_strerror(r));
    } else {
      log_info(log_target::net, "mDNS: advertising {} on port {}", full_name(), port);
    }
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<Responder*>(data);
    if (!self->started) return;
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
        log_warn(log_target::net, "mDNS: announcement of {} failed: {}", self->full_name(),
                 avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->renames = 0;
        log_debug(log_target::net, "mDNS: {} established", self->full_name());
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* data) {
    auto* self = static_cast<Responder*>(data);
    self->client = c;  // also called from inside avahi_client_new
    if (!self->started) return;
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
          self->schedule_reconnect();
        } else {
          log_warn(log_target::net, "mDNS: responder failed: {}", avahi_strerror(avahi_client_errno(c)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void schedule_reconnect() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    if (reconnect) {
      api->timeout_update(reconnect, &now);
    } else {
      reconnect = api->timeout_new(api, &now, &Responder::on_reconnect, this);
    }
  }

  static void on_reconnect(AvahiTimeout* t, void* data) {
    auto* self = static_cast<Responder*>(data);
    avahi_threaded_poll_get(self->poll)->timeout_update(t, nullptr);
    if (self->client) avahi_client_free(self->client);  // frees the group too
    self->client = nullptr;
    self->group = nullptr;
    self->published = false;
    int error = 0;
    // NO_FAIL: wait for the daemon to come back instead of failing now.
    self->client = avahi_client_new(avahi_threaded_poll_get(self->poll), AVAHI_CLIENT_NO_FAIL, &Responder::on_client,
                                    self, &error);
    if (!self->client) {
      log_warn(log_target::net, "mDNS: cannot reconnect to avahi-daemon: {}", avahi_strerror(error));
    }
  }
};

MdnsAdvert::MdnsAdvert(std::string full_name, std::unique_ptr<Responder> responder)
    : full_name_(std::move(full_name)), responder_(std::move(responder)) {}
MdnsAdvert::MdnsAdvert(MdnsAdvert&&) noexcept = default;
MdnsAdvert& MdnsAdvert::operator=(MdnsAdvert&&) noexcept = default;
MdnsAdvert::~MdnsAdvert() = default;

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
  auto r = std::make_unique<MdnsAdvert::Responder>();
  r->poll = avahi_threaded_poll_new();
  if (!r->poll) return Error("cannot create the mDNS responder's event loop");
  int error = 0;
  // No AVAHI_CLIENT_NO_FAIL: without a daemon this fails at once ("Daemon
  // not running") instead of waiting for one.
  r->client = avahi_client_new(avahi_threaded_poll_get(r->poll), static_cast<AvahiClientFlags>(0),
                               &MdnsAdvert::Responder::on_client, r.get(), &error);
  if (!r->client) return avahi_error(error);

  r->host = utf8_lossy(fmt::format("merovane-{}.local", device_id));
  auto txt = mdns_txt_properties(device_id, pc_name);
  if (!txt.ok()) return std::move(txt).take_error();
  r->txt = std::move(txt).value();
  r->addresses = list_lan_ips();
  r->label = mdns_dns_label(pc_name);
  r->port = port;

  // While the daemon is still claiming its host name the client is not
  // running yet; the announcement then goes out from the callback.
  if (avahi_client_get_state(r->client) == AVAHI_CLIENT_S_RUNNING) {
    const int code = r->publish();
    if (code < 0) return avahi_error(code);
  }
  // Taken before the thread starts: from then on a name conflict may change
  // the label on that thread.
  std::string full_name = r->full_name();
  r->started = true;
  if (avahi_threaded_poll_start(r->poll) < 0) return Error("cannot start the mDNS responder's thread");
  r->thread_running = true;

  log_info(log_target::net, "mDNS: advertising {} on port {}", full_name, port);
  return MdnsAdvert(std::move(full_name), std::move(r));
}

}  // namespace merovane
