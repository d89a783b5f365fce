/*
 * Runs pactl as a child process and turns the outcome into trimmed text or an error that names the
 * command.
 */
#include "audio/linux/pactl.h"

#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

namespace merovane {

namespace {

std::string decoded(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode(text));
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

Result<std::string> run_pactl(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.emplace_back("pactl");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = kPactlTimeout;
  auto run = run_process(spec);
  // Checked first: a run that never started has no status or output to look at.
  if (!run.ok()) return Error(std::string(kPactlNotFound), std::move(run).take_error());
  // Comes before the status check, so that a run killed for its time isn't reported as an ordinary
  // failure.
  if (run->timed_out) return Error(ErrorCode::TimedOut, "pactl " + joined(args) + ": timed out");
  if (!run->status.success()) {
    return Error("pactl " + joined(args) + ": " + decoded(run->err));
  }
  return decoded(run->out);
}

}  // namespace merovane
