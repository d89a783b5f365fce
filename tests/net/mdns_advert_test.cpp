#include "net/mdns_advert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

#include "testkit/temp_dir.h"

namespace merovane {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kE = "\xc3\xa9";           // é, two bytes
const std::string kBn = "\xe0\xa6\x95";      // ক, three bytes

TEST(MdnsLabel, DotsLeftOutFiftyCharactersKept) {
  struct Case {
    std::string name;
    std::string label;
  };
  const Case cases[] = {
      {"Office.PC", "OfficePC"},
      {"Bob's Laptop \xc3\xbc", "Bob's Laptop \xc3\xbc"},
      {"...", "Merovane PC"},
      {"", "Merovane PC"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {repeat(kE, 60), repeat(kE, 50)},               // characters, not bytes
      {"." + std::string(55, 'b') + ".", std::string(50, 'b')},  // dots do not count
      {std::string(50, 'c') + ".", std::string(50, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_instance_label(c.name), c.label) << c.name;
}

// A DNS label holds 63 bytes; avahi refuses a longer instance name, which
// would leave a PC with a long non-ASCII name undiscoverable.
TEST(MdnsLabel, RegisteredLabelFitsADnsLabelAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string label;
  };
  const Case cases[] = {
      {"Office.PC", "OfficePC"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {repeat(kE, 50), repeat(kE, 31)},   // 62 bytes: a 32nd would split
      {repeat(kBn, 21), repeat(kBn, 21)}, // exactly 63
      {repeat(kBn, 22), repeat(kBn, 21)},
      {"PC\xff", "PC\xef\xbf\xbd"},       // D-Bus takes UTF-8 only
      {"", "Merovane PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_dns_label(c.name), c.label) << c.name;
}

TEST(MdnsTxt, VersionIdNameInOrderWithTheNameAsSet) {
  auto props = mdns_txt_properties("0123456789ab", "Office.PC");
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(*props, (std::vector<std::string>{"v=1", "id=0123456789ab", "name=Office.PC"}));
}

TEST(MdnsTxt, PropertyOver255BytesIsRefused) {
  struct Case {
    std::string id;
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"0123456789ab", std::string(250, 'n'), nullptr},  // "name=" + 250 = 255
      {"0123456789ab", std::string(251, 'n'), "TXT property name is longer than 255 bytes"},
      {"0123456789ab", repeat(kE, 126), "TXT property name is longer than 255 bytes"},  // 252 bytes, 126 letters
      {std::string(252, 'i'), "PC", nullptr},
      {std::string(253, 'i'), "PC", "TXT property id is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    auto props = mdns_txt_properties(c.id, c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(props.ok()) << c.name.size() << " " << c.id.size();
    } else {
      ASSERT_FALSE(props.ok()) << c.name.size() << " " << c.id.size();
      EXPECT_EQ(props.error().message(), c.error);
    }
  }
}

// A system bus that does not exist stands for a machine without
// avahi-daemon; nothing is sent anywhere. Start and release return at once:
// the responder's thread says why it cannot announce, and keeps trying.
TEST(MdnsAdvertise, WithoutADaemonStartsAtOnceAndSaysWhy) {
  testkit::TempDir dir;
  testkit::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs;
  log_set_capture([&](LogLevel, std::string_view, std::string_view m) {
    std::lock_guard lock(mutex);
    logs.emplace_back(m);
    changed.notify_all();
  });
  {
    auto advert = advertise_mdns("Office.PC", "0123456789ab", 47321);
    ASSERT_TRUE(advert.ok()) << advert.error().message();
    EXPECT_EQ(advert->full_name(), "OfficePC._merovane._tcp.local.");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !logs.empty(); }));
  }
  log_set_capture(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "mDNS: cannot reach avahi-daemon: Daemon not running; trying again every 5 s");
}

TEST(MdnsAdvertise, ATooLongNameIsRefusedBeforeAnythingStarts) {
  auto advert = advertise_mdns(std::string(251, 'n'), "0123456789ab", 47321);
  ASSERT_FALSE(advert.ok());
  EXPECT_EQ(advert.error().message(), "TXT property name is longer than 255 bytes");
}

}  // namespace
}  // namespace merovane
