// Run by the probe inside the real front end (after its scripts): shows the
// share page and reports through the title where the drop zone lies, whether
// it is lit, how often the highlight was put out, and the paths sent:
// "drag|ready|zone=X,Y,W,H|parts=X,Y;X,Y;...|hot=0|offs=0|sent=-".
(function () {
  var ready = false;
  var seen = { zone: "-", parts: "-", hot: 0, offs: 0, sent: "-" };
  function show() {
    var z = document.getElementById("drop-zone");
    seen.hot = z && z.classList.contains("hot") ? 1 : 0;
    document.title = "drag|" + (ready ? "ready" : "waiting") + Object.keys(seen).map(function (k) { return "|" + k + "=" + seen[k]; }).join("");
  }
  var setDraggingOfPage = window.setDragging;
  window.setDragging = function (on) {
    if (!on && S.dragging) seen.offs++;
    setDraggingOfPage(on);
    show();
  };
  var invokeOfPage = window.invoke;
  window.invoke = function (name, args) {
    if (name === "send_paths") { seen.sent = args.paths.join(","); show(); }
    return invokeOfPage(name, args);
  };
  var timer = setInterval(function () {
    if (!S.state) return;
    S.state.settings.onboarding_done = true;
    S.page = "share";
    draw();
    var z = document.getElementById("drop-zone");
    var r = z.getBoundingClientRect();
    seen.zone = [r.left, r.top, r.width, r.height].map(Math.round).join(",");
    // The middle of each thing inside the zone: icon, texts, buttons.
    seen.parts = Array.prototype.map.call(z.querySelectorAll(":scope > svg, :scope > div:not(.btn-row), button"), function (el) {
      var b = el.getBoundingClientRect();
      return Math.round(b.left + b.width / 2) + "," + Math.round(b.top + b.height / 2);
    }).join(";");
    clearInterval(timer);
    ready = true;
    show();
  }, 50);
  show();
})();
