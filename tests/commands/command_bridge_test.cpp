/*
 * Checks how invoke_handler finds a command by name, in what order it tests state and arguments,
 * and how the result comes back. The first two tests use a RecordingHost without state; the
 * CommandArguments tests use the fixture's core, whose settings file, video queue and recorded
 * host calls show whether a command's body ran. Answers arrive as text: JSON on success, or
 * "error: " and the rejection.
 */
#include "lib/commands/command_bridge.h"

#include <gtest/gtest.h>

#include "command_fixture.h"

namespace merovane::testing_commands {
namespace {

constexpr const char* kCommands[] = {
    "get_state",     "update_settings", "forget_device",   "send_control",    "disconnect",    "regenerate_pin",
    "open_link",     "get_stats",       "setup_vcam",      "transfer_state",  "send_text",     "send_paths",
    "pick_and_send", "cancel_transfer", "clear_transfers", "open_received",   "choose_receive_dir",
};

TEST(CommandBridge, EveryCommandIsTakenAndAnsweredOnceWithoutManagedState) {
  RecordingHost host;  // no state registered yet
  for (const char* name : kCommands) {
    // call also checks that exactly one answer arrived. No arguments are passed, yet forget_device
    // and the like report the state and not their missing key: the state is looked up first.
    const auto answer = call(host, name);
    if (std::string_view(name) == "open_link") {
      // Needs no state: the first thing it misses is its argument.
      EXPECT_EQ(answer, "error: command open_link missing required key url");
    } else {
      EXPECT_EQ(answer, "error: state not managed for field `state` on command `" + std::string(name) + "`");
    }
  }
  EXPECT_TRUE(host.calls().empty()) << "no dialog or opener without state";
}

TEST(CommandBridge, NamesMatchExactly) {
  RecordingHost host;
  for (const char* name : {"Get_state", "get_state ", " get_state", "getstate", "get_stat", "get_states", "",
                           "GET_STATS", "open_link\n", "state"}) {
    bool answered = false;
    // Uses invoke_handler directly, since call just returns "(not a command)" for a refused name
    // and would not show whether the callback ran.
    EXPECT_FALSE(invoke_handler(host, CommandCall{name, json::Value::object(), [&](Result<json::Value>) {
                                                    answered = true;
                                                  }}))
        << '"' << name << '"';
    EXPECT_FALSE(answered) << "an unknown command is left to the shell, unanswered";
  }
}

class CommandArguments : public CoreFixture {};

TEST_F(CommandArguments, WrongOrMissingArgumentsRejectBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    json::Value args;
    const char* rejection;
  };
  // A missing key and a wrong type have separate texts, and a null for a required string counts as
  // a wrong type. send_text gets a null in place of the whole argument object and still reports
  // the key as missing. For send_paths the elements are checked too: the 3 after a valid path
  // rejects the list.
  const Case cases[] = {
      {"update_settings", json::Value::object(), "command update_settings missing required key patch"},
      {"forget_device", args({{"id", 7}}),
       "invalid args `id` for command `forget_device`: invalid type: integer `7`, expected a string"},
      {"forget_device", args({{"id", nullptr}}),
       "invalid args `id` for command `forget_device`: invalid type: null, expected a string"},
      {"send_control", args({{"value", true}}), "command send_control missing required key cmd"},
      {"send_paths", args({{"paths", "/etc/hostname"}}),
       "invalid args `paths` for command `send_paths`: invalid type: string \"/etc/hostname\", expected a sequence"},
      {"send_paths", args({{"paths", json::Array{"/etc/hostname", 3}}}),
       "invalid args `paths` for command `send_paths`: invalid type: integer `3`, expected a string"},
      {"send_text", json::Value(), "command send_text missing required key text"},
      {"open_received", args({{"path", false}}),
       "invalid args `path` for command `open_received`: invalid type: boolean `false`, expected a string"},
      {"open_link", args({{"url", json::Array{}}}),
       "invalid args `url` for command `open_link`: invalid type: sequence, expected a string"},
      {"pick_and_send", args({{"kind", 1}}),
       "invalid args `kind` for command `pick_and_send`: invalid type: integer `1`, expected a string"},
  };
  mark_settings_file();
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), std::string("error: ") + c.rejection) << c.name;
  }
  // Workers, if any were started, must end before the calls are read, or a late dialog call could
  // be missed.
  host.join();
  EXPECT_TRUE(host.calls().empty()) << "no picker or opener ran";
  EXPECT_FALSE(settings_file_rewritten());
  EXPECT_EQ(take_refreshes(), 0u);
}

TEST_F(CommandArguments, NullAndAbsentOptionalArgumentsAreAccepted) {
  // "patch": null is given (any JSON); "path": null is no path.
  EXPECT_TRUE(parse_answer(call("update_settings", args({{"patch", nullptr}}))).is_object());
  EXPECT_EQ(call("open_received", args({{"path", nullptr}})), "null");
  EXPECT_EQ(call("open_received"), "null");
}

TEST_F(CommandArguments, AsynchronousCommandsAnswerFromTheirWorkerAndALostStepIsReported) {
  // RecordingHost runs a job directly as a std::thread body, where an escaping exception would
  // call std::terminate. The command's job must therefore catch this one and turn it into a
  // rejection.
  host.files_answer = []() -> std::optional<std::vector<std::string>> { throw std::runtime_error("dialog gone"); };
  host.folder_answer = []() -> std::optional<std::string> { throw std::runtime_error("dialog gone"); };
  mark_settings_file();
  EXPECT_EQ(call("pick_and_send", args({{"kind", "files"}})), "error: command pick_and_send failed: dialog gone");
  EXPECT_EQ(call("choose_receive_dir"), "error: command choose_receive_dir failed: dialog gone");
  EXPECT_FALSE(settings_file_rewritten()) << "a lost folder picker leaves the settings alone";
}

}  // namespace
}  // namespace merovane::testing_commands
