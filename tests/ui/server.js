// Serves ui/ on loopback with the content-security policy the shell puts on
// the embedded pages, read from the one file both take it from, so a page
// that would break under the shell breaks here too.
"use strict";
const http = require("http");
const fs = require("fs");
const path = require("path");

const CSP = fs.readFileSync(path.join(__dirname, "..", "..", "src", "shell", "content_security_policy.txt"), "utf8").trim();

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8"
};

function startServer(root) {
  const base = path.resolve(root);
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(base, "." + (urlPath === "/" ? "/index.html" : urlPath));
    if (!file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
        "Content-Security-Policy": CSP,
        "X-Content-Type-Options": "nosniff",
        "Cache-Control": "no-store"
      });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({
      url: "http://127.0.0.1:" + server.address().port + "/index.html",
      close: () => new Promise((r) => server.close(r))
    }));
  });
}

module.exports = { startServer, CSP };
