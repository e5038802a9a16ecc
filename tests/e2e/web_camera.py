"""A camera's web interface for the end-to-end tests, as small as will do:

    python3 web_camera.py ADDRESS PORT NAME AWAY_PORT LOG

"/" sets the cookie "cam=NAME" and moves on to "/second.html", which asks "/ping" twice a
second and tries to leave the camera once (a new window and a navigation to 127.0.0.1:AWAY_PORT).
Every request is one JSON line in LOG: {"path": …, "cookie": …}.

"/second.html" also asks "/next" twice a second for a command that the test leaves in LOG.next
(it is handed out once): "go URL" navigates to URL, "blob NAME" saves a text made in the page as
NAME (a link with a download attribute). Downloads: "/backup.cgi" is an attachment named
"NAME-Sicherung.bin", "/logs/system.log" a type the page cannot show.
"""

import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, NAME, AWAY_PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
# "/gross.bin" announces this many bytes, sends CUT_AT of them and, after CUT_AFTER seconds (time
# for the save dialog), ends the connection.
ANNOUNCED, CUT_AT, CUT_AFTER = 50000000, 2000000, 4

START = """<html><head><title>Kamera %s</title></head><body><h1>Kamera %s</h1>
<script>setTimeout(function () { location.href = '/second.html'; }, 300);</script></body></html>""" % (NAME, NAME)
SECOND = """<html><head><title>Kamera %s, Seite 2</title></head><body><h1>%s, Seite 2</h1>
<script>
setInterval(function () { fetch('/ping'); }, 500);
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (command) {
    if (command.indexOf('go ') === 0) location.href = command.slice(3);
    if (command.indexOf('blob ') === 0) {
      var link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['Notiz von %s'], {type: 'text/plain'}));
      link.download = command.slice(5);
      document.body.appendChild(link);
      link.click();
    }
  });
}, 500);
setTimeout(function () {
  window.open('http://127.0.0.1:%d/popup');
  location.href = 'http://127.0.0.1:%d/away';
}, 300);
</script></body></html>""" % (NAME, NAME, NAME, AWAY_PORT, AWAY_PORT)


BACKUP = ("Sicherung von %s\n" % NAME).encode() * 1000
LOG_TEXT = ("Protokoll von %s\n" % NAME).encode()
# path: (type, Content-Disposition, body)
DOWNLOADS = {
    "/backup.cgi": ("application/octet-stream", 'attachment; filename="%s-Sicherung.bin"' % NAME, BACKUP),
    "/logs/system.log": ("application/x-vantiro-test", None, LOG_TEXT),
}


class Camera(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "cookie": self.headers.get("Cookie")}) + "\n")
        if self.path == "/next":
            self.send_command()
            return
        if self.path == "/gross.bin":
            self.send_cut_short()
            return
        if self.path.startswith("/dl/"):
            self.send_file("application/octet-stream", None, ("Datei %s\n" % self.path).encode())
            return
        if self.path in DOWNLOADS:
            self.send_file(*DOWNLOADS[self.path])
            return
        page = {"/": START, "/second.html": SECOND}.get(self.path, "")
        body = page.encode()
        self.send_response(200 if page or self.path == "/ping" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        if self.path == "/":
            self.send_header("Set-Cookie", "cam=%s; Path=/" % NAME)
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, content_type, disposition, body):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_cut_short(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(ANNOUNCED))
        self.end_headers()
        self.wfile.write(b"x" * CUT_AT)
        self.wfile.flush()
        time.sleep(CUT_AFTER)
        self.close_connection = True

    def send_command(self):
        try:
            with open(LOG + ".next") as f:
                command = f.read()
            os.remove(LOG + ".next")
        except FileNotFoundError:
            command = ""
        body = command.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer((ADDRESS, PORT), Camera)
print("listening", flush=True)
server.serve_forever()
