// Asks for a receive folder at once and shows the answer in the title.
window.webkit.messageHandlers.merovane
  .postMessage(JSON.stringify({ cmd: "choose_receive_dir", args: {} }))
  .then(
    (text) => { document.title = "picker|dir=" + JSON.parse(text); },
    (error) => { document.title = "picker|error=" + (typeof error === "string" ? error : error.message); });
