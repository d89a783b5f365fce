// The embedded pages in headless Chromium under the shell's content-security
// policy, with the native bridge replaced by a recording stub.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const { chromium } = require("playwright-core");
const { startServer } = require("./server.js");

const UI = path.join(__dirname, "..", "..", "ui");
const PNG_1PX = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let browser, server;
before(async () => {
  server = await startServer(UI);
  browser = await chromium.launch({ executablePath: process.env.MEROVANE_CHROMIUM || "/usr/bin/chromium" });
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

function loadStrings() {
  const ctx = {};
  vm.runInNewContext(fs.readFileSync(path.join(UI, "i18n.js"), "utf8") + ";this.STRINGS = STRINGS;", ctx);
  return ctx.STRINGS;
}
const STRINGS = loadStrings();
const EN = STRINGS.en;

const SESSION = {
  device_id: "dev-9", device_name: "Pixel 8", model: "Google Pixel 8", app_version: "1.2", address: "192.168.1.30",
  since_ms: 1766300000000, config: { video: { enabled: true, facing: "back" }, mic: {}, speaker: {} },
  mic_device: "merovane_mic", mic_error: null, speaker_device: null, speaker_error: null, phone_status: null
};

function snapshot(over = {}) {
  const base = {
    version: "1.2.1", site_url: "https://merovane.example/download", os: "linux", pc_name: "studio-pc", port: 47321,
    pin: "482913", ips: ["192.168.1.20", "10.0.0.5"],
    qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" id="qr-code" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>',
    qr_payload: "merovane://pair", session: null,
    settings: {
      port: 47321, pc_name: "studio-pc", rotation: 0, mirror: false, flip: false, auto_rotate: true, vcam_enabled: true,
      mic_enabled: true, speaker_enabled: true, speaker_mirror: false, vcam_width: 1280, vcam_height: 720,
      preview_enabled: true, remember_devices: true, trusted: [{ id: "dev-1", name: "Old Pixel" }],
      onboarding_done: true, language: "en", receive_dir: ""
    },
    vcam: { ready: true, detail: "/dev/video10", fix: "none" }, vcam_device: null, vcam_error: null,
    audio: { mic_ready: true, mic_detail: "pactl ready", speaker_ready: true, speaker_detail: "monitor ready" }
  };
  const { settings, ...rest } = over;
  return Object.assign(base, rest, { settings: Object.assign(base.settings, settings || {}) });
}

function xfer(over = {}) {
  return Object.assign({ connected: true, items: [], messages: [], receive_dir: "/home/u/Downloads/Merovane" }, over);
}

const ok = (v) => ({ ok: JSON.stringify(v) });

// Runs in every document before the page's own scripts.
function installStub(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__csp = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
  window.webkit = {
    messageHandlers: {
      merovane: {
        postMessage(text) {
          const msg = JSON.parse(text);
          window.__calls.push(msg);
          let a = window.__answers[msg.cmd];
          if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
          if (a === undefined) return Promise.resolve("null");
          if (a.reject !== undefined) return Promise.reject(a.reject);
          // WebKit rejects a reply given as an error message with an Error.
          if (a.rejectError !== undefined) return Promise.reject(new Error(a.rejectError));
          return Promise.resolve(a.ok);
        }
      }
    }
  };
}

async function openApp({ state = snapshot(), transfers = xfer(), answers = {}, colorScheme = "light", width = 1280, height = 860 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.addInitScript(installStub, Object.assign({ get_state: ok(state), transfer_state: ok(transfers), get_stats: ok(null) }, answers));
  await page.goto(server.url);
  await page.waitForSelector("#main > *");
  // Toasts would leave after 3.2 s; a loaded CI machine can take longer than
  // that between an event and the assertion that reads the toast.
  await page.evaluate(() => { TOAST_MS = 600000; });
  const app = {
    page,
    errors,
    text: (sel = "body") => page.innerText(sel),
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd),
    resetCalls: () => page.evaluate(() => { window.__calls = []; }),
    answer: (cmd, a) => page.evaluate(([c, v]) => { window.__answers[c] = v; }, [cmd, a]),
    push: (name, payload) => page.evaluate(([n, p]) => window.__merovaneEvent(n, JSON.stringify(p)), [name, payload]),
    nav: (id) => page.click(`#nav [data-page="${id}"]`),
    // Polls through the debugging protocol: page.waitForFunction compiles its
    // predicate inside the page, which the policy refuses as eval.
    async until(fn, arg, { timeout = 10000 } = {}) {
      const end = Date.now() + timeout;
      for (;;) {
        const v = await page.evaluate(fn, arg);
        if (v) return v;
        if (Date.now() > end) throw new Error("timed out waiting for " + fn);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    waitCall: (cmd) => app.until((c) => window.__calls.some((x) => x.cmd === c), cmd)
      .then(() => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).pop(), cmd)),
    toasts: () => page.$$eval("#toasts .toast", (els) => els.map((e) => e.textContent)),
    async close() {
      const csp = await page.evaluate(() => window.__csp);
      await context.close();
      assert.deepEqual(csp, [], "content-security policy violations");
      assert.deepEqual(errors, [], "script errors");
    }
  };
  return app;
}

async function withApp(opts, fn) {
  const app = await openApp(opts);
  try { await fn(app); } finally { await app.close(); }
}

describe("pages draw from the snapshot", () => {
  const withSession = (over = {}) => snapshot(Object.assign({ session: SESSION }, over));
  const cases = [
    { name: "home without a phone", page: "home", state: snapshot(),
      has: ["Connect your phone", "482913", "192.168.1.20:47321", "10.0.0.5:47321", "adb reverse tcp:47321 tcp:47321", "Virtual camera", "/dev/video10", "Waiting for phone", "studio-pc"] },
    { name: "home without addresses", page: "home", state: snapshot({ ips: [] }), has: ["No network"] },
    { name: "home with a phone", page: "home", state: withSession(),
      has: ["Pixel 8", "Google Pixel 8 · 192.168.1.30", "Disconnect", "Camera controls", "merovane_mic", "LIVE", "Connected"], hasNot: ["Phone screen is live"] },
    { name: "home with a shared screen", page: "home",
      state: withSession({ session: Object.assign({}, SESSION, { config: { video: { enabled: true, facing: "screen" } } }) }),
      has: ["Phone screen is live", "Open screen view"], hasNot: ["Camera controls"] },
    { name: "home with a phone sending no video", page: "home",
      state: withSession({ session: Object.assign({}, SESSION, { config: { video: { enabled: false } } }) }), has: [EN.no_video], hasNot: ["LIVE"] },
    { name: "home with the preview off", page: "home", state: withSession({ settings: { preview_enabled: false } }), has: [EN.preview_off] },
    { name: "drivers missing", page: "home",
      state: snapshot({ vcam: { ready: false, detail: "no module", fix: "linux_setup" }, audio: { mic_ready: false, mic_detail: "", speaker_ready: true, speaker_detail: "ok" } }),
      has: ["Needs setup", "Setup"] },
    { name: "screen page", page: "screen", state: withSession(), has: ["Screen share", EN.screen_audio_tip, "How to share the phone screen"] },
    { name: "camera page", page: "camera", state: withSession({ settings: { rotation: 180 } }),
      has: ["0°", "90°", "180°", "270°", "Rotate 180°", "Follow phone orientation", "Auto focus"] },
    { name: "audio page", page: "audio", state: withSession(), has: ["Phone as microphone", "Phone as speaker", "pactl ready", "monitor ready"] },
    { name: "set-up page needing an install", page: "setup",
      state: snapshot({ vcam: { ready: false, detail: "module missing", fix: "linux_install" } }),
      has: ["sudo apt install v4l2loopback-dkms", "sudo dnf install akmod-v4l2loopback", "sudo pacman -S v4l2loopback-dkms", "Set up virtual camera", "module missing"] },
    { name: "set-up page with a camera error", page: "setup", state: snapshot({ vcam_error: "device busy" }),
      has: ["device busy"], hasNot: ["Set up virtual camera"] },
    { name: "guides page", page: "obs", state: snapshot(), has: ["OBS Studio · Zoom · Google Meet · Microsoft Teams · Discord", "FPS"] },
    { name: "settings page", page: "settings", state: snapshot(), has: ["Merovane 1.2.1", "Old Pixel", "Version 1.2.1 · Port 47321", "Download page"] },
    { name: "settings without trusted phones", page: "settings", state: snapshot({ settings: { trusted: [] } }), has: ["None"] },
    { name: "unknown page id", page: "nowhere", state: snapshot(), has: ["Connect your phone"] }
  ];
  for (const c of cases) {
    test(c.name, () => withApp({ state: c.state }, async (app) => {
      if (c.page !== "home") await app.page.evaluate((p) => { S.page = p; draw(); }, c.page);
      const text = await app.text("#app-root, body");
      for (const s of c.has) assert.ok(text.includes(s), `missing "${s}"`);
      for (const s of c.hasNot || []) assert.ok(!text.includes(s), `unexpected "${s}"`);
    }));
  }

  test("the QR code is the snapshot's SVG and the active page is marked", () => withApp({}, async (app) => {
    assert.equal(await app.page.locator(".qr svg#qr-code").count(), 1);
    await app.nav("camera");
    assert.deepEqual(await app.page.$$eval("#nav .active", (els) => els.map((e) => e.dataset.page)), ["camera"]);
  }));

  test("native texts are escaped", () => withApp({
    state: snapshot({ session: Object.assign({}, SESSION, { device_name: '<img src=x id="evil">&"\'' }), pc_name: "<b>pc</b>" })
  }, async (app) => {
    assert.equal(await app.page.locator("#evil").count(), 0);
    assert.ok((await app.text("main h1")).includes('<img src=x id="evil">&"\''));
  }));
});

// Any local process can pose as a phone: every text and number that did not
// come from the string table is fed markup, in text and in attribute position,
// and no element of it may appear on any page.
describe("phone and native values cannot add markup", () => {
  const X = '"\'><i class="pwn"></i><b data-pwn=1>';
  const crafted = '1" data-act="link" data-url="javascript:x" data-pwn="1" style="position:fixed;inset:0';
  const session = Object.assign({}, SESSION, {
    device_name: X, model: X, address: X, mic_device: X, speaker_device: X, config: { video: { enabled: true, facing: X } }
  });
  const state = (over) => snapshot(Object.assign({
    pc_name: X, pin: X, ips: [X], version: X, port: X, vcam_error: X,
    vcam: { ready: true, detail: X, fix: "linux_install" },
    audio: { mic_ready: false, mic_detail: X, speaker_ready: false, speaker_detail: X },
    settings: { trusted: [{ id: X, name: X }], rotation: X, receive_dir: X }
  }, over));
  const transfers = xfer({
    receive_dir: X,
    items: ["active", "done", X].map((st, i) => ({ id: X + i, dir: i ? "in" : X, name: X, files: X, files_done: X, bytes: X, bytes_done: X, state: st, path: X, error: X, at_ms: X })),
    messages: [{ dir: X, text: X + " https://a.example/" + X, at_ms: X }, { dir: "in", text: 42, at_ms: 1 }]
  });
  const statuses = [
    { battery: X, charging: X, torch: X, zoom: crafted, zoom_max: 8, exposure: crafted, exposure_min: -4, exposure_max: 4, facing: X },
    { battery: crafted, zoom: 2, zoom_max: crafted, exposure: 1, exposure_min: crafted, exposure_max: X, facing: "back" },
    { zoom_max: "6", zoom: "2\" data-pwn=\"1", exposure_min: "-2", exposure_max: "2", exposure: X }
  ];
  const stats = { frames: X, bytes: X, width: X, height: crafted, latency_us: X, vcam_device: X };
  const rejected = { reject: X };

  const injected = () => document.querySelectorAll(".pwn, [data-pwn]").length +
    [...document.querySelectorAll("[data-url]")].filter((e) => !/^https?:\/\//i.test(e.dataset.url)).length +
    [...document.querySelectorAll("[style]")].filter((e) => !e.closest(".bar")).length;

  for (const [name, snap] of [["with a phone", state({ session })], ["without a phone", state({ session: null })]]) {
    test(`every page ${name}`, () => withApp({
      state: snap, transfers,
      answers: { get_stats: ok(stats), send_text: rejected, pick_and_send: rejected, open_received: rejected, open_link: rejected }
    }, async (app) => {
      await app.push("transfer", { kind: "message", message: { dir: "in", text: X, at_ms: X } });
      await app.push("transfer", { kind: "item", item: transfers.items[2] });
      await app.push("toast", X);
      for (const status of statuses) {
        await app.push("phone_status", status);
        for (const page of ["home", "screen", "share", "camera", "audio", "setup", "obs", "settings"]) {
          await app.page.evaluate((p) => { S.page = p; draw(); pollStats(); }, page);
          await app.page.waitForTimeout(5);
          assert.equal(await app.page.evaluate(injected), 0, `${page} with ${JSON.stringify(status)}`);
        }
      }
      await app.page.evaluate(() => { S.page = "share"; S.xfer.connected = true; draw(); });
      await app.page.click("[data-act=pick][data-kind=files]");
      await app.page.fill("#msg-text", "hi");
      await app.page.click("[data-act=send_text]");
      await app.page.click("[data-act=open_received]");
      await app.until(() => document.querySelectorAll(".toast").length >= 4);
      for (let step = 0; step < 4; step++) {
        await app.page.evaluate((n) => { S.onboardStep = n; S.state.settings.onboarding_done = false; draw(); }, step);
        assert.equal(await app.page.evaluate(injected), 0, `guide step ${step}`);
      }
      assert.ok((await app.text()).includes('<i class="pwn"></i>'), "the texts are shown as text");
    }));
  }
});

describe("controls call their commands", () => {
  const S1 = snapshot({ session: SESSION });
  const phone = { battery: 80, charging: false, torch: false, zoom: 1, zoom_max: 8, exposure: 0, exposure_min: -4, exposure_max: 4, facing: "back" };
  const cases = [
    { name: "new PIN", act: (a) => a.page.click("[data-act=new_pin]"), cmd: "regenerate_pin", args: {} },
    { name: "switch of an output", act: (a) => a.page.click(".switch:has([data-set=vcam_enabled]) .track"), cmd: "update_settings", args: { patch: { vcam_enabled: false } } },
    { name: "disconnect", state: S1, act: (a) => a.page.click("[data-act=disconnect]"), cmd: "disconnect", args: {} },
    { name: "switch camera", state: S1, act: (a) => a.page.click("[data-act=switch_cam]"), cmd: "send_control", args: { cmd: "switch_camera", value: null } },
    { name: "torch", state: S1, phone: Object.assign({}, phone, { torch: true }), act: (a) => a.page.click("[data-act=torch]"), cmd: "send_control", args: { cmd: "torch", value: false } },
    { name: "mirror", state: S1, act: (a) => a.page.click("[data-act=toggle_setting][data-key=mirror]"), cmd: "update_settings", args: { patch: { mirror: true } } },
    { name: "rotate wraps", state: snapshot({ session: SESSION, settings: { rotation: 270 } }), act: (a) => a.page.click("[data-act=rotate_step]"), cmd: "update_settings", args: { patch: { rotation: 0 } } },
    { name: "zoom slider", state: S1, phone, act: (a) => a.page.fill("#zoom", "2.5"), cmd: "send_control", args: { cmd: "zoom", value: 2.5 } },
    { name: "exposure slider", state: S1, phone, act: (a) => a.page.fill("#exposure", "-2"), cmd: "send_control", args: { cmd: "exposure", value: -2 } },
    { name: "rotation button", state: S1, page: "camera", act: (a) => a.page.click("[data-act=rotation][data-value='180']"), cmd: "update_settings", args: { patch: { rotation: 180 } } },
    { name: "flip", state: S1, page: "camera", act: (a) => a.page.click("[data-key=flip]"), cmd: "update_settings", args: { patch: { flip: true } } },
    { name: "auto focus", state: S1, page: "camera", act: (a) => a.page.click("[data-act=autofocus]"), cmd: "send_control", args: { cmd: "focus_auto", value: null } },
    { name: "auto rotate", state: S1, page: "camera", act: (a) => a.page.click(".switch:has([data-set=auto_rotate]) .track"), cmd: "update_settings", args: { patch: { auto_rotate: false } } },
    { name: "speaker mode", page: "audio", act: (a) => a.page.selectOption("#spk-mode", "mirror"), cmd: "update_settings", args: { patch: { speaker_mirror: true } } },
    { name: "language", page: "settings", act: (a) => a.page.selectOption("#lang-select", "bn"), cmd: "update_settings", args: { patch: { language: "bn" } } },
    { name: "preview switch", page: "settings", act: (a) => a.page.click(".switch:has([data-set=preview_enabled]) .track"), cmd: "update_settings", args: { patch: { preview_enabled: false } } },
    { name: "PC name trimmed", page: "settings", act: async (a) => { await a.page.fill("#pc-name", "  den  "); await a.page.click("[data-act=save_name]"); }, cmd: "update_settings", args: { patch: { pc_name: "den" } }, toast: "Saved" },
    { name: "blank PC name keeps the name", page: "settings", act: async (a) => { await a.page.fill("#pc-name", "   "); await a.page.click("[data-act=save_name]"); }, cmd: "update_settings", args: { patch: { pc_name: "studio-pc" } }, toast: "Saved" },
    { name: "forget", page: "settings", act: (a) => a.page.click("[data-act=forget]"), cmd: "forget_device", args: { id: "dev-1" } },
    { name: "download page", page: "settings", act: (a) => a.page.click("main [data-act=open_site]"), cmd: "open_link", args: { url: "https://merovane.example/download" } },
    { name: "get started again", page: "settings", act: (a) => a.page.click("[data-act=restart_onboard]"), cmd: "update_settings", args: { patch: { onboarding_done: false } } }
  ];
  for (const c of cases) {
    test(c.name, () => withApp({ state: c.state || snapshot() }, async (app) => {
      if (c.phone) await app.push("phone_status", c.phone);
      if (c.page) await app.nav(c.page);
      await app.resetCalls();
      await c.act(app);
      assert.deepEqual((await app.waitCall(c.cmd)).args, c.args);
      if (c.toast) await app.until((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent === t), c.toast);
      else {
        const quiet = await app.toasts();
        assert.deepEqual(quiet, [], "settings patches are quiet");
      }
    }));
  }

  for (const [name, hide] of [["the clipboard API", false], ["the editing command where that API is missing", true]]) {
    test(`copy buttons fill the clipboard through ${name}`, () => withApp({}, async (app) => {
      await app.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await app.page.evaluate((h) => {
        window.__clip = navigator.clipboard;
        if (h) Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined });
      }, hide);
      await app.page.click(".code [data-act=copy]");
      await app.until(() => document.querySelector(".toast"));
      assert.deepEqual(await app.toasts(), ["Copied"]);
      assert.equal(await app.page.evaluate(() => window.__clip.readText()), "adb reverse tcp:47321 tcp:47321");
    }));
  }

  test("a click on the preview asks to focus there", () => withApp({ state: S1 }, async (app) => {
    await app.push("preview", PNG_1PX);
    const box = await app.page.locator("#preview-img").boundingBox();
    await app.page.mouse.click(box.x + box.width / 4, box.y + box.height / 2);
    const call = await app.waitCall("send_control");
    assert.equal(call.args.cmd, "focus_at");
    assert.ok(Math.abs(call.args.value.x - 0.25) < 0.02 && Math.abs(call.args.value.y - 0.5) < 0.02, JSON.stringify(call.args.value));
  }));

  for (const [name, answer, shown] of [["answer", ok("Virtual camera ready"), "Virtual camera ready"], ["error", { reject: "modprobe failed" }, "modprobe failed"]]) {
    test(`set-up button toasts its ${name} and reloads the state`, () => withApp({
      state: snapshot({ vcam: { ready: false, detail: "missing", fix: "linux_setup" } }), answers: { setup_vcam: answer }
    }, async (app) => {
      await app.nav("setup");
      await app.resetCalls();
      await app.page.click("[data-act=setup_vcam]");
      await app.until((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent === t), shown);
      await app.waitCall("get_state");
    }));
  }

  test("a rejected settings patch leaves the page as it was", () => withApp({ answers: { update_settings: { reject: "disk full" } } }, async (app) => {
    await app.page.click(".switch:has([data-set=mic_enabled]) .track");
    await app.waitCall("update_settings");
    assert.equal(await app.page.isChecked("[data-set=mic_enabled]"), false);
    assert.deepEqual(await app.toasts(), []);
  }));
});

describe("events redraw the page", () => {
  test("session comes, repeats and goes", () => withApp({}, async (app) => {
    await app.answer("get_state", ok(snapshot({ session: SESSION })));
    await app.push("session", SESSION);
    await app.until(() => document.querySelector("main h1").textContent === "Pixel 8");
    assert.deepEqual(await app.toasts(), ["Pixel 8 connected"]);
    await app.push("session", SESSION);
    await app.waitCall("get_state");
    assert.deepEqual(await app.toasts(), ["Pixel 8 connected"], "a second session event is quiet");
    await app.push("preview", PNG_1PX);
    await app.answer("get_state", ok(snapshot()));
    await app.push("session", null);
    await app.until(() => document.body.innerText.includes("Connect your phone"));
    assert.deepEqual(await app.toasts(), ["Pixel 8 connected", "Phone disconnected"]);
    assert.equal(await app.page.evaluate(() => S.preview), null);
  }));

  test("state is reloaded on settings and camera changes", () => withApp({}, async (app) => {
    for (const [name, payload] of [["settings_changed", null], ["vcam_changed", [1920, 1080]]]) {
      await app.resetCalls();
      await app.answer("get_state", ok(snapshot({ pc_name: "after-" + name })));
      await app.push(name, payload);
      await app.until((n) => document.body.innerText.includes("after-" + n), name);
    }
  }));

  test("a toast event shows its text unchanged", () => withApp({}, async (app) => {
    await app.push("toast", "not_connected <b>x</b>");
    assert.deepEqual(await app.toasts(), ["not_connected <b>x</b>"]);
  }));

  test("preview images only change the image source", () => withApp({ state: snapshot({ session: SESSION }) }, async (app) => {
    assert.equal(await app.page.locator("#preview-img").count(), 0);
    await app.push("preview", PNG_1PX);
    await app.page.evaluate(() => { document.getElementById("preview-img").__mark = 1; });
    const second = PNG_1PX.replace("AAAAB", "AAAAC");
    await app.push("preview", second);
    assert.deepEqual(await app.page.evaluate(() => [document.getElementById("preview-img").__mark, document.getElementById("preview-img").src]), [1, second]);
  }));

  test("phone status redraws only when torch, zoom range or facing change", () => withApp({ state: snapshot({ session: SESSION }) }, async (app) => {
    const mark = () => app.page.evaluate(() => { document.querySelector("main > *").__mark = 1; });
    const marked = () => app.page.evaluate(() => document.querySelector("main > *").__mark === 1);
    const base = { battery: 50, torch: false, zoom: 1, zoom_max: 1, exposure: 0, exposure_min: 0, exposure_max: 0, facing: "back" };
    await app.push("phone_status", base);
    assert.equal(await app.page.locator("#zoom").count(), 0, "zoom_max 1: no zoom slider");
    assert.equal(await app.page.locator("#exposure").count(), 0, "equal exposure bounds: no slider");
    const steps = [
      [{ battery: 40, zoom: 1.5, exposure: 2 }, false],
      [{ torch: true }, true],
      [{ zoom_max: 4 }, true],
      [{ facing: "front" }, true]
    ];
    let cur = base;
    for (const [change, redraw] of steps) {
      await mark();
      cur = Object.assign({}, cur, change);
      await app.push("phone_status", cur);
      assert.equal(await marked(), !redraw, JSON.stringify(change));
    }
    assert.equal(await app.page.locator("#zoom").getAttribute("max"), "4");
    await app.push("phone_status", Object.assign({}, cur, { zoom_max: 30, torch: false }));
    assert.equal(await app.page.locator("#zoom").getAttribute("max"), "10", "zoom capped");
  }));

  test("statistics row from two reports", () => withApp({
    state: snapshot({ session: SESSION }),
    answers: { get_stats: [
      ok({ bytes: 0, frames: 0, width: 1280, height: 720, latency_us: 35000, vcam_device: "/dev/video10" }),
      ok({ bytes: 187500, frames: 30, width: 1280, height: 720, latency_us: 35000, vcam_device: "/dev/video10" }),
      ok({ bytes: 187500 + 124950, frames: 30, width: 1280, height: 720, latency_us: 35000, vcam_device: "/dev/video10" })
    ] }
  }, async (app) => {
    await app.push("phone_status", { battery: 64, charging: true });
    const cell = (k) => app.page.textContent(`[data-stat=${k}]`);
    await app.until(() => document.querySelector("[data-stat=stats_bitrate]").textContent === "1.5 Mbps", null, { timeout: 10000 });
    assert.deepEqual([await cell("stats_res"), await cell("stats_fps"), await cell("stats_latency"), await cell("stats_battery")],
      ["1280×720", "30", "18 ms", "64% ⚡"]);
    await app.until(() => document.querySelector("[data-stat=stats_bitrate]").textContent === "1000 kbps", null, { timeout: 10000 });
    assert.equal(await cell("stats_fps"), "—", "no new frames");
    await app.nav("home");
    assert.ok((await app.text(".pv-badges")).includes("/dev/video10"), "the next drawing names the device");
  }));
});

describe("share page", () => {
  const share = (opts, fn) => withApp(opts, async (app) => { await app.nav("share"); await fn(app); });
  const item = (over) => Object.assign({ id: "out-1-1", dir: "out", name: "a.txt", files: 1, files_done: 0, bytes: 100, bytes_done: 0, state: "queued", path: null, error: null, at_ms: 1 }, over);

  test("disconnected: hint shown, inputs disabled; link event enables them", () => share({ transfers: xfer({ connected: false }) }, async (app) => {
    assert.ok((await app.text()).includes(EN.share_need_phone));
    for (const sel of ["#msg-text", "[data-act=send_text]", "[data-kind=files]", "[data-kind=folder]"]) assert.equal(await app.page.isDisabled(sel), true, sel);
    await app.push("transfer", { kind: "link", connected: true });
    assert.equal(await app.page.isDisabled("#msg-text"), false);
    assert.ok(!(await app.text()).includes(EN.share_need_phone));
  }));

  test("typed text survives a redraw and is sent as typed", () => share({}, async (app) => {
    await app.page.fill("#msg-text", "  hello there ");
    await app.push("transfer", { kind: "link", connected: true });
    assert.equal(await app.page.inputValue("#msg-text"), "  hello there ");
    await app.page.press("#msg-text", "Control+Enter");
    assert.deepEqual((await app.waitCall("send_text")).args, { text: "  hello there " });
    await app.until(() => document.getElementById("msg-text").value === "");
  }));

  test("blank text sends nothing", () => share({}, async (app) => {
    await app.page.fill("#msg-text", "  \n ");
    await app.page.click("[data-act=send_text]");
    await app.page.press("#msg-text", "Control+Enter");
    assert.deepEqual(await app.calls("send_text"), []);
  }));

  const rejections = [
    ["a known code in English", "en", { reject: "not_connected" }, EN.not_connected],
    ["a known code in Bengali", "bn", { reject: "nothing_to_send" }, STRINGS.bn.nothing_to_send],
    ["a known code carried by an Error", "bn", { rejectError: "not_connected" }, STRINGS.bn.not_connected],
    ["any other text unchanged", "bn", { reject: "link write failed" }, "link write failed"]
  ];
  for (const [name, lang, answer, shown] of rejections) {
    test(`rejected send shows ${name}`, () => share({ state: snapshot({ settings: { language: lang } }), answers: { send_text: answer } }, async (app) => {
      await app.page.fill("#msg-text", "hi");
      await app.page.click("[data-act=send_text]");
      await app.page.waitForSelector(".toast");
      assert.deepEqual(await app.toasts(), [shown]);
      assert.equal(await app.page.inputValue("#msg-text"), "hi", "text kept after a failure");
    }));
  }

  test("incoming text: toast of 80 characters, unread count while elsewhere", () => withApp({}, async (app) => {
    const long = "x".repeat(75) + "ABCDEFGHIJ" + "y".repeat(115);
    await app.push("transfer", { kind: "message", message: { dir: "in", text: long, at_ms: 1766300000000 } });
    assert.deepEqual(await app.toasts(), [EN.got_text + " " + long.slice(0, 80)]);
    await app.push("transfer", { kind: "message", message: { dir: "out", text: "mine", at_ms: 1766300000001 } });
    await app.push("transfer", { kind: "item", item: item({ id: "in-7", dir: "in", state: "active" }) });
    await app.push("transfer", { kind: "item", item: item({ id: "in-7", dir: "in", state: "active", bytes_done: 50 }) });
    assert.equal(await app.text("[data-page=share] .badge-unread"), "2", "one text and one new incoming batch");
    await app.nav("share");
    assert.equal(await app.page.locator(".badge-unread").count(), 0);
    assert.equal(await app.page.locator(".msg").count(), 2);
  }));

  test("the client keeps 60 messages", () => share({}, async (app) => {
    for (let i = 0; i < 61; i++) await app.push("transfer", { kind: "message", message: { dir: "out", text: "m" + i, at_ms: i } });
    const texts = await app.page.$$eval(".msg-text", (els) => els.map((e) => e.textContent));
    assert.equal(texts.length, 60);
    assert.equal(texts[0], "m60");
    assert.ok(!texts.includes("m0"));
  }));

  test("links in a message are clickable and Open takes the first", () => share({
    transfers: xfer({ messages: [{ dir: "in", text: "see HTTPS://a.example/x?q=1 and http://b.example/'y <z>", at_ms: 5 }] })
  }, async (app) => {
    const links = await app.page.$$eval(".msg-text a", (els) => els.map((e) => e.dataset.url));
    assert.deepEqual(links, ["HTTPS://a.example/x?q=1", "http://b.example/"]);
    await app.page.click(".msg-text a >> nth=1");
    assert.deepEqual((await app.waitCall("open_link")).args, { url: "http://b.example/" });
    await app.resetCalls();
    await app.page.click("[data-act=open_msg_link]");
    assert.deepEqual((await app.waitCall("open_link")).args, { url: "HTTPS://a.example/x?q=1" });
  }));

  test("Open button error is toasted, a failing link is ignored", () => share({
    transfers: xfer({ messages: [{ dir: "in", text: "go https://a.example", at_ms: 5 }] }), answers: { open_link: { reject: "no opener" } }
  }, async (app) => {
    await app.page.click(".msg-text a");
    await app.waitCall("open_link");
    assert.deepEqual(await app.toasts(), []);
    await app.page.click("[data-act=open_msg_link]");
    await app.page.waitForSelector(".toast");
    assert.deepEqual(await app.toasts(), ["no opener"]);
  }));

  const items = [
    { name: "done with no bytes", it: item({ state: "done", bytes: 0 }), chip: "Done", bar: "100%", line: "0 B / 0 B" },
    { name: "incoming active", it: item({ dir: "in", state: "active", bytes: 3072, bytes_done: 1536 }), chip: "Receiving 50%", bar: "50%", line: "1.5 KB / 3.0 KB", cancel: true },
    { name: "outgoing active batch", it: item({ state: "active", files: 3, files_done: 2, bytes: 1023, bytes_done: 1023 }), chip: "Sending 100%", bar: "100%", line: "1023 B / 1023 B · 2/3 files", cancel: true, folder: true },
    { name: "queued", it: item({ state: "queued", bytes: 5 * 1024 ** 4 }), chip: "Waiting", bar: "0%", line: "0 B / 5.0 TB", cancel: true },
    { name: "failed", it: item({ state: "failed", bytes: 10, bytes_done: 3, error: "disk <full>" }), chip: "Failed", bar: "30%", line: "3 B / 10 B · disk <full>" },
    { name: "received", it: item({ id: "in-3", dir: "in", state: "done", bytes: 2048, bytes_done: 2048, path: "/home/u/Downloads/Merovane/a.txt" }), chip: "Done", bar: "100%", line: "2.0 KB / 2.0 KB", show: true }
  ];
  for (const c of items) {
    test(`transfer row: ${c.name}`, () => share({ transfers: xfer({ items: [c.it] }) }, async (app) => {
      const row = app.page.locator(".xfer");
      assert.equal(await row.locator(".chip").textContent(), c.chip);
      assert.equal(await row.locator(".bar span").evaluate((e) => e.style.width), c.bar);
      assert.equal(await row.locator(".muted.small").textContent(), c.line);
      assert.equal(await row.locator("[data-act=cancel_xfer]").count(), c.cancel ? 1 : 0);
      assert.equal(await row.locator("[data-act=show_path]").count(), c.show ? 1 : 0);
      const drawn = await row.locator(".xfer-head svg").first().evaluate((e) => e.outerHTML);
      assert.equal(drawn, await app.page.evaluate((f) => { const d = document.createElement("div"); d.innerHTML = icon(f ? "folder" : "file"); return d.firstChild.outerHTML; }, !!c.folder));
      if (c.cancel) {
        await row.locator("[data-act=cancel_xfer]").click();
        assert.deepEqual((await app.waitCall("cancel_transfer")).args, { id: c.it.id });
      }
      if (c.show) {
        await row.locator("[data-act=show_path]").click();
        assert.deepEqual((await app.waitCall("open_received")).args, { path: c.it.path });
      }
    }));
  }

  test("a burst of item events repaints only the list, once", () => share({}, async (app) => {
    await app.page.evaluate(() => {
      document.querySelector("main > *").__mark = 1;
      window.__lists = 0;
      new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => { if (n.id === "xfer-list") window.__lists++; })))
        .observe(document.getElementById("xfer-list").parentNode, { childList: true });
    });
    await app.page.evaluate((base) => {
      for (let i = 0; i <= 20; i++) window.__merovaneEvent("transfer", JSON.stringify({ kind: "item", item: Object.assign({}, base, { bytes_done: i * 5, state: "active" }) }));
    }, item({ bytes: 100 }));
    await app.until(() => window.__lists > 0);
    await app.page.waitForTimeout(300);
    assert.equal(await app.page.evaluate(() => window.__lists), 1);
    assert.equal(await app.text(".xfer .chip"), "Sending 100%");
    assert.equal(await app.page.evaluate(() => document.querySelector("main > *").__mark), 1, "page not redrawn");
  }));

  test("pickers, folder buttons and clear", () => share({
    transfers: xfer({ items: [item({ state: "done" })] }),
    answers: { pick_and_send: ok(null), choose_receive_dir: ok("/data/in"), open_received: { reject: "no file manager" } }
  }, async (app) => {
    for (const kind of ["files", "folder"]) {
      await app.resetCalls();
      await app.page.click(`[data-kind=${kind}]`);
      assert.deepEqual((await app.waitCall("pick_and_send")).args, { kind });
    }
    await app.page.click("[data-act=open_received]");
    assert.deepEqual((await app.waitCall("open_received")).args, { path: null });
    await app.page.waitForSelector(".toast");
    assert.deepEqual(await app.toasts(), ["no file manager"], "a cancelled picker gives no toast");
    await app.page.click("[data-act=change_dir]");
    await app.until(() => document.getElementById("receive-dir").textContent === "/data/in");
    assert.equal(await app.page.getAttribute("#receive-dir", "title"), "/data/in");
    await app.resetCalls();
    await app.answer("transfer_state", ok(xfer()));
    await app.page.click("[data-act=clear_xfers]");
    await app.until(() => document.body.innerText.includes("No transfers yet."));
    assert.deepEqual((await app.calls()).map((c) => c.cmd).filter((c) => c !== "get_stats"), ["clear_transfers", "transfer_state"]);
    assert.equal(await app.page.locator("[data-act=clear_xfers]").count(), 0);
  }));

  test("a drop elsewhere opens the share page and toasts the translated error", () => withApp({
    transfers: xfer({ connected: false }), answers: { send_paths: { reject: "not_connected" } }
  }, async (app) => {
    await app.push("transfer", { kind: "message", message: { dir: "in", text: "t", at_ms: 1 } });
    await app.push("files_dropped", ["/home/u/a b.txt", "/home/u/dir"]);
    assert.deepEqual((await app.waitCall("send_paths")).args, { paths: ["/home/u/a b.txt", "/home/u/dir"] });
    await app.until((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent === t), EN.not_connected);
    assert.equal(await app.page.evaluate(() => [S.page, S.unread].join()), "share,0");
    assert.ok((await app.text("main h1")).includes("Share"));
  }));

  test("dragging highlights the drop zone; a drop without paths sends nothing", () => share({}, async (app) => {
    await app.page.dispatchEvent("#drop-zone", "dragenter");
    assert.equal(await app.page.locator("#drop-zone.hot").count(), 1);
    await app.push("files_dropped", []);
    assert.equal(await app.page.locator("#drop-zone.hot").count(), 0);
    assert.deepEqual(await app.calls("send_paths"), []);
  }));
});

describe("the drop highlight follows the drag over the window", () => {
  // The web view's order of events: the next element's enter before the
  // last one's leave, and leaves without a related target.
  const cases = [
    { name: "onto a child and back", steps: [["#drop-zone", "dragenter"], ["#drop-zone svg", "dragenter"], ["#drop-zone", "dragleave"], ["#drop-zone", "dragenter"], ["#drop-zone svg", "dragleave"]], hot: true },
    { name: "across the window and out", steps: [["#drop-zone", "dragenter"], ["#main", "dragenter"], ["#drop-zone", "dragleave"], ["#main", "dragleave"]], hot: false },
    { name: "dropped", steps: [["#drop-zone", "dragenter"], ["#drop-zone button", "dragenter"], ["#drop-zone", "dragleave"], ["#drop-zone button", "drop"]], hot: false }
  ];
  for (const c of cases) {
    test(c.name, () => withApp({}, async (app) => {
      await app.nav("share");
      for (const [sel, type] of c.steps) await app.page.dispatchEvent(sel, type, { bubbles: true });
      assert.equal(await app.page.locator("#drop-zone.hot").count(), c.hot ? 1 : 0);
      // A further enter and leave changes nothing: the count kept its balance.
      await app.page.dispatchEvent("#drop-zone", "dragenter", { bubbles: true });
      await app.page.dispatchEvent("#drop-zone", "dragleave", { bubbles: true });
      assert.equal(await app.page.locator("#drop-zone.hot").count(), c.hot ? 1 : 0);
    }));
  }
});

describe("first-run guide", () => {
  const fresh = snapshot({ settings: { onboarding_done: false } });

  test("walks its steps and finishes quietly", () => withApp({ state: fresh, answers: { update_settings: ok(snapshot()) } }, async (app) => {
    const ob = () => app.text("#onboard");
    assert.equal(await app.page.isVisible("#onboard"), true);
    assert.ok((await ob()).includes("Welcome to Merovane"));
    assert.equal(await app.page.locator("[data-act=ob_back]").count(), 0);
    const expect = [["Step 1 / 3", EN.ob_app_sub, "Next"], ["Step 2 / 3", "Set up the drivers", EN.later], ["Step 3 / 3", "482913", "Finish"]];
    for (let i = 0; i < expect.length; i++) {
      await app.page.click("[data-act=ob_next]");
      const text = await ob();
      for (const s of expect[i]) assert.ok(text.includes(s), `step ${i + 1}: "${s}"`);
      assert.equal(await app.page.locator("#onboard .ob-progress span.on").count(), i + 2);
    }
    assert.equal(await app.page.locator("#onboard .manual").count(), 0, "short connect card");
    await app.page.click("[data-act=ob_back]");
    assert.ok((await ob()).includes("Step 2 / 3"));
    await app.page.click("[data-act=ob_next]");
    await app.page.click("[data-act=ob_next]");
    assert.deepEqual((await app.waitCall("update_settings")).args, { patch: { onboarding_done: true } });
    await app.page.waitForSelector("#onboard", { state: "hidden" });
    assert.deepEqual(await app.toasts(), []);
    assert.equal(await app.page.evaluate(() => S.onboardStep), 0);
  }));

  test("skip finishes, and a failed finish keeps the guide", () => withApp({ state: fresh, answers: { update_settings: { reject: "read-only" } } }, async (app) => {
    await app.page.click("[data-act=ob_next]");
    await app.page.click("[data-act=ob_skip]");
    assert.deepEqual((await app.waitCall("update_settings")).args, { patch: { onboarding_done: true } });
    await app.page.waitForSelector("#onboard", { state: "visible" });
    assert.ok((await app.text("#onboard")).includes("Welcome to Merovane"), "back at the first step");
  }));

  test("step 3 with a phone connected finishes at once", () => withApp({ state: fresh, answers: { update_settings: ok(snapshot({ session: SESSION })) } }, async (app) => {
    await app.page.evaluate(() => { S.onboardStep = 3; });
    await app.answer("get_state", ok(snapshot({ session: SESSION, settings: { onboarding_done: false } })));
    await app.push("settings_changed", null);
    assert.deepEqual((await app.waitCall("update_settings")).args, { patch: { onboarding_done: true } });
    await app.page.waitForSelector("#onboard", { state: "hidden" });
  }));

  test("the language choice patches at once", () => withApp({ state: fresh }, async (app) => {
    await app.page.selectOption("#ob-lang", "bn");
    assert.deepEqual((await app.waitCall("update_settings")).args, { patch: { language: "bn" } });
  }));
});

describe("keyboard and screen reader", () => {
  const focused = () => document.activeElement && (document.activeElement.id || document.activeElement.dataset.act || document.activeElement.dataset.set || document.activeElement.tagName);

  test("the guide is a modal dialog that holds focus and gives it back", () => withApp({}, async (app) => {
    await app.nav("settings");
    await app.page.focus("[data-act=restart_onboard]");
    await app.answer("update_settings", ok(snapshot({ settings: { onboarding_done: false } })));
    await app.page.keyboard.press("Enter");
    await app.page.waitForSelector("#onboard", { state: "visible" });
    const dialog = await app.page.evaluate(() => {
      const ob = document.getElementById("onboard");
      return [ob.getAttribute("role"), ob.getAttribute("aria-modal"), document.getElementById(ob.getAttribute("aria-labelledby")).textContent,
        ob.contains(document.activeElement), document.querySelector(".app").inert];
    });
    assert.deepEqual(dialog, ["dialog", "true", EN.ob_welcome, true, true]);
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < 8; i++) {
        await app.page.keyboard.press(key);
        assert.ok(await app.page.evaluate(() => document.getElementById("onboard").contains(document.activeElement)), `${key} ${i + 1}: ${await app.page.evaluate(focused)}`);
      }
    }
    await app.page.focus("[data-act=ob_next]");
    await app.page.keyboard.press("Enter");
    assert.equal(await app.page.evaluate(focused), "ob_next", "a new step keeps focus on its button");
    await app.answer("update_settings", ok(snapshot()));
    await app.page.focus("[data-act=ob_skip]");
    await app.page.keyboard.press("Enter");
    await app.page.waitForSelector("#onboard", { state: "hidden" });
    assert.deepEqual(await app.page.evaluate(() => [document.activeElement.dataset.act, document.querySelector(".app").inert]), ["restart_onboard", false]);
  }));

  test("switches take focus visibly and toggle from the keyboard", () => withApp({}, async (app) => {
    await app.page.focus("[data-set=mic_enabled]");
    await app.page.keyboard.press("Shift+Tab");
    await app.page.keyboard.press("Tab");
    const look = await app.page.evaluate(() => {
      const box = document.activeElement, r = box.getBoundingClientRect();
      return [box.dataset.set, box.getAttribute("role"), box.getAttribute("aria-label"), r.width > 0 && r.height > 0, getComputedStyle(box.nextElementSibling).outlineStyle];
    });
    assert.deepEqual(look, ["mic_enabled", "switch", EN.out_mic, true, "solid"]);
    await app.page.keyboard.press("Space");
    assert.deepEqual((await app.waitCall("update_settings")).args, { patch: { mic_enabled: false } });
  }));

  test("controls say their state; toasts are announced", () => withApp({ state: snapshot({ session: SESSION, settings: { mirror: true, rotation: 90 } }) }, async (app) => {
    await app.push("phone_status", { torch: true, zoom: 2, zoom_max: 5, exposure: 0, exposure_min: -2, exposure_max: 2 });
    await app.nav("camera");
    const got = await app.page.evaluate(() => {
      const a = (sel, name) => [...document.querySelectorAll(sel)].map((e) => e.getAttribute(name));
      return {
        current: a("#nav [aria-current]", "data-page"),
        torch: a("[data-act=torch]", "aria-pressed"),
        mirror: a("[data-act=toggle_setting][data-key=mirror]", "aria-pressed"),
        flip: a("[data-key=flip]", "aria-pressed"),
        rotation: a("[data-act=rotation]", "aria-pressed"),
        sliders: a("input[type=range]", "aria-label"),
        zoomText: a("#zoom", "aria-valuetext"),
        live: [document.getElementById("toasts").getAttribute("role"), document.getElementById("toasts").getAttribute("aria-live")]
      };
    });
    assert.deepEqual(got, {
      current: ["camera"], torch: ["true"], mirror: ["true", "true"], flip: ["false"], rotation: ["false", "true", "false", "false"],
      sliders: [EN.zoom, EN.exposure], zoomText: ["2.0×"], live: ["status", "polite"]
    });
  }));

  test("redraws keep focus, selection and unsaved input", () => withApp({}, async (app) => {
    await app.page.focus("[data-act=new_pin]");
    await app.push("settings_changed", null);
    await app.waitCall("get_state");
    assert.equal(await app.page.evaluate(() => document.activeElement.dataset.act), "new_pin", "the refresh kept focus");
    await app.nav("settings");
    await app.page.fill("#pc-name", "half-typ");
    await app.page.evaluate(() => document.getElementById("pc-name").setSelectionRange(2, 5));
    const cases = [
      ["language", () => app.answer("get_state", ok(snapshot({ settings: { language: "bn" } }))).then(() => app.push("settings_changed", null)),
        () => document.documentElement.lang === "bn"],
      ["a phone", () => app.answer("get_state", ok(snapshot({ session: SESSION, settings: { language: "bn" } }))).then(() => app.push("session", SESSION)),
        () => !!document.querySelector("#conn .dot.on")],
      ["a message and the sidebar", () => app.push("transfer", { kind: "message", message: { dir: "in", text: "x", at_ms: 1 } }),
        () => !!document.querySelector(".badge-unread")]
    ];
    for (const [name, change, drawn] of cases) {
      await app.resetCalls();
      await change();
      await app.until(drawn);
      assert.deepEqual(await app.page.evaluate(() => { const f = document.getElementById("pc-name"); return [f.value, document.activeElement === f, f.selectionStart, f.selectionEnd]; }),
        ["half-typ", true, 2, 5], name);
    }
    await app.answer("update_settings", ok(snapshot({ pc_name: "half-typ" })));
    await app.page.fill("#pc-name", "  half-typ ");
    await app.page.click("[data-act=save_name]");
    await app.waitCall("update_settings");
    await app.until(() => document.getElementById("pc-name").value === "half-typ");
  }));
});

describe("strings and look", () => {
  test("both tables have the same keys in the same order, none empty", () => {
    assert.deepEqual(Object.keys(STRINGS.bn), Object.keys(EN));
    for (const [lang, table] of Object.entries(STRINGS)) {
      for (const [k, v] of Object.entries(table)) assert.ok(v && !v.includes("\n"), `${lang}.${k}`);
    }
  });

  test("lookup falls back to English, then to the key; unknown icons draw help", () => withApp({}, async (app) => {
    const got = await app.page.evaluate(() => {
      const out = [];
      STRINGS.bn.copy = "";
      for (const [lang, key] of [["bn", "copy"], ["bn", "send"], ["fr", "send"], ["bn", "disk full"]]) { LANG = lang; out.push(t(key)); }
      LANG = "en";
      out.push(icon("no-such", 14) === icon("help", 14), icon("x").includes('width="20"'), icon("x", 12, "red").startsWith('<svg class="ic red" width="12"'));
      return out;
    });
    assert.deepEqual(got, ["Copy", STRINGS.bn.send, "Send", "disk full", true, true, true]);
  }));

  // Every visible text of every screen in Bengali: no English text of a key
  // may be left over (word-bounded, so "or" does not match inside "Mirror").
  const screens = [
    ["home", snapshot()], ["home", snapshot({ session: SESSION })],
    ["home", snapshot({ session: Object.assign({}, SESSION, { config: { video: { enabled: true, facing: "screen" } } }) })],
    ["screen", snapshot()], ["camera", snapshot({ session: SESSION })], ["audio", snapshot()],
    ["setup", snapshot({ vcam: { ready: false, detail: "x", fix: "linux_install" }, audio: { mic_ready: false, mic_detail: "y", speaker_ready: false, speaker_detail: "z" } })],
    ["obs", snapshot()], ["settings", snapshot()], ["settings", snapshot({ settings: { trusted: [] } })],
    ["share", snapshot()], ["share", snapshot(), xfer({ connected: false })]
  ];
  const englishOnly = Object.keys(EN).filter((k) => EN[k] !== STRINGS.bn[k]).map((k) => [k, EN[k].replace(/<[^>]+>/g, "")]);
  // Device and application names stay English in every language.
  const leftovers = (raw) => {
    const text = raw.replace(/Merovane (Virtual Camera|Virtual Mic|Phone Speaker)|OBS Studio · Zoom/g, "");
    return englishOnly.filter(([, en]) => new RegExp("(^|[^\\w])" + en.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "($|[^\\w])").test(text)).map(([k]) => k);
  };
  const bn = (s) => Object.assign({}, s, { settings: Object.assign({}, s.settings, { language: "bn" }) });
  const busy = xfer({
    items: [{ id: "in-1", dir: "in", name: "pics", files: 3, files_done: 1, bytes: 3000, bytes_done: 1000, state: "active", path: null, error: null, at_ms: 1 },
      { id: "out-1", dir: "out", name: "f", files: 1, files_done: 1, bytes: 1, bytes_done: 1, state: "done", path: null, error: null, at_ms: 1 }],
    messages: [{ dir: "in", text: "https://a.example", at_ms: 1 }, { dir: "out", text: "hi", at_ms: 2 }]
  });

  test("Bengali replaces every visible string", () => withApp({ state: bn(snapshot()), transfers: busy }, async (app) => {
    const seen = new Set();
    for (const [page, state, transfers] of screens) {
      await app.page.evaluate(([p, st, x]) => { S.page = p; if (x) S.xfer = x; applyState(st); }, [page, bn(state), transfers || busy]);
      await app.push("phone_status", { battery: 50, zoom_max: 4, exposure_min: -2, exposure_max: 2, torch: false, facing: "back" });
      // The brand line under the product name is fixed wording, not a key.
      const text = await app.page.evaluate(() => ["main", "nav", "conn", "onboard", "toasts"].map((id) => document.getElementById(id).innerText).join("\n"));
      const ph = await app.page.$$eval("[placeholder]", (els) => els.map((e) => e.placeholder).join("\n"));
      assert.deepEqual(leftovers(text + "\n" + ph), [], page);
      const enText = await app.page.evaluate(() => { LANG = "en"; draw(); return document.body.innerText; });
      leftovers(enText).forEach((k) => seen.add(k));
    }
    const fresh = bn(snapshot({ settings: { onboarding_done: false } }));
    for (let step = 0; step < 4; step++) {
      await app.page.evaluate(([st, n]) => { S.onboardStep = n; applyState(st); }, [fresh, step]);
      assert.deepEqual(leftovers(await app.text("#onboard")), [], `guide step ${step}`);
      const enText = await app.page.evaluate(() => { LANG = "en"; draw(); return document.getElementById("onboard").innerText; });
      leftovers(enText).forEach((k) => seen.add(k));
    }
    assert.ok(seen.size > 100, `the English screens showed only ${seen.size} keys`);
  }));

  test("dark scheme switches the palette, accents stay", async () => {
    const vars = ["--bg", "--panel", "--panel2", "--border", "--text", "--muted", "--primary", "--primary-soft", "--ok-soft", "--warn-soft", "--danger-soft"];
    const same = ["--primary2", "--ok", "--warn", "--danger"];
    const read = async (scheme) => {
      const app = await openApp({ colorScheme: scheme });
      try {
        return await app.page.evaluate((names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()), vars.concat(same));
      } finally { await app.close(); }
    };
    const light = await read("light"), dark = await read("dark");
    vars.forEach((v, i) => assert.notEqual(light[i], dark[i], v));
    same.forEach((v, i) => assert.equal(light[vars.length + i], dark[vars.length + i], v));
    assert.equal(light[0], "#f5f7fb");
    assert.equal(dark[0], "#0b1020");
  });

  test("the shipped fonts load in the weights the styles use; toasts are text colour on background", () => withApp({
    state: snapshot({ settings: { language: "bn" } })
  }, async (app) => {
    await app.nav("settings");
    await app.push("toast", "hello");
    const got = await app.page.evaluate(async () => {
      await document.fonts.ready;
      const faces = [...document.fonts];
      const root = getComputedStyle(document.documentElement), toast = getComputedStyle(document.querySelector(".toast"));
      const rgb = (c) => { const d = document.createElement("div"); d.style.color = c; document.body.appendChild(d); const v = getComputedStyle(d).color; d.remove(); return v; };
      return {
        errors: faces.filter((f) => f.status === "error").map((f) => f.family + " " + f.weight),
        loaded: [...new Set(faces.filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "") + " " + f.weight))].sort(),
        toast: [toast.backgroundColor === rgb(root.getPropertyValue("--bg")), toast.color === rgb(root.getPropertyValue("--text"))]
      };
    });
    assert.deepEqual(got.errors, []);
    for (const face of ["Jakarta 200 800", "Hind Siliguri 400", "Hind Siliguri 600", "Hind Siliguri 700", "JetBrains Mono 100 800"]) {
      assert.ok(got.loaded.includes(face), `${face} not loaded: ${got.loaded}`);
    }
    assert.deepEqual(got.toast, [true, true]);
  }));

  test("the policy is in force: an inline script is refused and reported", () => withApp({}, async (app) => {
    const ran = await app.page.evaluate(() => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", () => resolve(window.__inlineRan === true), { once: true });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
    }));
    assert.equal(ran, false);
    await app.page.evaluate(() => { window.__csp = []; });
    app.errors.length = 0;
  }));
});

// The window's default and smallest sizes, in both languages, with the
// longest texts a user meets: no page scrolls sideways, the guide fits or
// scrolls, and the accessibility audit finds nothing serious. With
// MEROVANE_SCREENSHOTS set to a folder, every state is written there as PNG.
describe("every page at both window sizes and in both languages", () => {
  const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  const shots = process.env.MEROVANE_SCREENSHOTS;
  const long = "Wohnzimmer-Arbeitsplatz-mit-einem-sehr-langen-Rechnernamen";
  const longPath = "/home/someone-with-a-long-name/Documents/Received from the phone/" + "deeply/nested/".repeat(6) + "Merovane";
  const longName = "holiday-photos-2026-summer-trip-to-the-mountains-and-the-sea-with-everyone-" + "x".repeat(60) + ".zip";
  const phone = Object.assign({}, SESSION, { device_name: "Galaxy S24 Ultra of the family living room", model: "Samsung SM-S928B/DS (Android 15)" });
  const items = [
    { id: "in-1", dir: "in", name: longName, files: 42, files_done: 17, bytes: 3.2e9, bytes_done: 1.1e9, state: "active", path: null, error: null, at_ms: 1 },
    { id: "out-1", dir: "out", name: longName, files: 1, files_done: 1, bytes: 2048, bytes_done: 2048, state: "failed", path: null, error: "the phone refused the file: not enough space on the device", at_ms: 1 },
    { id: "in-2", dir: "in", name: "notes.txt", files: 1, files_done: 1, bytes: 1536, bytes_done: 1536, state: "done", path: longPath + "/notes.txt", error: null, at_ms: 1 }
  ];
  const messages = [
    { dir: "in", text: "https://example.com/" + "a-very-long-path-segment/".repeat(8) + "?q=" + "z".repeat(80), at_ms: 1766300000000 },
    { dir: "out", text: "A longer note that the user typed on the PC and sent to the phone to read later.", at_ms: 1766300001000 }
  ];
  const base = (over = {}) => snapshot(Object.assign({ pc_name: long }, over, {
    settings: Object.assign({ receive_dir: longPath, trusted: [{ id: "d1", name: phone.device_name }] }, over.settings || {})
  }));
  const status = { battery: 64, charging: true, torch: true, zoom: 2, zoom_max: 8, exposure: 1, exposure_min: -4, exposure_max: 4, facing: "back" };
  const stats = { frames: 30, bytes: 400000, width: 1920, height: 1080, latency_us: 35000, vcam_device: "/dev/video10" };
  const states = [
    ["home", "home", base()],
    ["home-phone", "home", base({ session: phone })],
    ["home-screen", "home", base({ session: Object.assign({}, phone, { config: { video: { enabled: true, facing: "screen" } } }) })],
    ["screen", "screen", base({ session: phone })],
    ["share", "share", base({ session: phone })],
    ["share-off", "share", base(), { connected: false }],
    ["camera", "camera", base({ session: phone })],
    ["audio", "audio", base({ session: phone })],
    ["setup", "setup", base({ vcam: { ready: false, detail: "v4l2loopback is not installed", fix: "linux_install" }, audio: { mic_ready: false, mic_detail: "the sound server did not answer", speaker_ready: true, speaker_detail: "monitor of the default output" } })],
    ["obs", "obs", base()],
    ["settings", "settings", base()]
  ];
  const guide = [0, 1, 2, 3].map((n) => ["guide-" + n, n]);

  async function check(app, label, { audit }) {
    // Toasts slide in; the pulsing dots never end and are not waited for.
    await app.page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
    const layout = await app.page.evaluate(() => {
      const main = document.getElementById("main"), ob = document.getElementById("onboard");
      const card = ob.hidden ? null : ob.querySelector(".ob-card");
      return {
        main: main.scrollWidth - main.clientWidth,
        doc: document.documentElement.scrollWidth - window.innerWidth,
        cardTop: card ? card.getBoundingClientRect().top : 0,
        cardFits: card ? ob.scrollHeight >= card.getBoundingClientRect().bottom + ob.scrollTop - 1 : true,
        obWide: ob.hidden ? 0 : ob.scrollWidth - ob.clientWidth
      };
    });
    assert.ok(layout.main <= 0 && layout.doc <= 0 && layout.obWide <= 0, `${label}: scrolls sideways ${JSON.stringify(layout)}`);
    assert.ok(layout.cardTop >= 0 && layout.cardFits, `${label}: guide card cut off ${JSON.stringify(layout)}`);
    // The guide's forward button shows without scrolling anything.
    const next = await app.page.evaluate(() => {
      const b = document.querySelector("#onboard:not([hidden]) [data-act=ob_next]");
      if (!b) return null;
      const r = b.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: innerWidth, height: innerHeight };
    });
    if (next) {
      assert.ok(next.top >= 0 && next.left >= 0 && next.bottom <= next.height && next.right <= next.width,
        `${label}: the guide's Next button lies outside the window ${JSON.stringify(next)}`);
    }
    const sizes = await app.page.evaluate(() => [...new Set([...document.querySelectorAll("svg.ic")].map((e) => e.getAttribute("width")))]);
    assert.deepEqual(sizes.filter((w) => !["12", "14", "16", "20", "32", "36"].includes(w)), [], `${label}: icon sizes`);
    if (shots) {
      await app.page.screenshot({ path: path.join(shots, label + ".png"), animations: "disabled" });
      // The rest of a page that scrolls, as far down as it goes.
      if (await app.page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; return m.scrollTop > 0; })) {
        await app.page.screenshot({ path: path.join(shots, label + "-end.png"), animations: "disabled" });
        await app.page.evaluate(() => { document.getElementById("main").scrollTop = 0; });
      }
    }
    if (!audit) return;
    const found = await app.page.evaluate(async () => {
      const r = await axe.run(document, { resultTypes: ["violations"] });
      return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ") + " " + (n.failureSummary || "").split("\n")[1]).join(" | "));
    });
    assert.deepEqual(found, [], label);
  }

  if (shots) fs.mkdirSync(shots, { recursive: true });
  for (const [width, height, scheme] of [[1180, 760, "light"], [940, 640, "light"], [1180, 760, "dark"]]) {
    for (const lang of scheme === "dark" ? ["en"] : ["en", "bn"]) {
      const bnOver = (st) => Object.assign({}, st, { settings: Object.assign({}, st.settings, { language: lang }) });
      const size = `${width}x${height}` + (scheme === "dark" ? "-dark" : "");
      test(`${size} ${lang}`, () => withApp({ state: bnOver(base()), transfers: xfer({ receive_dir: longPath, items, messages }), width, height, colorScheme: scheme, answers: { get_stats: ok(stats) } }, async (app) => {
        await app.page.evaluate(AXE);
        await app.page.evaluate(() => document.fonts.ready);
        for (const [name, page, st, x] of states) {
          await app.page.evaluate(([p, snap, over]) => {
            S.page = p;
            Object.assign(S.xfer, { connected: true }, over || {});
            S.fps = 30; S.kbps = 3100;
            applyState(snap);
          }, [page, bnOver(st), x]);
          await app.push("phone_status", status);
          await check(app, `${size}-${lang}-${name}`, { audit: width === 1180 });
        }
        for (const [name, step] of guide) {
          await app.page.evaluate(([snap, n]) => { S.page = "home"; S.onboardStep = n; applyState(snap); }, [bnOver(Object.assign({}, states[8][2], { settings: Object.assign({}, states[8][2].settings, { onboarding_done: false }) })), step]);
          await check(app, `${size}-${lang}-${name}`, { audit: width === 1180 });
        }
        await app.page.evaluate(([snap]) => { S.page = "share"; applyState(snap); }, [bnOver(base({ session: phone }))]);
        await app.push("toast", "The set-up did not finish: " + messages[1].text.repeat(3) + " " + messages[0].text);
        await app.push("toast", "Virtual camera ready: /dev/video10 (Merovane Virtual Camera, 1280×720 at 30 frames per second)");
        const cut = await app.page.$$eval(".toast > span", (els) => els.map((e) => e.scrollHeight > e.clientHeight && getComputedStyle(e).webkitLineClamp === "3"));
        assert.deepEqual(cut, [true, false], "the long toast ends after three lines, the short one whole");
        await check(app, `${size}-${lang}-toasts`, { audit: width === 1180 });
      }));
    }
  }
});
