#!/usr/bin/env python3
"""A release server on loopback for the updater's tests.

Usage: release_server.py FOLDER [PORT]

Makes a CA of its own and a certificate for "localhost" (not for 127.0.0.1) signed
by it, writes the CA to FOLDER/ca.pem and a second, unrelated CA to
FOLDER/other-ca.pem, serves FOLDER/www over HTTPS on PORT (by default a free
port) of 127.0.0.1 and prints that port on one line once it listens.

Besides the files, it answers:
  /redirect/N/PATH   N redirects in a row, then PATH
  /to-http/PATH      a redirect to http:// with the same PATH
  /chunked/PATH      PATH without a content length
  /stall/PATH        the head, then nothing
  /slow/PATH         PATH in pieces of 4 KiB, one every 50 ms
  /slow-head/PATH    PATH after a head sent in pieces of 2 bytes, one every 50 ms
  /query-redirect/PATH  a redirect to /PATH?src=https://mirror (a query that holds "://")
  /requests          the paths asked since the last /requests, one a line
A query is ignored when a file is looked up.
"""
import datetime
import http.server
import os
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    lock = threading.Lock()
    requests = []

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = self.path
        if path == "/requests":
            with Handler.lock:
                body = "".join(p + "\n" for p in Handler.requests).encode()
                Handler.requests.clear()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with Handler.lock:
            Handler.requests.append(path)
        if path.startswith("/query-redirect/"):
            self.redirect("/" + path[len("/query-redirect/"):] + "?src=https://mirror")
            return
        path = path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            _, _, count, rest = path.split("/", 3)
            n = int(count)
            self.redirect(f"/redirect/{n - 1}/{rest}" if n > 1 else "/" + rest)
            return
        if path.startswith("/to-http/"):
            self.redirect(f"http://127.0.0.1:{self.server.server_address[1]}/" + path[len("/to-http/"):])
            return
        mode = None
        for prefix in ("/chunked/", "/stall/", "/slow/", "/slow-head/"):
            if path.startswith(prefix):
                mode = prefix
                path = "/" + path[len(prefix):]
        file = os.path.join(self.root, path.lstrip("/"))
        if not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        if mode == "/slow-head/":
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
            for i in range(0, len(head), 2):
                self.wfile.write(head[i:i + 2])
                time.sleep(0.05)
            self.wfile.write(body)
            return
        self.send_response(200)
        if mode == "/chunked/":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "/stall/":
            time.sleep(30)
            return
        if mode == "/slow/":
            try:
                for i in range(0, len(body), 4096):
                    self.wfile.write(body[i:i + 4096])
                    time.sleep(0.05)
            except (OSError, ssl.SSLError):
                pass  # the client gave up, as a test may want it to
            return
        self.wfile.write(body)


def main():
    folder = sys.argv[1]
    ca_key, ca_cert = make_ca("Vantiro test CA")
    _, other_cert = make_ca("Another test CA")
    key, cert = make_server_cert(ca_key, ca_cert)
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(pem(ca_cert))
    with open(os.path.join(folder, "other-ca.pem"), "wb") as f:
        f.write(pem(other_cert))
    key_file = os.path.join(folder, "server.key")
    cert_file = os.path.join(folder, "server.pem")
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_file, "wb") as f:
        f.write(pem(cert))
    Handler.root = os.path.join(folder, "www")
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
