// Reports what the page saw through its title, which the test program
// mirrors into the window title.
const seen = { state: "-", unknown: "-", eval: "-", event: "-", status: "-" };
function show() {
  document.title = "probe" + Object.entries(seen).map(([k, v]) => "|" + k + "=" + v).join("");
}
function invoke(cmd, args) {
  return window.webkit.messageHandlers.merovane.postMessage(JSON.stringify({ cmd, args }));
}
window.__merovaneEvent = (name, text) => {
  if (name === "phone_status") {
    seen.status = "zoom:" + JSON.parse(text).zoom;
    show();
    return;
  }
  if (name !== "session") return;
  const info = JSON.parse(text);
  seen.event = info === null ? "ended" : "session:" + info.device_name;
  // A fraction for the phone, which tells whether it kept its digits.
  if (info !== null) invoke("send_control", { cmd: "zoom", value: 2.5 });
  show();
};
try {
  eval("1");
  seen.eval = "allowed";
} catch (e) {
  seen.eval = "blocked";
}
invoke("get_state", {}).then(
  (text) => {
    const s = JSON.parse(text);
    seen.state = "version:" + s.version + ",port:" + s.port + ",pin:" + s.pin;
    show();
  },
  (error) => { seen.state = "error:" + error; show(); });
invoke("no_such_command", {}).then(
  () => { seen.unknown = "answered"; show(); },
  (error) => { seen.unknown = typeof error === "string" ? error : error.message; show(); });
show();
