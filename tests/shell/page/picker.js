// Opens a picker at once and shows the answer in the title: "?send=KIND"
// asks to send files or a folder, no query asks for a receive folder.
const kind = new URLSearchParams(location.search).get("send");
const call = kind ? { cmd: "pick_and_send", args: { kind } } : { cmd: "choose_receive_dir", args: {} };
window.webkit.messageHandlers.merovane
  .postMessage(JSON.stringify(call))
  .then(
    (text) => { document.title = (kind ? "picker|sent=" : "picker|dir=") + JSON.parse(text); },
    (error) => { document.title = "picker|error=" + (typeof error === "string" ? error : error.message); });
