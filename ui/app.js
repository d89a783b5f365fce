// Page script: one client state, every screen drawn from it and from the
// records the native side returns. Controls are wired by delegation on the
// document, so a redraw of the main area needs no re-attachment and no inline
// handler (the content-security policy forbids those).
"use strict";

var TOAST_MS = 3200;
var STATS_MS = 1000;
var REFRESH_MS = 15000;
var PC_NAME_MAX = 40;
var ZOOM_CAP = 10;
var MESSAGES_KEPT = 60;
var TOAST_TEXT_CHARS = 80;
var XFER_REPAINT_MS = 120;
var PLAY_STORE_URL = "https://play.google.com/store/apps/details?id=app.merovane";

var S = {
  page: "home",
  state: null,
  stats: null,
  lastStats: null,
  fps: 0,
  kbps: 0,
  preview: null,
  phone: null,
  onboardStep: 0,
  xfer: { connected: false, items: [], messages: [], receive_dir: "" },
  unread: 0,
  dragging: false,
  sessionShown: false,
  finishing: false,
  focusBefore: null,
  xferRepaint: null
};

var NAV = [
  ["home", "home", "nav_home"],
  ["screen", "monitor", "nav_screen"],
  ["share", "share", "nav_share"],
  ["camera", "camera", "nav_camera"],
  ["audio", "mic", "nav_audio"],
  ["setup", "wrench", "nav_setup"],
  ["obs", "layers", "nav_obs"],
  ["settings", "settings", "nav_settings"]
];

function $(id) { return document.getElementById(id); }

function esc(v) {
  return String(v === undefined || v === null ? "" : v)
    .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function has(obj, key) { return Object.prototype.hasOwnProperty.call(obj, key); }

// Numbers from the phone or the native side are used only as numbers, so a
// crafted value can never carry markup into an attribute.
function num(v, fallback) {
  var n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return isFinite(n) ? n : fallback;
}

// A string-table text (markup of our own), or a text that is no key, which
// came from elsewhere and is therefore escaped.
function label(key) { return has(STRINGS.en, key) ? t(key) : esc(key); }

// Native error codes that are string-table keys are shown in the user's
// language; any other rejection text is shown as it came.
function errText(e) {
  var s = typeof e === "string" ? e : String(e);
  return has(STRINGS.en, s) ? t(s) : s;
}

function toast(text) {
  var el = document.createElement("div");
  var line = document.createElement("span");
  el.className = "toast";
  line.textContent = text;
  el.appendChild(line);
  $("toasts").appendChild(el);
  setTimeout(function () { el.remove(); }, TOAST_MS);
}

// The asynchronous clipboard exists only in secure contexts; a custom scheme
// the web view does not count as secure falls back to the editing command.
function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(function () { toast(t("copied")); }, function () {});
    return;
  }
  var area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  var done = false;
  try { done = document.execCommand("copy"); } catch (e) { /* refused: ignored */ }
  area.remove();
  if (done) toast(t("copied"));
}

function openUrl(url) {
  invoke("open_link", { url: url }).catch(function () {});
}

// ---- state ----

function session() { return S.state && S.state.session; }
function settings() { return S.state.settings; }

function videoOn() {
  var s = session();
  return !!(s && s.config && s.config.video && s.config.video.enabled);
}

function screenShared() {
  var s = session();
  return videoOn() && s.config.video.facing === "screen";
}

function applyState(snap) {
  if (!snap) return;
  S.state = snap;
  LANG = (snap.settings && snap.settings.language) || "en";
  document.documentElement.lang = LANG;
  draw();
}

function refreshState() {
  return invoke("get_state").then(applyState, function () {});
}

function patch(p, after) {
  return invoke("update_settings", { patch: p }).then(function (snap) {
    applyState(snap);
    if (after) after();
  }, function () {});
}

function control(cmd, value) {
  invoke("send_control", { cmd: cmd, value: value === undefined ? null : value }).catch(function () {});
}

// ---- redraws that keep the user's place ----

// The same control across redraws: its id, or else what it does and on what.
function controlKey(el) {
  if (!el || el === document.body || el === document.documentElement) return null;
  if (el.id) return "#" + el.id;
  var d = el.dataset || {};
  if (!d.act && !d.set && !d.change && !d.slide) return null;
  return [el.tagName, d.act, d.page, d.key, d.set, d.kind, d.value, d.id, d.path, d.url, d.text, d.change, d.slide].join("|");
}

function findControl(key) {
  if (key.charAt(0) === "#") return $(key.slice(1));
  var all = document.querySelectorAll("[data-act], [data-set], [data-change], [data-slide]");
  for (var i = 0; i < all.length; i++) if (controlKey(all[i]) === key) return all[i];
  return null;
}

// Focus, text selection and every typed but unsaved field text.
function captureView() {
  var active = document.activeElement;
  var view = { key: controlKey(active), sel: null, fields: {} };
  if (active && typeof active.selectionStart === "number") {
    view.sel = [active.selectionStart, active.selectionEnd, active.selectionDirection];
  }
  var fields = document.querySelectorAll("input[type=text][id], textarea[id]");
  for (var i = 0; i < fields.length; i++) {
    if (fields[i].value !== fields[i].defaultValue) view.fields[fields[i].id] = fields[i].value;
  }
  return view;
}

function restoreView(view) {
  Object.keys(view.fields).forEach(function (id) {
    var f = $(id);
    if (f) f.value = view.fields[id];
  });
  if (!view.key || controlKey(document.activeElement) === view.key) return;
  var el = findControl(view.key);
  if (!el || el.disabled) return;
  el.focus({ preventScroll: true });
  if (view.sel && typeof el.setSelectionRange === "function") {
    try { el.setSelectionRange(view.sel[0], view.sel[1], view.sel[2]); } catch (e) { /* not a text field */ }
  }
}

function keepingView(fn) {
  var view = captureView();
  fn();
  restoreView(view);
}

// ---- drawing ----

function draw() {
  if (!S.state) return;
  // The guide comes last, so that focus it hands back on closing lands on
  // the page's new controls.
  var focusKey = controlKey(document.activeElement);
  keepingView(function () {
    drawSidebar();
    $("main").innerHTML = (PAGES[S.page] || PAGES.home)();
    drawOnboard(focusKey);
  });
}

function dot(on) { return '<span class="dot ' + (on ? "on" : "wait") + '"></span>'; }

function drawSidebar() {
  if (S.state) keepingView(drawSidebarNow);
}

function drawSidebarNow() {
  var st = S.state;
  var waitingSetup = !st.vcam.ready || !st.audio.mic_ready;
  $("nav").innerHTML = NAV.map(function (n) {
    var extra = "";
    if (n[0] === "setup" && waitingSetup) extra = '<span class="dot wait nav-mark"></span>';
    if (n[0] === "share" && S.unread > 0) extra = '<span class="badge-unread">' + S.unread + "</span>";
    if (n[0] === "screen" && screenShared()) extra = '<span class="dot on nav-mark"></span>';
    var here = S.page === n[0] || (n[0] === "home" && !PAGES[S.page]);
    return '<button class="nav-btn' + (here ? " active" : "") + '"' + (here ? ' aria-current="page"' : "") + ' data-act="nav" data-page="' + n[0] + '">' +
      icon(n[1]) + '<span class="nav-label">' + t(n[2]) + "</span>" + extra + "</button>";
  }).join("");
  var s = session();
  $("conn").innerHTML = s
    ? dot(true) + '<div><div class="conn-name">' + esc(s.device_name) + '</div><div class="muted small">' + t("status_connected") + "</div></div>"
    : dot(false) + '<div><div class="conn-name">' + t("status_waiting") + '</div><div class="muted small">' + esc(st.pc_name) + "</div></div>";
}

function header(title, sub, right) {
  return '<div class="page-head"><div><h1>' + title + '</h1><div class="sub">' + sub + "</div></div>" + (right || "") + "</div>";
}

function card(title, body, cls) {
  return '<section class="card' + (cls ? " " + cls : "") + '">' + (title ? "<h2>" + title + "</h2>" : "") + body + "</section>";
}

// The text of a string-table entry without its markup, for accessible names.
function plain(key) {
  var d = document.createElement("div");
  d.innerHTML = t(key);
  return d.textContent;
}

function toggle(key, on, nameKey) {
  return '<label class="switch"><input type="checkbox" role="switch" data-set="' + key + '" aria-label="' + esc(plain(nameKey)) + '"' +
    (on ? " checked" : "") + '><span class="track"></span></label>';
}

// A row whose switch is named by the row's title.
function switchRow(ic, titleKey, line, key, on) { return row(ic, t(titleKey), line, toggle(key, on, titleKey)); }

function row(ic, title, line, control) {
  return '<div class="row">' + '<div class="row-ic">' + icon(ic) + '</div><div class="row-body"><div class="row-title">' + title +
    '</div><div class="row-line">' + line + "</div></div>" + (control || "") + "</div>";
}

function connectCard(full) {
  var st = S.state;
  var addrs = "";
  if (full) {
    addrs = '<div class="manual">' + t("manual_ip") + ' <div class="chips">' + (st.ips.length
      ? st.ips.map(function (ip) { return '<span class="chip mono">' + esc(ip) + ":" + esc(st.port) + "</span>"; }).join("")
      : '<span class="chip warn">No network</span>') + "</div></div>";
  }
  return '<section class="card connect"><div class="qr">' + st.qr_svg + '</div><div class="connect-body">' +
    "<h2>" + icon("qr") + " " + t("connect_title") + '</h2><div class="muted">' + t("connect_sub") + "</div>" +
    '<ol class="steps"><li>' + t("step1") + "</li><li>" + t("step2") + "</li><li>" + t("step3") + "</li></ol>" +
    '<div class="muted">' + t("or_pick") + '</div><div class="pin-row"><span class="pin mono" id="pin">' + esc(st.pin) +
    '</span><button class="btn" data-act="new_pin">' + icon("refresh", 16) + " " + t("new_pin") + "</button></div>" +
    addrs + "</div></section>";
}

function previewBox() {
  var st = S.state, inner;
  if (!st.settings.preview_enabled) inner = '<div class="pv-empty">' + icon("video", 36) + "<div>" + t("preview_off") + "</div></div>";
  else if (videoOn() && S.preview) inner = '<img id="preview-img" alt="" data-act="focus_at" src="' + esc(S.preview) + '">';
  else if (session() && !videoOn()) inner = '<div class="pv-empty">' + icon("camera", 36) + "<div>" + t("no_video") + "</div></div>";
  else inner = '<div class="pv-empty">' + icon("phone", 36) + "<div>" + t("status_waiting") + "…</div></div>";
  var badges = "";
  if (videoOn()) {
    badges = '<div class="pv-badges"><span class="live">LIVE</span>' +
      (S.stats && S.stats.vcam_device ? '<span class="dev-badge">' + esc(S.stats.vcam_device) + "</span>" : "") + "</div>";
  }
  return '<div class="preview" id="preview-box">' + inner + badges + "</div>";
}

function fmtRate(kbps) {
  if (!kbps) return "—";
  return kbps > 1000 ? (kbps / 1000).toFixed(1) + " Mbps" : Math.round(kbps) + " kbps";
}

function statsCells() {
  var r = S.stats || {}, p = S.phone || {};
  return [
    ["stats_res", num(r.width, 0) && num(r.height, 0) ? num(r.width, 0) + "×" + num(r.height, 0) : "—"],
    ["stats_fps", S.fps ? String(Math.round(S.fps)) : "—"],
    ["stats_bitrate", fmtRate(S.kbps)],
    ["stats_latency", num(r.latency_us, 0) ? Math.round(num(r.latency_us, 0) / 2000) + " ms" : "—"],
    ["stats_battery", num(p.battery, 0) ? num(p.battery, 0) + "%" + (p.charging ? " ⚡" : "") : "—"]
  ];
}

function statsRow() {
  return '<div class="stats" id="stats-row">' + statsCells().map(function (c) {
    return '<div class="stat"><div class="stat-label">' + t(c[0]) + '</div><div class="stat-value" data-stat="' + c[0] + '">' + esc(c[1]) + "</div></div>";
  }).join("") + "</div>";
}

function needsSetup() { return '<span class="warn-text">' + t("needs_setup") + "</span>"; }

function outputsCard() {
  var st = S.state, s = session(), set = st.settings;
  var camLine = S.stats && S.stats.vcam_device ? esc(S.stats.vcam_device) : st.vcam.ready ? esc(st.vcam.detail) : needsSetup();
  var micLine = s && s.mic_device ? esc(s.mic_device) : st.audio.mic_ready ? "Merovane Virtual Mic" : needsSetup();
  var spkLine = s && s.speaker_device ? esc(s.speaker_device) : esc(st.audio.speaker_detail);
  return card(t("outputs"),
    switchRow("video", "out_vcam", camLine, "vcam_enabled", set.vcam_enabled) +
    switchRow("mic", "out_mic", micLine, "mic_enabled", set.mic_enabled) +
    switchRow("speaker", "out_spk", spkLine, "speaker_enabled", set.speaker_enabled));
}

function readyChip(ok) {
  return ok ? '<span class="chip ok">' + icon("check", 14) + " " + t("ready") + "</span>"
    : '<span class="chip warn">' + icon("alert", 14) + " " + t("needs_setup") + "</span>";
}

function setupSummary() {
  var st = S.state;
  var body = [["vcam", st.vcam.ready], ["vmic", st.audio.mic_ready], ["vspk", st.audio.speaker_ready]].map(function (r) {
    return '<div class="row"><div class="row-body">' + t(r[0]) + "</div>" + readyChip(r[1]) + "</div>";
  }).join("");
  if (!st.vcam.ready || !st.audio.mic_ready) {
    body += '<button class="btn primary wide" data-act="nav" data-page="setup">' + icon("wrench", 16) + " " + t("nav_setup") + "</button>";
  }
  return card(t("setup_title"), body);
}

function camControls() {
  var p = S.phone || {}, set = settings();
  var rot = num(set.rotation, 0);
  var html = '<div class="btn-grid">' +
    '<button class="btn" data-act="switch_cam">' + icon("refresh", 16) + " " + t("switch_cam") + "</button>" +
    '<button class="btn' + (p.torch ? " on" : "") + '" aria-pressed="' + !!p.torch + '" data-act="torch">' + icon("flashlight", 16) + " " + t("torch") + "</button>" +
    '<button class="btn' + (set.mirror ? " on" : "") + '" aria-pressed="' + !!set.mirror + '" data-act="toggle_setting" data-key="mirror">' + icon("flipH", 16) + " " + t("mirror") + "</button>" +
    '<button class="btn" data-act="rotate_step">' + icon("rotate", 16) + " " + t("rotate") + " " + rot + "°</button></div>";
  var zoomMax = num(p.zoom_max, 1), expMin = num(p.exposure_min, 0), expMax = num(p.exposure_max, 0);
  if (zoomMax > 1) {
    var zmax = Math.min(zoomMax, ZOOM_CAP), z = num(p.zoom, 1);
    html += '<div class="slider"><div class="slider-head">' + icon("zoom", 16) + " " + t("zoom") + ' <span id="zoom-val">' + Number(z).toFixed(1) + "×</span></div>" +
      '<input type="range" id="zoom" data-slide="zoom" aria-label="' + esc(plain("zoom")) + '" aria-valuetext="' + Number(z).toFixed(1) + '×" min="1" max="' + zmax + '" step="0.1" value="' + z + '"></div>';
  }
  if (expMax > expMin) {
    var e = num(p.exposure, 0);
    html += '<div class="slider"><div class="slider-head">' + icon("sun", 16) + " " + t("exposure") + ' <span id="exposure-val">' + e + "</span></div>" +
      '<input type="range" id="exposure" data-slide="exposure" aria-label="' + esc(plain("exposure")) + '" min="' + expMin + '" max="' + expMax + '" step="1" value="' + e + '"></div>';
  }
  return card(t("cam_controls"), html);
}

function screenCard() {
  return card(icon("monitor") + " " + t("screen_live"),
    '<div class="btn-row"><button class="btn primary" data-act="fullscreen">' + t("fullscreen") + '</button>' +
    '<button class="btn" data-act="nav" data-page="screen">' + t("open_screen") + '</button></div><div class="muted">' + t("screen_obs_tip") + "</div>");
}

function codeLine(text) {
  return '<div class="code"><code>' + esc(text) + '</code><button class="btn small" data-act="copy" data-text="' + esc(text) + '">' +
    icon("copy", 14) + " " + t("copy") + "</button></div>";
}

function setupBody() {
  var st = S.state, v = st.vcam, a = st.audio;
  var camExtra = "";
  if (v.ready && st.vcam_error) camExtra = '<div class="danger-text">' + esc(st.vcam_error) + "</div>";
  var action = "";
  var button = '<button class="btn primary" data-act="setup_vcam">' + icon("wrench", 16) + " " + t("btn_setup_vcam") + "</button>";
  if (v.fix === "linux_setup") action = button;
  else if (v.fix === "linux_install") {
    action = '<div class="muted">' + t("linux_install_help") + "</div>" +
      codeLine("sudo apt install v4l2loopback-dkms") + codeLine("sudo dnf install akmod-v4l2loopback") +
      codeLine("sudo pacman -S v4l2loopback-dkms") + button;
  }
  function item(ic, label, ok, detail, extra) {
    return '<div class="setup-item"><div class="row"><div class="row-ic">' + icon(ic) + '</div><div class="row-body"><div class="row-title">' +
      t(label) + '</div><div class="row-line">' + esc(detail) + "</div>" + (extra || "") + "</div>" + readyChip(ok) + "</div></div>";
  }
  return card("", item("video", "vcam", v.ready, v.detail, camExtra + (action ? '<div class="setup-action">' + action + "</div>" : "")) +
    item("mic", "vmic", a.mic_ready, a.mic_detail) + item("speaker", "vspk", a.speaker_ready, a.speaker_detail));
}

// ---- pages ----

var PAGES = {
  home: function () {
    var s = session();
    if (!s) {
      return header(t("nav_home"), t("ob_welcome_sub")) + connectCard(true) +
        '<div class="cols">' + outputsCard() + setupSummary() +
        card(icon("usb") + " " + t("usb_title"), '<div class="muted">' + t("usb_text") + "</div>" +
          codeLine("adb reverse tcp:" + S.state.port + " tcp:" + S.state.port)) + "</div>";
    }
    return header(esc(s.device_name), esc(s.model) + " · " + esc(s.address),
      '<button class="btn danger" data-act="disconnect">' + icon("power", 16) + " " + t("disconnect") + "</button>") +
      (screenShared() ? screenCard() : "") +
      '<div class="two-col"><div>' + card("", previewBox() + statsRow()) + "</div><div>" + outputsCard() +
      (screenShared() ? "" : camControls()) + "</div></div>";
  },

  screen: function () {
    var side = "";
    if (!screenShared()) {
      side = '<div class="hint">' + t("screen_off_hint") + "</div>" +
        card(t("screen_how"), '<ol class="steps"><li>' + t("screen_step1") + "</li><li>" + t("screen_step2") + "</li><li>" +
          t("screen_step3") + '</li></ol><div class="muted">' + t("screen_audio_tip") + "</div>");
    }
    return header(t("screen_title"), t("screen_sub")) + '<div class="two-col"><div>' +
      card("", previewBox() + statsRow() + '<div class="btn-row"><button class="btn primary" data-act="fullscreen"' +
        (screenShared() ? "" : " disabled") + ">" + t("fullscreen") + "</button></div>") +
      "</div><div>" + side + outputsCard() + "</div></div>";
  },

  share: function () { return sharePage(); },

  camera: function () {
    var set = settings(), rot = num(set.rotation, 0);
    var rots = [0, 90, 180, 270].map(function (r) {
      return '<button class="btn' + (r === rot ? " on" : "") + '" aria-pressed="' + (r === rot) + '" data-act="rotation" data-value="' + r + '">' + r + "°</button>";
    }).join("");
    var adjust = card(t("rotate") + " / " + t("mirror"),
      '<div class="btn-row">' + rots + '</div><div class="btn-row">' +
      '<button class="btn' + (set.mirror ? " on" : "") + '" aria-pressed="' + !!set.mirror + '" data-act="toggle_setting" data-key="mirror">' + icon("flipH", 16) + " " + t("mirror") + "</button>" +
      '<button class="btn' + (set.flip ? " on" : "") + '" aria-pressed="' + !!set.flip + '" data-act="toggle_setting" data-key="flip">' + icon("flipV", 16) + " " + t("flip") + "</button>" +
      '<button class="btn" data-act="autofocus">' + icon("focus", 16) + " " + t("autofocus") + "</button></div>" +
      switchRow("rotate", "auto_rotate", t("auto_rotate_sub"), "auto_rotate", set.auto_rotate));
    return header(t("nav_camera"), t("obs_tip")) + '<div class="two-col"><div>' + card("", previewBox() + statsRow()) +
      "</div><div>" + camControls() + adjust + "</div></div>";
  },

  audio: function () {
    var st = S.state, set = st.settings;
    var mode = set.speaker_mirror ? "mirror" : "phone";
    return header(t("audio_title"), t("ob_feat_mic_sub")) + '<div class="halves">' +
      card(icon("mic") + " " + t("mic_section"), switchRow("mic", "out_mic", esc(st.audio.mic_detail), "mic_enabled", set.mic_enabled) +
        '<div class="hint">' + t("mic_help_linux") + "</div>") +
      card(icon("speaker") + " " + t("spk_section"), switchRow("speaker", "out_spk", esc(st.audio.speaker_detail), "speaker_enabled", set.speaker_enabled) +
        '<label class="field"><span>' + t("spk_mode") + '</span><select id="spk-mode" data-change="spk_mode">' +
        '<option value="phone"' + (mode === "phone" ? " selected" : "") + ">" + t("spk_mode_phone") + "</option>" +
        '<option value="mirror"' + (mode === "mirror" ? " selected" : "") + ">" + t("spk_mode_mirror") + "</option></select></label>") +
      "</div>";
  },

  setup: function () { return header(t("setup_title"), t("setup_sub")) + setupBody(); },

  obs: function () {
    return header(t("obs_title"), "OBS Studio · Zoom · Google Meet · Microsoft Teams · Discord") + '<div class="halves">' +
      card(icon("video") + " " + t("obs_cam"), "<ol><li>" + t("obs_cam_1") + "</li><li>" + t("obs_cam_2") + "</li><li>" + t("obs_cam_3") + "</li></ol>") +
      card(icon("mic") + " " + t("obs_mic"), "<ol><li>" + t("obs_mic_1") + "</li><li>" + t("mic_help_linux") + "</li></ol>") +
      card(icon("layers") + " " + t("obs_other"), "<p>" + t("obs_other_1") + "</p>") +
      card(icon("activity") + " FPS", '<p class="muted">' + t("obs_tip") + "</p>") + "</div>";
  },

  settings: function () {
    var st = S.state, set = st.settings;
    var trusted = set.trusted && set.trusted.length
      ? set.trusted.map(function (d) {
        return '<div class="row"><div class="row-ic">' + icon("phone") + '</div><div class="row-body">' + esc(d.name) +
          '</div><button class="btn small" data-act="forget" data-id="' + esc(d.id) + '">' + t("forget") + "</button></div>";
      }).join("")
      : '<div class="muted">' + t("none") + "</div>";
    return header(t("settings_title"), "Merovane " + esc(st.version)) + '<div class="halves">' +
      card("", '<label class="field"><span>' + t("pc_name") + '</span><input type="text" id="pc-name" maxlength="' + PC_NAME_MAX +
        '" value="' + esc(st.pc_name) + '"></label>' +
        '<label class="field"><span>' + t("language") + "</span>" + langSelect("lang-select") + "</label>" +
        switchRow("video", "show_preview", "", "preview_enabled", set.preview_enabled) +
        switchRow("shield", "remember", "", "remember_devices", set.remember_devices) +
        '<button class="btn primary" data-act="save_name">' + t("save") + "</button>") +
      card(t("trusted"), trusted + "<h2>" + t("about") + '</h2><div class="muted">' + t("version") + " " + esc(st.version) + " · " +
        t("port") + " " + esc(st.port) + '</div><div class="btn-row"><button class="btn" data-act="open_site">' + icon("external", 16) + " " +
        t("download_page") + '</button><button class="btn" data-act="restart_onboard">' + icon("sparkles", 16) + " " + t("get_started") +
        "</button></div>") + "</div>";
  }
};

function langSelect(id) {
  return '<select id="' + id + '" data-change="language" aria-label="' + esc(plain("language")) + '"><option value="en"' + (LANG === "bn" ? "" : " selected") +
    '>English</option><option value="bn"' + (LANG === "bn" ? " selected" : "") + ">বাংলা</option></select>";
}

// ---- first-run guide ----

// The guide is a modal dialog: the application behind it is inert while it
// shows, focus moves into it and goes back where it was when it closes.
function showGuide(box, focusKey) {
  if (!box.hidden) return;
  S.focusBefore = focusKey;
  document.querySelector(".app").inert = true;
  box.hidden = false;
  var card = box.querySelector(".ob-card");
  if (card && !box.contains(document.activeElement)) card.focus({ preventScroll: true });
}

function hideGuide(box) {
  if (box.hidden) return;
  box.hidden = true;
  box.innerHTML = "";
  document.querySelector(".app").inert = false;
  var back = S.focusBefore ? findControl(S.focusBefore) : null;
  S.focusBefore = null;
  (back || $("main")).focus({ preventScroll: true });
}

// focusKey: the control that had focus before this drawing began.
function drawOnboard(focusKey) {
  var box = $("onboard");
  var step = S.onboardStep;
  if (step === 3 && session() && !settings().onboarding_done) finishOnboard();
  if (settings().onboarding_done || S.finishing) { hideGuide(box); return; }
  var bar = '<div class="ob-progress">' + [0, 1, 2, 3].map(function (k) {
    return '<span class="' + (k <= step ? "on" : "") + '"></span>';
  }).join("") + "</div>";
  var body;
  if (step === 0) {
    body = '<img src="logo.png" alt="" class="ob-logo"><h1 id="ob-title">' + t("ob_welcome") + '</h1><p class="sub">' + t("ob_welcome_sub") + "</p>" +
      '<div class="ob-tiles">' + [["camera", "ob_feat_cam"], ["mic", "ob_feat_mic"], ["speaker", "ob_feat_spk"]].map(function (f) {
        return '<div class="ob-tile">' + icon(f[0], 32) + "<b>" + t(f[1]) + "</b><span>" + t(f[1] + "_sub") + "</span></div>";
      }).join("") + '</div><label class="field inline"><span>' + icon("globe", 16) + "</span>" + langSelect("ob-lang") + "</label>";
  } else if (step === 1) {
    body = '<div class="ob-step">Step 1 / 3</div><h1 id="ob-title">' + t("ob_app") + '</h1><p class="sub">' + t("ob_app_sub") + "</p>" +
      '<div class="btn-row"><button class="btn primary" data-act="play_store">' + icon("play", 16) + " " + t("play_store") + "</button>" +
      '<button class="btn" data-act="open_site">' + icon("download", 16) + " " + t("download_page") + "</button></div>";
  } else if (step === 2) {
    body = '<div class="ob-step">Step 2 / 3</div><h1 id="ob-title">' + t("ob_drivers") + '</h1><p class="sub">' + t("ob_drivers_sub") + "</p>" +
      setupBody() + '<p class="muted">' + t("later") + "</p>";
  } else {
    body = '<div class="ob-step">Step 3 / 3</div><h1 id="ob-title">' + t("ob_connect") + '</h1><p class="sub">' + t("ob_connect_sub") + "</p>" + connectCard(false);
  }
  var fwd = step === 0 ? "get_started" : step === 3 ? "finish" : "next";
  var buttons = '<div class="ob-buttons">' + (step > 0 ? '<button class="btn" data-act="ob_back">' + icon("chevronLeft", 16) + " " + t("back") + "</button>" : "") +
    '<span class="spacer"></span><button class="btn ghost" data-act="ob_skip">' + t("skip") + "</button>" +
    '<button class="btn primary" data-act="ob_next">' + t(fwd) + " " + icon("chevronRight", 16) + "</button></div>";
  keepingView(function () { box.innerHTML = '<div class="ob-card" tabindex="-1"><div class="ob-body">' + bar + body + "</div>" + buttons + "</div>"; });
  showGuide(box, focusKey === undefined ? controlKey(document.activeElement) : focusKey);
}

// While the finishing patch is out the guide stays hidden, so that drawings
// in between do not flash its first step; a refused patch shows it again.
function finishOnboard() {
  S.onboardStep = 0;
  S.finishing = true;
  invoke("update_settings", { patch: { onboarding_done: true } }).then(function (snap) {
    S.finishing = false;
    applyState(snap);
  }, function () {
    S.finishing = false;
    draw();
  });
}

// ---- share page ----

function fmtBytes(n) {
  n = num(n, 0);
  if (n <= 0) return "0 B";
  var units = ["B", "KB", "MB", "GB", "TB"];
  var i = Math.min(4, Math.floor(Math.log(n) / Math.log(1024)));
  var v = n / Math.pow(1024, i);
  return (i === 0 ? String(Math.round(v)) : v.toFixed(1)) + " " + units[i];
}

function pct(item) {
  var bytes = num(item.bytes, 0);
  if (!bytes) return item.state === "done" ? 100 : 0;
  return Math.max(0, Math.min(100, Math.floor(num(item.bytes_done, 0) * 100 / bytes)));
}

var LINK_RE = /\bhttps?:\/\/[^\s<>"']+/gi;

function linkify(text) {
  var out = "", last = 0, m;
  LINK_RE.lastIndex = 0;
  while ((m = LINK_RE.exec(text)) !== null) {
    out += esc(text.slice(last, m.index)) + '<a href="#" data-act="link" data-url="' + esc(m[0]) + '">' + esc(m[0]) + "</a>";
    last = m.index + m[0].length;
  }
  return out + esc(text.slice(last));
}

function firstLink(text) {
  LINK_RE.lastIndex = 0;
  var m = LINK_RE.exec(text);
  return m ? m[0] : null;
}

function messageList() {
  var msgs = S.xfer.messages;
  if (!msgs.length) return '<div class="msg-list" id="msg-list"><div class="muted">' + t("no_messages") + "</div></div>";
  return '<div class="msg-list" id="msg-list">' + msgs.map(function (m) {
    var text = m.text === undefined || m.text === null ? "" : String(m.text);
    var link = firstLink(text);
    return '<div class="msg ' + (m.dir === "in" ? "in" : "out") + '"><div class="msg-head">' + icon(m.dir === "in" ? "arrowDown" : "arrowUp", 14) +
      " " + t(m.dir === "in" ? "from_phone" : "to_phone") + ' <span class="muted">' + esc(new Date(m.at_ms).toLocaleTimeString()) + "</span></div>" +
      '<div class="msg-text">' + linkify(text) + '</div><div class="btn-row"><button class="btn small" data-act="copy" data-text="' + esc(text) + '">' +
      icon("copy", 14) + " " + t("copy") + "</button>" +
      (link ? '<button class="btn small" data-act="open_msg_link" data-url="' + esc(link) + '">' + icon("external", 14) + " " + t("open") + "</button>" : "") +
      "</div></div>";
  }).join("") + "</div>";
}

function transferList() {
  var items = S.xfer.items;
  if (!items.length) return '<div class="xfer-list" id="xfer-list"><div class="muted">' + t("no_transfers") + "</div></div>";
  return '<div class="xfer-list" id="xfer-list">' + items.map(function (it) {
    var p = pct(it);
    var key = it.state === "active" && it.dir === "in" ? "st_active_in" : "st_" + it.state;
    var chipCls = it.state === "done" ? "ok" : it.state === "failed" ? "warn" : "";
    var files = num(it.files, 1);
    var line = fmtBytes(it.bytes_done) + " / " + fmtBytes(it.bytes);
    if (files > 1) line += " · " + num(it.files_done, 0) + "/" + files + " " + t("files_n");
    if (it.error) line += ' · <span class="danger-text">' + esc(it.error) + "</span>";
    var actions = "";
    if (it.state === "queued" || it.state === "active") actions += '<button class="btn small" data-act="cancel_xfer" data-id="' + esc(it.id) + '">' + t("cancel") + "</button>";
    if (it.dir === "in" && it.state === "done" && it.path) actions += '<button class="btn small" data-act="show_path" data-path="' + esc(it.path) + '">' + t("show") + "</button>";
    return '<div class="xfer" data-id="' + esc(it.id) + '"><div class="xfer-head">' + icon(files > 1 ? "folder" : "file") + " " +
      icon(it.dir === "in" ? "arrowDown" : "arrowUp", 14) + ' <span class="xfer-name" title="' + esc(it.name) + '">' + esc(it.name) + '</span><span class="chip ' + chipCls + '">' +
      label(key) + (it.state === "active" ? " " + p + "%" : "") + "</span>" + actions + "</div>" +
      '<div class="bar ' + esc(it.state) + '"><span style="width:' + p + '%"></span></div><div class="muted small">' + line + "</div></div>";
  }).join("") + "</div>";
}

function sharePage() {
  var x = S.xfer, off = x.connected ? "" : " disabled";
  var dir = x.receive_dir || "";
  return header(t("share_title"), t("share_sub")) +
    (x.connected ? "" : '<div class="hint warn">' + icon("alert", 16) + " " + t("share_need_phone") + "</div>") +
    '<div class="halves"><div>' +
    card(icon("message") + " " + t("text_links"), '<textarea id="msg-text" aria-label="' + esc(plain("text_links")) + '" placeholder="' + esc(plain("text_ph")) + '"' + off + "></textarea>" +
      '<div class="btn-row"><span class="muted small">Ctrl + Enter</span><span class="spacer"></span><button class="btn primary" data-act="send_text"' + off + ">" +
      icon("send", 16) + " " + t("send") + "</button></div>" + messageList()) +
    "</div><div>" +
    card(icon("folder") + " " + t("files_folders"), '<div class="drop' + (S.dragging ? " hot" : "") + (x.connected ? "" : " off") + '" id="drop-zone" role="group"' +
      ' aria-label="' + esc(plain("files_folders")) + '"' + (x.connected ? "" : ' aria-disabled="true"') + ">" +
      icon("upload", 32) + "<div>" + t("drop_here") + '</div><div class="muted">' + t("or") + '</div><div class="btn-row center">' +
      '<button class="btn" data-act="pick" data-kind="files"' + off + ">" + icon("file", 16) + " " + t("send_files") + "</button>" +
      '<button class="btn" data-act="pick" data-kind="folder"' + off + ">" + icon("folder", 16) + " " + t("send_folder") + "</button></div></div>" +
      '<div class="save-to"><span class="muted">' + t("save_to") + '</span> <span class="path" id="receive-dir" title="' + esc(dir) + '">' + esc(dir) + "</span></div>" +
      '<div class="btn-row"><button class="btn small" data-act="open_received">' + icon("folder", 14) + " " + t("open_folder") + "</button>" +
      '<button class="btn small" data-act="change_dir">' + t("change") + "</button></div>") +
    card('<span>' + icon("activity") + " " + t("transfers") + "</span>" +
      (x.items.length ? '<button class="btn small" data-act="clear_xfers">' + icon("trash", 14) + " " + t("clear") + "</button>" : ""), transferList(), "xfer-card") +
    "</div></div>";
}

function replaceEl(id, html) {
  var el = $(id);
  if (el) keepingView(function () { el.outerHTML = html; });
}

function loadTransfers() {
  return invoke("transfer_state").then(function (x) { if (x) S.xfer = x; }, function () {});
}

function onTransfer(ev) {
  if (!ev) return;
  if (ev.kind === "link") {
    S.xfer.connected = !!ev.connected;
    if (S.page === "share") draw();
  } else if (ev.kind === "message") {
    var m = ev.message;
    if (!m) return;
    S.xfer.messages.unshift(m);
    if (S.xfer.messages.length > MESSAGES_KEPT) S.xfer.messages.length = MESSAGES_KEPT;
    if (m.dir === "in") {
      toast(t("got_text") + " " + String(m.text).slice(0, TOAST_TEXT_CHARS));
      if (S.page !== "share") { S.unread++; drawSidebar(); }
    }
    replaceEl("msg-list", messageList());
  } else if (ev.kind === "item") {
    var it = ev.item, items = S.xfer.items, found = false;
    if (!it) return;
    for (var i = 0; i < items.length; i++) {
      if (items[i].id === it.id) { items[i] = it; found = true; break; }
    }
    if (!found) {
      items.unshift(it);
      if (it.dir === "in" && S.page !== "share") { S.unread++; drawSidebar(); }
    }
    // Progress events come many times a second; they coalesce into one list
    // repaint so a transfer never redraws the whole page.
    if (!S.xferRepaint) {
      S.xferRepaint = setTimeout(function () {
        S.xferRepaint = null;
        replaceEl("xfer-list", transferList());
      }, XFER_REPAINT_MS);
    }
  }
}

function setDragging(on) {
  S.dragging = on;
  var z = $("drop-zone");
  if (z) z.classList.toggle("hot", on);
}

function onFilesDropped(paths) {
  dragDepth = 0;
  setDragging(false);
  if (!Array.isArray(paths) || !paths.length) return;
  if (S.page !== "share") { S.page = "share"; S.unread = 0; draw(); }
  invoke("send_paths", { paths: paths }).catch(function (e) { toast(errText(e)); });
}

function sendText() {
  var box = $("msg-text");
  if (!box || !box.value.trim()) return;
  var text = box.value;
  invoke("send_text", { text: text }).then(function () {
    var b = $("msg-text");
    if (b) b.value = "";
  }, function (e) { toast(errText(e)); });
}

// ---- controls ----

var ACTIONS = {
  nav: function (el) {
    S.page = el.dataset.page;
    if (S.page === "share") S.unread = 0;
    draw();
  },
  new_pin: function () { invoke("regenerate_pin").then(applyState, function () {}); },
  disconnect: function () { invoke("disconnect").catch(function () {}); },
  forget: function (el) { invoke("forget_device", { id: el.dataset.id }).then(applyState, function () {}); },
  copy: function (el) { copyText(el.dataset.text); },
  switch_cam: function () { control("switch_camera", null); },
  torch: function () { control("torch", !(S.phone && S.phone.torch)); },
  autofocus: function () { control("focus_auto", null); },
  toggle_setting: function (el) {
    var k = el.dataset.key, p = {};
    p[k] = !settings()[k];
    patch(p);
  },
  rotate_step: function () { patch({ rotation: (num(settings().rotation, 0) + 90) % 360 }); },
  rotation: function (el) { patch({ rotation: Number(el.dataset.value) }); },
  focus_at: function (el, ev) {
    var r = el.getBoundingClientRect();
    if (!r.width || !r.height) return;
    control("focus_at", { x: (ev.clientX - r.left) / r.width, y: (ev.clientY - r.top) / r.height });
  },
  fullscreen: function () {
    var box = $("preview-box");
    if (!box || !box.requestFullscreen) return;
    try { box.requestFullscreen().catch(function () {}); } catch (e) { /* refused */ }
  },
  setup_vcam: function (el) {
    el.disabled = true;
    invoke("setup_vcam").then(function (msg) { toast(String(msg)); }, function (e) { toast(String(e)); })
      .then(refreshState);
  },
  save_name: function () {
    var field = $("pc-name");
    var name = field ? field.value.trim() : "";
    // What is being saved is no longer unsaved input: the answer's drawing
    // shows the stored name.
    if (field) field.defaultValue = field.value;
    patch({ pc_name: name || S.state.pc_name }, function () { toast(t("toast_saved")); });
  },
  open_site: function () { openUrl(S.state.site_url); },
  play_store: function () { openUrl(PLAY_STORE_URL); },
  restart_onboard: function () { patch({ onboarding_done: false }); },
  ob_back: function () { S.onboardStep = Math.max(0, S.onboardStep - 1); drawOnboard(); },
  ob_skip: function () { finishOnboard(); },
  ob_next: function () {
    if (S.onboardStep >= 3) finishOnboard();
    else { S.onboardStep++; drawOnboard(); }
  },
  send_text: sendText,
  pick: function (el) { invoke("pick_and_send", { kind: el.dataset.kind }).catch(function (e) { toast(errText(e)); }); },
  cancel_xfer: function (el) { invoke("cancel_transfer", { id: el.dataset.id }).catch(function () {}); },
  clear_xfers: function () {
    invoke("clear_transfers").then(function () { return loadTransfers().then(draw); }, function () {});
  },
  open_received: function () { invoke("open_received", { path: null }).catch(function (e) { toast(String(e)); }); },
  show_path: function (el) { invoke("open_received", { path: el.dataset.path }).catch(function (e) { toast(String(e)); }); },
  change_dir: function () {
    invoke("choose_receive_dir").then(function (dir) {
      if (typeof dir === "string") { S.xfer.receive_dir = dir; draw(); }
    }, function () {});
  },
  link: function (el, ev) { ev.preventDefault(); openUrl(el.dataset.url); },
  open_msg_link: function (el) { invoke("open_link", { url: el.dataset.url }).catch(function (e) { toast(String(e)); }); }
};

var CHANGES = {
  language: function (el) { patch({ language: el.value }); },
  spk_mode: function (el) { patch({ speaker_mirror: el.value === "mirror" }); }
};

document.addEventListener("click", function (ev) {
  var el = ev.target.closest("[data-act]");
  if (!el || el.disabled) return;
  var fn = ACTIONS[el.dataset.act];
  if (fn) fn(el, ev);
});

document.addEventListener("change", function (ev) {
  var el = ev.target;
  if (el.dataset.set) {
    var p = {};
    p[el.dataset.set] = el.checked;
    patch(p);
  } else if (el.dataset.change && CHANGES[el.dataset.change]) {
    CHANGES[el.dataset.change](el);
  }
});

document.addEventListener("input", function (ev) {
  var el = ev.target, kind = el.dataset.slide;
  if (!kind) return;
  var v = Number(el.value);
  if (kind === "zoom") {
    $("zoom-val").textContent = v.toFixed(1) + "×";
    el.setAttribute("aria-valuetext", v.toFixed(1) + "×");
  }
  else $("exposure-val").textContent = String(v);
  control(kind, v);
});

// Tab and Shift+Tab go round the guide's own controls while it shows.
function trapGuideFocus(ev) {
  var box = $("onboard");
  if (box.hidden) return;
  var stops = Array.prototype.filter.call(box.querySelectorAll("button, select, input, a[href], [tabindex='0']"), function (el) {
    return !el.disabled && el.getClientRects().length > 0;
  });
  if (!stops.length) return;
  var first = stops[0], last = stops[stops.length - 1], at = document.activeElement;
  if (!box.contains(at) || (ev.shiftKey ? at === first || at === box.querySelector(".ob-card") : at === last)) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  }
}

document.addEventListener("keydown", function (ev) {
  if (ev.key === "Tab") trapGuideFocus(ev);
  if (ev.target.id === "msg-text" && ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
    ev.preventDefault();
    sendText();
  }
});

// The shell hands over dropped paths itself; the DOM drag events only drive
// the highlight (and the default drop must not navigate the view away).
// Every element the pointer enters gets an enter and, once it is left, a
// leave, and the enter of the next one comes first: the drag is over the
// window while any entered element is not yet left. (The web view gives a
// leave no related target even when the pointer only moves onto a child.)
var dragDepth = 0;
window.addEventListener("dragenter", function (ev) { ev.preventDefault(); dragDepth++; setDragging(true); });
window.addEventListener("dragover", function (ev) { ev.preventDefault(); });
window.addEventListener("dragleave", function () {
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) setDragging(false);
});
window.addEventListener("drop", function (ev) { ev.preventDefault(); dragDepth = 0; setDragging(false); });

// ---- events and polling ----

function onSession(s) {
  var had = S.sessionShown;
  S.sessionShown = !!s;
  refreshState();
  if (s && !had) toast(s.device_name + " " + t("toast_connected"));
  else if (!s && had) {
    toast(t("toast_disconnected"));
    S.preview = null;
    S.phone = null;
    draw();
  }
}

function onPhoneStatus(p) {
  var prev = S.phone;
  S.phone = p;
  if (!p) return;
  if (!prev || prev.torch !== p.torch || prev.zoom_max !== p.zoom_max || prev.facing !== p.facing) draw();
}

function onPreview(img) {
  var first = !S.preview;
  S.preview = img;
  var el = $("preview-img");
  if (el) {
    if (!document.hidden) el.src = img;
  } else if (first) draw();
}

function pollStats() {
  invoke("get_stats").then(function (r) {
    if (!r) return;
    var prev = S.stats;
    if (prev) {
      S.fps = Math.max(0, num(r.frames, 0) - num(prev.frames, 0));
      S.kbps = Math.max(0, (num(r.bytes, 0) - num(prev.bytes, 0)) * 8 / 1000);
    }
    S.lastStats = prev;
    S.stats = r;
    if (session() && (S.page === "home" || S.page === "camera")) updateStats();
  }, function () {});
}

// The row is brought up to date value by value: a cell whose text stays as
// it was is not touched, so a steady stream repaints nothing but the
// figures that moved. A hidden window is brought up to date when it shows.
function updateStats() {
  if (document.hidden) return;
  statsCells().forEach(function (c) {
    var el = document.querySelector('[data-stat="' + c[0] + '"]');
    if (el && el.textContent !== c[1]) el.textContent = c[1];
  });
}

// Nothing is painted for a window nobody sees (minimised or hidden); the
// latest preview and figures are put up as soon as it shows again.
document.addEventListener("visibilitychange", function () {
  if (document.hidden) return;
  var img = $("preview-img");
  if (img && S.preview && img.getAttribute("src") !== S.preview) img.src = S.preview;
  if (session() && (S.page === "home" || S.page === "camera")) updateStats();
});

function start() {
  loadTransfers().then(function () {
    return invoke("get_state").then(function (snap) {
      S.sessionShown = !!(snap && snap.session);
      applyState(snap);
    }, function () {});
  }).then(function () {
    listen("transfer", onTransfer);
    listen("files_dropped", onFilesDropped);
    listen("session", onSession);
    listen("settings_changed", refreshState);
    listen("vcam_changed", refreshState);
    listen("toast", function (text) { toast(String(text)); });
    listen("phone_status", onPhoneStatus);
    listen("preview", onPreview);
    setInterval(pollStats, STATS_MS);
    setInterval(function () {
      if (S.state && !session() && (S.page === "home" || S.page === "setup")) refreshState();
    }, REFRESH_MS);
  });
}

start();
