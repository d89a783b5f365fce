// Whatever a phone puts into a FileBegin, the place it names must stay below
// the receive folder: no absolute path, no "." or ".." step, no separator or
// control character inside a component, no reserved device name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/core_state.h"
#include "transfer/file_begin.h"
#include "transfer/incoming_batch.h"
#include "transfer/part_file.h"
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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> file_begin(const std::string& batch, const std::vector<std::string>& parts) {
  merovane::json::Value v = merovane::json::Value::object();
  v.set("batch", batch);
  std::string path;
  for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
  v.set("path", path);
  v.set("size", std::uint64_t{1});
  const std::string text = merovane::json::to_string(v);
  return {text.begin(), text.end()};
}

// The receive loop itself, on a real folder: a sandbox holding only the
// receive folder, which must still hold only it afterwards. Below it there
// is nothing but what the phone named: its folders and its file, each
// cleaned, no link, and no part file once the batch is over. A name that
// ends like a part file is a name like any other; when the phone's file has
// one, a second file whose part file would take that very name follows, and
// the first file must keep its bytes.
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
  const merovane::FileBegin begin = merovane::parse_file_begin(payload);
  // Empty when the program makes up the name ("file-{ms}").
  const std::vector<std::string> named = merovane::split_safe_parts(begin.path);
  // Only for a file right in the receive folder: a later file of a batch
  // that is already complete starts a batch of its own, whose top folder is
  // a new numbered one.
  std::vector<std::string> beside;
  if (named.size() == 1 && named.back().ends_with(merovane::kPartSuffix)) {
    beside = named;
    beside.back().resize(beside.back().size() - merovane::kPartSuffix.size());
    if (merovane::split_safe_parts(beside.back()) != std::vector<std::string>{beside.back()}) beside.clear();
  }

  std::vector<merovane::Packet> packets;
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileBegin,
                                           std::vector<std::uint8_t>(payload.begin(), payload.end())));
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileData, {'x'}));
  packets.push_back(merovane::Packet::make(merovane::PacketKind::FileEnd, {}));
  if (!beside.empty()) {
    packets.push_back(merovane::Packet::make(merovane::PacketKind::FileBegin, file_begin(begin.batch, beside)));
    packets.push_back(merovane::Packet::make(merovane::PacketKind::FileData, {'y'}));
    packets.push_back(merovane::Packet::make(merovane::PacketKind::FileEnd, {}));
  }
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
    // The entry at depth `d` is step `d` of one of the two names.
    const auto fits = [](const std::vector<std::string>& parts, std::size_t d, const std::string& name, bool folder) {
      if (parts.empty()) return d == 0 && !folder && name.starts_with("file-");
      return d < parts.size() && parts[d] == name && folder == (d + 1 < parts.size());
    };
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
      const auto& e = *it;
      require(!e.is_symlink());
      require(e.is_directory() || e.is_regular_file());
      const std::string name = e.path().filename().string();
      const auto d = static_cast<std::size_t>(it.depth());
      require(fits(named, d, name, e.is_directory()) || fits(beside, d, name, e.is_directory()));
      require(name.size() <= merovane::kNameMax);
      check_component(name);
    }
    std::filesystem::path first = root, second = root;
    for (const auto& p : named) first /= p;
    for (const auto& p : beside) second /= p;
    if (!beside.empty()) {
      if (std::filesystem::is_regular_file(first)) require(slurp(first) == "x");
      if (std::filesystem::is_regular_file(second)) require(slurp(second) == "y");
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
