// A small announcer around advertise_mdns for scripts/mdns-test.sh, which
// runs it inside network namespaces against a private avahi-daemon.
//
//   mdns_announce --name NAME --id DEVICE_ID --port PORT
//
// Commands on standard input, one a line:
//   rename NAME   drop the announcement, then announce NAME
//   withdraw      drop the announcement
//   announce      announce the current name again
//   quit          (or the end of input) drop the announcement and exit 0
// Prints "advertised FULL_NAME", "failed TEXT" and "withdrawn in N us" on
// standard output ("advertised" when advertise_mdns returned; the daemon's
// registration shows in the log); the library's log goes to standard error.
// Exits 3 when the first announcement fails, 2 on a bad command line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "base/log.h"
#include "net/mdns_advert.h"

namespace {

using merovane::MdnsAdvert;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

bool announce(std::optional<MdnsAdvert>& advert, const std::string& name, const std::string& id, std::uint16_t port) {
  auto r = merovane::advertise_mdns(name, id, port);
  if (!r.ok()) {
    say("failed " + r.error().message());
    return false;
  }
  advert = std::move(r).value();
  say("advertised " + advert->full_name());
  return true;
}

void withdraw(std::optional<MdnsAdvert>& advert) {
  if (!advert) return;
  const auto t0 = std::chrono::steady_clock::now();
  advert.reset();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  say("withdrawn in " + std::to_string(us.count()) + " us");
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, id;
  long port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--name") {
      name = argv[i + 1];
    } else if (key == "--id") {
      id = argv[i + 1];
    } else if (key == "--port") {
      port = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  if (id.empty() || port < 0 || port > 65535 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: mdns_announce --name NAME --id DEVICE_ID --port PORT\n");
    return 2;
  }
  merovane::log_init_from_env();
  const auto p = static_cast<std::uint16_t>(port);

  std::optional<MdnsAdvert> advert;
  if (!announce(advert, name, id, p)) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "withdraw") {
      withdraw(advert);
    } else if (line == "announce") {
      withdraw(advert);
      announce(advert, name, id, p);
    } else if (line.rfind("rename ", 0) == 0) {
      withdraw(advert);
      name = line.substr(7);
      announce(advert, name, id, p);
    } else if (!line.empty()) {
      say("unknown command " + line);
    }
  }
  withdraw(advert);
  return 0;
}
