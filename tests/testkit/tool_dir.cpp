#include "testkit/tool_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/process.h"

namespace merovane::testkit {

void ToolDir::script(const std::string& name, const std::string& body) {
  const std::string file = path_ + "/" + name;
  {
    std::ofstream out(file, std::ios::trunc);
    // One call per line, arguments separated by the unit separator. The line
    // is appended with one write, so a reader never sees half a call.
    out << "#!/bin/sh\n"
        << "us=$(printf '\\037'); line=''\n"
        << "for a in \"$@\"; do line=\"$line$a$us\"; done\n"
        << "printf '%s\\n' \"$line\" >> '" << file << ".calls'\n"
        << body << "\n";
  }
  ::chmod(file.c_str(), 0755);
}

void ToolDir::link(const std::string& name, const std::string& search_path) {
  if (auto real = find_program(name, search_path)) {
    ::symlink(real->c_str(), (path_ + "/" + name).c_str());
  }
}

std::vector<std::vector<std::string>> ToolDir::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path_ + "/" + name + ".calls");
  // A call still being written has no line feed yet; it is not counted.
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::size_t end = text.rfind('\n');
  std::istringstream lines(end == std::string::npos ? std::string() : text.substr(0, end + 1));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::istringstream fields(line);
    for (std::string arg; std::getline(fields, arg, '\037');) args.push_back(arg);
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace merovane::testkit
