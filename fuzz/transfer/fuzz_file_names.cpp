// Whatever a phone puts into a FileBegin, the place it names must stay below
// the receive folder: no absolute path, no "." or ".." step, no separator or
// control character inside a component, no reserved device name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "core/core_state.h"
#include "transfer/file_begin.h"
#include "transfer/incoming_batch.h"
#include "transfer/safe_names.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_component(const std::string& c) {
  require(!c.empty());
  // Room for " (n)" and the part-file suffix within the file system's limit.
  require(c.size() <= merovane::kComponentMax);
  require(c != "." && c != "..");
  require(merovane::is_valid_utf8(c));
  require(c.back() != '.' && c.back() != ' ');
  for (unsigned char b : c) {
    require(b >= 0x20 && b != 0x7F && b != '/' && b != '\\');
  }
  for (std::size_t pos = 0; pos < c.size();) {
    const char32_t cp = merovane::next_code_point(c, pos);
    require(!(cp >= 0x7F && cp <= 0x9F));
  }
}

void check_path(const std::string& received) {
  const std::filesystem::path root = "/receive/root";
  std::filesystem::path place = root;
  for (const std::string& part : merovane::received_parts(received, 1)) {
    check_component(part);
    place /= part;
  }
  const std::string normal = place.lexically_normal().string();
  require(normal.starts_with("/receive/root/") && normal.size() > root.string().size() + 1);
  for (const auto& step : place.lexically_relative(root)) require(step != "..");
  // The part file beside it is one more name in the same folder.
  require((place.parent_path() / (place.filename().string() + ".merovane-part")).lexically_normal().parent_path() ==
          place.lexically_normal().parent_path());
}

// The receive loop itself, on a real folder: a sandbox holding only the
// receive folder, which must still hold only it afterwards, and no entry
// below the receive folder may be a link or lead out of it.
void check_receive(std::span<const std::uint8_t> payload) {
  struct Sandbox {
    Sandbox() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "merovane-fuzz-XXXXXX").string();
      require(::mkdtemp(tmpl.data()) != nullptr);
      path = tmpl;
    }
    ~Sandbox() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Sandbox box;
  const std::filesystem::path& sandbox = box.path;
  static const std::filesystem::path inbox = sandbox / "inbox";
  static auto core = [] {
    auto c = std::make_shared<merovane::CoreState>();
    c->settings.receive_dir = inbox.string();
    return c;
  }();
  std::vector<merovane::Packet> packets;
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileBegin,
                                           std::vector<std::uint8_t>(payload.begin(), payload.end())));
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileData, {'x'}));
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileEnd, {}));
  packets.push_back(merovane::Packet::make(merovane::PacketKind::Bye, {}));
  std::size_t next = 0;
  auto [tx, rx] = merovane::make_channel<merovane::Packet>(8);
  (void)merovane::transfer_receive_loop(core->transfer, [&] { return merovane::Result<merovane::Packet>(packets.at(next++)); }, tx, 1);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(sandbox)) {
    require(e.path() == inbox);
    ++entries;
  }
  require(entries <= 1);
  std::error_code ec;
  const auto root = std::filesystem::canonical(inbox, ec);
  if (!ec) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      require(!e.is_symlink());
      const std::string name = e.path().filename().string();
      require(!name.ends_with(".merovane-part"));
      require(name.size() <= merovane::kNameMax);
      // A name the loop chose itself is a cleaned one, or one numbered from it.
      if (name.size() <= merovane::kComponentMax) check_component(name);
    }
  }
  std::filesystem::remove_all(inbox, ec);
  merovane::MutexLock lock(core->transfer.items_mutex);
  core->transfer.items.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 3) == 3) {
    check_receive(rest);
  } else if (data[0] & 1) {
    // The payload as the phone sends it.
    const merovane::FileBegin begin = merovane::parse_file_begin(rest);
    check_path(begin.path);
  } else {
    // A raw path, invalid UTF-8 included.
    check_path(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
    check_component(merovane::sanitize_component(std::string(reinterpret_cast<const char*>(rest.data()), rest.size())));
  }
  return 0;
}
