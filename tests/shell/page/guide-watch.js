// Run by the probe inside the real front end (after its scripts): once the
// window is at its smallest size, draws every step of the first-run guide in
// both languages, with the longest set-up step (the three install commands),
// and reports through the title whether each step's forward button lies
// inside the window: "guide|done|en0=in|en1=in|...|bn3=out:L,T,R,B".
(function () {
  var MIN_W = 940, MIN_H = 640;
  var seen = {};
  function show(stage) {
    document.title = "guide|" + stage + "|size=" + innerWidth + "x" + innerHeight +
      Object.keys(seen).map(function (k) { return "|" + k + "=" + seen[k]; }).join("");
  }
  function frame() { return new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); }); }
  async function walk() {
    var st = S.state;
    st.vcam = { ready: false, detail: "v4l2loopback is not installed", fix: "linux_install" };
    st.audio = { mic_ready: false, mic_detail: "the sound server did not answer", speaker_ready: true, speaker_detail: "monitor of the default output" };
    for (var lang of ["en", "bn"]) {
      for (var step = 0; step < 4; step++) {
        st.settings.onboarding_done = false;
        st.settings.language = lang;
        LANG = lang;
        S.onboardStep = step;
        draw();
        await document.fonts.ready;
        await frame();
        var r = document.querySelector("#onboard [data-act=ob_next]").getBoundingClientRect();
        var inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.width > 0;
        seen[lang + step] = inside ? "in" : "out:" + [r.left, r.top, r.right, r.bottom].map(Math.round).join(",");
      }
    }
    show("done");
  }
  var timer = setInterval(function () {
    if (!S.state) return show("waiting");
    if (innerWidth !== MIN_W || innerHeight !== MIN_H) return show("waiting");
    clearInterval(timer);
    walk();
  }, 100);
  show("waiting");
})();
