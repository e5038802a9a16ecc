#!/usr/bin/env python3
# A stand-in for the VPN service that follows a script, for the client's tests.
# Arguments: SCENARIO RECORD EXECUTABLE --vpn-service PORT -
# The token arrives on standard input; the config line the client sends is
# written to RECORD, and "RECORD.end" appears once the client closed the connection;
# "RECORD.fds" lists the descriptors it was started with (the listing's own last).
import json
import os
import socket
import sys
import time

scenario, record = sys.argv[1], sys.argv[2]
port = int(sys.argv[-2])
token = sys.stdin.readline().rstrip("\n")
handed = sorted(os.listdir("/proc/self/fd"), key=int)
with open(record + ".fds", "w") as f:
    f.write(" ".join(handed))

if scenario == "exit126":
    sys.exit(126)
if scenario == "exit127":
    print("Error executing command as another user: No authentication agent found.", file=sys.stderr)
    sys.exit(127)
if scenario == "exit2":
    sys.exit(2)
if scenario == "never":
    time.sleep(1.5)
    sys.exit(0)

conn = socket.create_connection(("127.0.0.1", port))
lines = conn.makefile("rb")


def send(text):
    conn.sendall(text.encode())


def msg(**fields):
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False) + "\n"


def wait_for_close():
    lines.read()
    open(record + ".end", "w").close()


if scenario == "silent_token":
    wait_for_close()
    sys.exit(0)
tokens = {
    "token_blank": token + " ",
    "token_upper": token.upper(),
    "token_other": "0" * 64,
    "token_crlf": token + "\r",
}
send(tokens.get(scenario, token) + "\n")
config = lines.readline()
with open(record, "wb") as f:
    f.write(config)

up = msg(type="up", addresses=["10.8.0.2/24"], routes=["0.0.0.0/1", "128.0.0.0/1"], full_tunnel=True,
         dns=["10.8.0.1"], warning=None)
stats = msg(type="stats", handshake_secs_ago=5, rx_bytes=100, tx_bytes=200)
answers = {
    "stats_first": msg(type="stats", handshake_secs_ago=None, rx_bytes=1, tx_bytes=2),
    "error": msg(type="error", message="Route zum VPN-Endpoint 1.2.3.4 konnte nicht gesetzt werden (Fehler 1)."),
    "garbage": "kein JSON\n",
}
if scenario == "close_after_config":
    sys.exit(0)
if scenario == "silent_after_config":
    wait_for_close()
    sys.exit(0)
if scenario in answers:
    send(answers[scenario])
    wait_for_close()
    sys.exit(0)

# Up and the first stats in one write: the client's reader must find the stats in its buffer.
send(up + stats)
if scenario == "ends_with_error":
    time.sleep(0.3)
    send(msg(type="error", message="Tunnel weg"))
    time.sleep(0.3)
    sys.exit(0)
if scenario == "ends":
    time.sleep(0.3)
    sys.exit(0)
wait_for_close()
