"""A camera's web interface for the end-to-end tests, as small as will do:

    python3 web_camera.py ADDRESS PORT NAME AWAY_PORT LOG

"/" sets the cookie "cam=NAME" and moves on to "/second.html", which asks "/ping" twice a
second and tries to leave the camera once (a new window and a navigation to 127.0.0.1:AWAY_PORT).
Every request is one JSON line in LOG: {"path": …, "cookie": …}.
"""

import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, NAME, AWAY_PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]

START = """<html><head><title>Kamera %s</title></head><body><h1>Kamera %s</h1>
<script>setTimeout(function () { location.href = '/second.html'; }, 300);</script></body></html>""" % (NAME, NAME)
SECOND = """<html><head><title>Kamera %s, Seite 2</title></head><body><h1>%s, Seite 2</h1>
<script>
setInterval(function () { fetch('/ping'); }, 500);
setTimeout(function () {
  window.open('http://127.0.0.1:%d/popup');
  location.href = 'http://127.0.0.1:%d/away';
}, 300);
</script></body></html>""" % (NAME, NAME, AWAY_PORT, AWAY_PORT)


class Camera(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "cookie": self.headers.get("Cookie")}) + "\n")
        page = {"/": START, "/second.html": SECOND}.get(self.path, "")
        body = page.encode()
        self.send_response(200 if page or self.path == "/ping" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        if self.path == "/":
            self.send_header("Set-Cookie", "cam=%s; Path=/" % NAME)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer((ADDRESS, PORT), Camera)
print("listening", flush=True)
server.serve_forever()
