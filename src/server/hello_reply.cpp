/*
 * Builds the JSON answers to a Hello. Each reply function fills a HelloReply, leaves unset what
 * does not apply, and passes it to to_json, which writes it through the kHelloReply table. Both
 * acceptances start from accept(), while both refusals keep the default ok of false.
 */
#include "server/hello_reply.h"

#include "base/json_record.h"

namespace merovane {

std::string_view reject_reason_text(RejectReason reason) {
  return reason == RejectReason::PinRequired ? "pin_required" : "wrong_pin";
}

namespace {

constexpr json::OmitEmpty kOmit;

// `ok` alone has no kOmit, so a refusal still carries "ok":false. Keep the keys in byte order when
// adding one: "pc_id" stands before "pc_name" because 'i' sorts before 'n'.
constexpr json::Record kHelloReply{"HelloReply",
                                   json::field("ok", &HelloReply::ok),
                                   json::field("os", &HelloReply::os, kOmit),
                                   json::field("pc_id", &HelloReply::pc_id, kOmit),
                                   json::field("pc_name", &HelloReply::pc_name, kOmit),
                                   json::field("proto", &HelloReply::proto, kOmit),
                                   json::field("reason", &HelloReply::reason, kOmit),
                                   json::field("speaker", &HelloReply::speaker, kOmit),
                                   json::field("transfer", &HelloReply::transfer, kOmit)};

HelloReply accept(std::string_view pc_name, std::string_view pc_id) {
  HelloReply r;
  r.ok = true;
  r.os = "linux";
  r.pc_id = std::string(pc_id);
  r.pc_name = std::string(pc_name);
  r.proto = 1;
  return r;
}

}  // namespace

json::Value to_json(const HelloReply& reply) { return kHelloReply.write(reply); }

json::Value transfer_accept_reply(std::string_view pc_name, std::string_view pc_id) {
  return to_json(accept(pc_name, pc_id));
}

json::Value media_accept_reply(std::string_view pc_name, std::string_view pc_id, bool speaker) {
  HelloReply r = accept(pc_name, pc_id);
  // Set even when false, so the phone is told that there is no speaker instead of finding the key
  // missing.
  r.speaker = speaker;
  r.transfer = true;
  return to_json(r);
}

json::Value busy_reply() {
  HelloReply r;
  r.reason = "busy";
  return to_json(r);
}

json::Value reject_reply(std::string_view pc_name, RejectReason reason) {
  HelloReply r;
  r.pc_name = std::string(pc_name);
  r.reason = std::string(reject_reason_text(reason));
  return to_json(r);
}

}  // namespace merovane
