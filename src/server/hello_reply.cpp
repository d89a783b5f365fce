#include "server/hello_reply.h"

namespace merovane {

std::string_view reject_reason_text(RejectReason reason) {
  return reason == RejectReason::PinRequired ? "pin_required" : "wrong_pin";
}

json::Value transfer_accept_reply(std::string_view pc_name, std::string_view pc_id) {
  json::Value v = json::Value::object();
  v.set("ok", true);
  v.set("pc_name", pc_name);
  v.set("pc_id", pc_id);
  v.set("os", "linux");
  v.set("proto", 1);
  return v;
}

json::Value media_accept_reply(std::string_view pc_name, std::string_view pc_id, bool speaker) {
  json::Value v = transfer_accept_reply(pc_name, pc_id);
  v.set("speaker", speaker);
  v.set("transfer", true);
  return v;
}

json::Value busy_reply() {
  json::Value v = json::Value::object();
  v.set("ok", false);
  v.set("reason", "busy");
  return v;
}

json::Value reject_reply(std::string_view pc_name, RejectReason reason) {
  json::Value v = json::Value::object();
  v.set("ok", false);
  v.set("reason", reject_reason_text(reason));
  v.set("pc_name", pc_name);
  return v;
}

}  // namespace merovane
