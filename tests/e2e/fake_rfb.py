"""VNC servers that refuse every viewer with a reason, each on its own port:

    python3 fake_rfb.py ADDRESS PORT:MODE[:REASON] ...

MODE is how the refusal comes:
  locked   RFB 003.003, security type 0 and the reason, all at once before
           the viewer has said a word, then the socket closes (what a
           TigerVNC server sends to an address it has locked out)
  notypes  RFB 003.008, then after the viewer's version no security types
           (count 0) and the reason
  result   RFB 003.008, VNC authentication, then a failed SecurityResult
           with the reason, whatever the viewer answered

REASON is URL-encoded (%0A for a line break); the default is
"Too many security failures". Prints "ready" once every port listens.
"""

import socket
import struct
import sys
import threading
import urllib.parse

DEFAULT_REASON = "Too many security failures"


def reason_bytes(reason):
    data = reason.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the viewer closed")
        data += chunk
    return data


def serve(conn, mode, reason):
    with conn:
        try:
            if mode == "locked":
                conn.sendall(b"RFB 003.003\n" + struct.pack(">I", 0) + reason_bytes(reason))
                conn.shutdown(socket.SHUT_WR)
                return
            conn.sendall(b"RFB 003.008\n")
            read_exactly(conn, 12)
            if mode == "notypes":
                conn.sendall(b"\x00" + reason_bytes(reason))
            else:
                conn.sendall(b"\x01\x02")
                read_exactly(conn, 1)
                conn.sendall(bytes(16))
                read_exactly(conn, 16)
                conn.sendall(struct.pack(">I", 1) + reason_bytes(reason))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            # The connect's greeting probe closes after the greeting.
            pass


def listen(address, port, mode, reason):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, mode, reason), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


def main(argv):
    address = argv[1]
    for spec in argv[2:]:
        port, mode, *rest = spec.split(":", 2)
        if mode not in ("locked", "notypes", "result"):
            raise SystemExit("unknown mode " + mode)
        reason = urllib.parse.unquote(rest[0]) if rest else DEFAULT_REASON
        listen(address, int(port), mode, reason)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv)
