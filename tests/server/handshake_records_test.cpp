/*
 * Feeds JSON text straight to the Hello and stream config readers, without sockets or server
 * threads, and compares the parsed fields or the error message. The opposite direction is checked
 * as exact text: replies pass through a packet, session records through the JSON writer, so a
 * moved key or an added space fails. The tests share no state, only two helpers that turn text
 * into bytes and a packet's payload back into text.
 */
#include "wire/handshake_records.h"

#include <gtest/gtest.h>

#include "server/hello_reply.h"
#include "wire/packet.h"
#include "core/session_info.h"

namespace merovane {
namespace {

// Makes a view, not a copy, so the text must outlive the span; the callers pass string literals,
// which last for the whole program.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string payload_text(const json::Value& v) {
  const Packet p = Packet::json(PacketKind::HelloReply, v);
  return {p.payload.begin(), p.payload.end()};
}

// Keys left out keep Hello's defaults and unknown keys are skipped, however deeply nested. An
// array fills the fields in order and may stop early: `[7,"phone-a"]` sets proto and device_id
// only. 4294967295 is the largest proto that fits.
TEST(ReadHello, AcceptedForms) {
  struct Case {
    const char* payload;
    Hello want;
  } cases[] = {
      {"{}", Hello{}},
      {" \t\r\n{}\n ", Hello{}},
      {R"([7,"phone-a"])", Hello{7, "phone-a", "", "", "", "", ""}},
      {R"({"proto":1,"device_id":"d","device_name":"Ana's \u00e9","model":"M","app_version":"2",)"
       R"("pin":"012345","purpose":"transfer"})",
       Hello{1, "d", "Ana's \xc3\xa9", "M", "2", "012345", "transfer"}},
      {R"({"extra":[{"a":[1,{"b":null}]}],"pin":"1","proto":4294967295})", Hello{4294967295u, "", "", "", "", "1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto h = read_hello(bytes(c.payload));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->proto, c.want.proto);
    EXPECT_EQ(h->device_id, c.want.device_id);
    EXPECT_EQ(h->device_name, c.want.device_name);
    EXPECT_EQ(h->model, c.want.model);
    EXPECT_EQ(h->app_version, c.want.app_version);
    EXPECT_EQ(h->pin, c.want.pin);
    EXPECT_EQ(h->purpose, c.want.purpose);
  }
}

TEST(ReadHello, RefusedForms) {
  struct Case {
    const char* payload;
    const char* error;  // a part of the message; "" when any error will do
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"{} x", "trailing characters"},
      {"null", "expected struct Hello"},
      {"42", "expected struct Hello"},
      {R"("hi")", "expected struct Hello"},
      {R"({"pin":123456})", "expected a string"},
      {R"({"pin":"1","pin":"2"})", "duplicate field `pin`"},
      {R"({"proto":-1})", ""},
      {R"({"proto":-0})", "invalid value: integer `-0`, expected u32"},
      {R"({"proto":1.5})", ""},
      {R"({"proto":4294967296})", ""},
      {R"({"device_id":null})", ""},
      {R"({"device_name":"Pixel \ud83d"})", "hex escape"},
      {R"([1,"a","b","c","d","e","f","g"])", "invalid length 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto h = read_hello(bytes(c.payload));
    ASSERT_FALSE(h.ok());
    // An empty c.error is found at position 0, so those rows pass with whatever message came back.
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
}

// The read error ends up in the connection's log line.
TEST(ReadHello, ErrorsNeverCarryTheSentPin) {
  // The PIN arrives with a wrong type or in a wrong place: as a member, as the whole document, as
  // the sixth array element, inside a nested array. A type error that quoted the offending value
  // would fail here.
  for (const char* payload : {R"({"pin":987654})", R"("987654")", R"(987654)", R"([0,"","","","",987654])",
                              R"({"pin":[987654]})"}) {
    SCOPED_TRACE(payload);
    auto h = read_hello(bytes(payload));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message().find("987654"), std::string::npos) << h.error().message();
  }
}

// Case and trailing blanks count, and an unknown purpose is simply no transfer.
TEST(Hello, OnlyTheExactPurposeMakesATransfer) {
  for (const auto& [purpose, transfer] : std::initializer_list<std::pair<const char*, bool>>{
           {"transfer", true}, {"Transfer", false}, {"transfer ", false}, {"", false}, {"media", false}}) {
    Hello h;
    h.purpose = purpose;
    EXPECT_EQ(h.is_transfer(), transfer) << purpose;
  }
}

TEST(ReadStreamConfig, DefaultsAndLimits) {
  auto empty = read_stream_config(bytes("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, StreamConfig{});
  EXPECT_EQ(empty->mic.rate, 48000u);
  EXPECT_EQ(empty->speaker.channels, 1u);

  // The mic comes as an array in the order enabled, rate, channels; the speaker names only enabled
  // and so keeps 48000 and 1. A rotation of 450 is handed on as sent, not reduced to 90.
  auto full = read_stream_config(bytes(
      R"({"video":{"enabled":true,"width":1920,"height":1080,"fps":30,"codec":"h264","facing":"back","rotation":450},)"
      R"("mic":[true,44100,65535],"speaker":{"enabled":true}})"));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->video, (VideoCfg{true, 1920, 1080, 30, "h264", "back", 450}));
  EXPECT_EQ(full->mic, (AudioCfg{true, 44100, 65535}));
  EXPECT_EQ(full->speaker, (AudioCfg{true, 48000, 1}));

  // 65536 channels is one past the 65535 accepted above. A null section is refused, unlike one
  // left out, and neither 1 for a bool nor a quoted rate is converted.
  for (const char* bad : {R"({"mic":{"channels":65536}})", R"({"video":{"rotation":-90}})", R"({"video":{"rotation":-0}})",
                          R"({"video":null})",
                          R"({"video":{"enabled":1}})", R"({"mic":{"rate":"48000"}})", "[]x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_stream_config(bytes(bad)).ok());
  }
  // An error inside a section names that section's struct.
  auto nested = read_stream_config(bytes(R"({"video":7})"));
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().message().find("struct VideoCfg"), std::string::npos) << nested.error().message();
}

// Reply keys come out in alphabetical order, and quotes in the PC name are escaped. Only the media
// reply carries speaker and transfer.
TEST(HelloReply, ShapesAndKeyOrder) {
  EXPECT_EQ(payload_text(busy_reply()), R"({"ok":false,"reason":"busy"})");
  EXPECT_EQ(payload_text(busy_reply()).size(), 28u);
  EXPECT_EQ(payload_text(media_accept_reply("Desk \"1\"", "pc-9", true)),
            R"({"ok":true,"os":"linux","pc_id":"pc-9","pc_name":"Desk \"1\"","proto":1,"speaker":true,"transfer":true})");
  EXPECT_EQ(payload_text(transfer_accept_reply("Desk", "pc-9")),
            R"({"ok":true,"os":"linux","pc_id":"pc-9","pc_name":"Desk","proto":1})");
  EXPECT_EQ(payload_text(reject_reply("Desk", RejectReason::WrongPin)), R"({"ok":false,"pc_name":"Desk","reason":"wrong_pin"})");
  EXPECT_EQ(payload_text(reject_reply("Desk", RejectReason::PinRequired)),
            R"({"ok":false,"pc_name":"Desk","reason":"pin_required"})");
}

// Here keys follow the struct's declaration order, and unset optional fields are written as null,
// not dropped.
TEST(SessionInfo, JsonKeepsDeclarationOrderAndNulls) {
  SessionInfo info;
  info.device_id = "d";
  info.device_name = "Phone";
  info.address = "192.168.1.5";
  info.since_ms = 1700000000123;
  EXPECT_EQ(json::to_string(to_json(info)),
            R"({"device_id":"d","device_name":"Phone","model":"","app_version":"","address":"192.168.1.5",)"
            R"("since_ms":1700000000123,"config":null,"mic_device":null,"mic_error":null,)"
            R"("speaker_device":null,"speaker_error":null,"phone_status":null})");
  info.config = StreamConfig{};
  info.config->video.facing = "screen";
  info.mic_error = "pactl not found";
  // The phone's status is embedded as JSON, not as a quoted string.
  info.phone_status = json::Value::object().set("zoom", 2);
  const std::string text = json::to_string(to_json(info));
  EXPECT_NE(text.find(R"("config":{"video":{"enabled":false,"width":0,"height":0,"fps":0,"codec":"",)"
                      R"("facing":"screen","rotation":0},"mic":{"enabled":false,"rate":48000,"channels":1},)"
                      R"("speaker":{"enabled":false,"rate":48000,"channels":1}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("mic_error":"pactl not found")"), std::string::npos);
  EXPECT_NE(text.find(R"("phone_status":{"zoom":2})"), std::string::npos);
}

}  // namespace
}  // namespace merovane
