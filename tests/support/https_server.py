#!/usr/bin/env python3
"""A small HTTPS server for the end-to-end tests (Python standard library only).

It makes its own self-signed certificate with openssl for the names it is
given, listens on 127.0.0.1, records every request it receives, and answers
as a routes file says. Run by hand:

    python3 tests/support/https_server.py --dir /tmp/x --port 8443 \
        --names localhost,api-prod.localhost

Files in --dir:
  cert.pem, key.pem  the certificate (also the CA bundle for curl) and its key
  ready              written once the server listens; holds the port number
  routes.json        optional; read again for every request (see below)
  requests.jsonl     one JSON object per request, appended when the request
                     line, headers and body have been read (before the answer)

routes.json maps a request path to how it is answered. A key matches the
whole request target (path and query) first, then the path without the
query, then the longest key ending in "*" that is a prefix of the path.
A request no route matches is answered 200 with a JSON description of
itself (the "echo"). Members of a route, all optional:
  status        HTTP status (200)
  body          response body text (UTF-8)
  bodyHex       response body as hexadecimal bytes
  bodyFile      response body read from this file
  bodySize      response body of this many bytes of bodyByte (default "x")
  echo          true: the body is the JSON description of the request
  headers       extra response headers {name: value}
  contentLength announce this Content-Length instead of the real one
  noLength      true: no Content-Length; the body ends when the connection closes
  endless       true: no Content-Length, and a body of bodyByte (default "x")
                in pieces of chunkSize (64 KiB) that never ends, until the
                client goes away or the server stops
  delay         seconds to wait before answering
  hang          true: read the request, then never answer (until the
                client goes away or the server stops)
  chunkSize     send the body in pieces of this many bytes ...
  chunkDelay    ... waiting this many seconds before each piece
  readDelay     seconds to wait before each 64 KiB piece of the request body
                is read (a slow receiver)
  stallAfter    read this many bytes of the request body, then read no more
                and never answer (until the server stops); the request is
                recorded when the reading stops, with "stalledAfter" and
                no body
  location      a Location header (for redirects with status 301/302/...)

The description of a request (logged, and the echo body):
  {"method", "target", "path", "query", "headers": [[name, value], ...],
   "bodyHex", "body" (text, when the body is valid UTF-8),
   "form": [{"name", "filename", "contentType", "dataHex", "data"}, ...]
   (for multipart/form-data bodies)}

The server ends on SIGTERM or SIGINT, and by itself when the process that
started it goes away.
"""

import argparse
import errno
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOG_LOCK = threading.Lock()


def make_certificate(directory, names):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    alt = ",".join(["DNS:" + n for n in names] + ["IP:127.0.0.1"])
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + alt,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-keyout", key, "-out", cert],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    return cert, key


def text_or_none(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def parse_multipart(content_type, body):
    boundary = None
    for piece in content_type.split(";")[1:]:
        name, _, value = piece.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode("latin-1")
    parts = body.split(delimiter)
    form = []
    for part in parts[1:]:
        if part.startswith(b"--"):
            break
        if part.startswith(b"\r\n"):
            part = part[2:]
        head, _, data = part.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        entry = {"name": None, "filename": None, "contentType": None}
        for line in head.split(b"\r\n"):
            hname, _, hvalue = line.decode("latin-1").partition(":")
            hname = hname.strip().lower()
            hvalue = hvalue.strip()
            if hname == "content-disposition":
                entry.update(parse_disposition(hvalue))
            elif hname == "content-type":
                entry["contentType"] = hvalue
        entry["dataHex"] = data.hex()
        entry["data"] = text_or_none(data)
        form.append(entry)
    return form


def parse_disposition(value):
    """name="..." and filename="..." with backslash escapes undone."""
    out = {}
    i = value.find(";")
    while 0 <= i < len(value):
        i += 1
        j = value.find("=", i)
        if j < 0:
            break
        key = value[i:j].strip().lower()
        i = j + 1
        if i < len(value) and value[i] == '"':
            i += 1
            text = []
            while i < len(value) and value[i] != '"':
                if value[i] == "\\" and i + 1 < len(value):
                    i += 1
                text.append(value[i])
                i += 1
            val = "".join(text)
            i = value.find(";", i)
        else:
            k = value.find(";", i)
            val = value[i:] if k < 0 else value[i:k]
            val = val.strip()
            i = k
        if key in ("name", "filename"):
            out[key] = val
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestHTTPS/1"
    sys_version = ""

    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            self.close_connection = True

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def read_body(self, route):
        read_delay = float(route.get("readDelay", 0))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        stall_after = route.get("stallAfter")
        data = bytearray()
        while len(data) < length:
            want = min(65536, length - len(data))
            if stall_after is not None:
                if len(data) >= int(stall_after):
                    self.record(self.describe(b"") | {"stalledAfter": len(data)})
                    self.server.stopping.wait()
                    raise ConnectionError("stalled until the server stopped")
                want = min(want, int(stall_after) - len(data))
            if read_delay:
                time.sleep(read_delay)
            piece = self.rfile.read(want)
            if not piece:
                break
            data += piece
        return bytes(data)

    def find_route(self, target, path):
        try:
            with open(os.path.join(self.server.directory, "routes.json"), "rb") as f:
                routes = json.load(f)
        except FileNotFoundError:
            return None
        if target in routes:
            return routes[target]
        if path in routes:
            return routes[path]
        best = None
        for key in routes:
            if key.endswith("*") and path.startswith(key[:-1]):
                if best is None or len(key) > len(best):
                    best = key
        return routes[best] if best is not None else None

    def describe(self, body):
        parts = urlsplit(self.path)
        return {
            "method": self.command,
            "target": self.path,
            "path": parts.path,
            "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyHex": body.hex(),
            "body": text_or_none(body),
        }

    def record(self, description):
        line = json.dumps(description, sort_keys=True) + "\n"
        with LOG_LOCK:
            with open(os.path.join(self.server.directory, "requests.jsonl"), "a") as f:
                f.write(line)

    def serve(self):
        target = self.path
        parts = urlsplit(target)
        route = self.find_route(target, parts.path)
        body = self.read_body(route or {})
        description = self.describe(body)
        ctype = self.headers.get("Content-Type", "")
        if ctype.lower().startswith("multipart/form-data"):
            description["form"] = parse_multipart(ctype, body)
        self.record(description)
        if route is None:
            route = {"echo": True}
        self.answer(route, description)

    def answer(self, route, description):
        if route.get("hang"):
            self.connection.settimeout(0.2)
            while not self.server.stopping.is_set():
                try:
                    if not self.connection.recv(1):
                        break
                except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
            self.close_connection = True
            return
        if "delay" in route:
            time.sleep(float(route["delay"]))
        if route.get("echo"):
            payload = json.dumps(description, sort_keys=True).encode()
        elif "bodyHex" in route:
            payload = bytes.fromhex(route["bodyHex"])
        elif "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                payload = f.read()
        elif "bodySize" in route:
            payload = route.get("bodyByte", "x").encode()[:1] * int(route["bodySize"])
        else:
            payload = route.get("body", "").encode()
        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "location" in route:
            self.send_header("Location", route["location"])
        if not route.get("noLength") and not route.get("endless"):
            self.send_header("Content-Length", str(route.get("contentLength", len(payload))))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        if route.get("endless"):
            piece = route.get("bodyByte", "x").encode()[:1] * (int(route.get("chunkSize", 0)) or 65536)
            while not self.server.stopping.is_set():
                self.wfile.write(piece)
                self.wfile.flush()
            return
        chunk = int(route.get("chunkSize", 0)) or len(payload) or 1
        chunk_delay = float(route.get("chunkDelay", 0))
        for i in range(0, len(payload), chunk):
            if chunk_delay:
                time.sleep(chunk_delay)
            if self.server.stopping.is_set():
                return
            self.wfile.write(payload[i:i + chunk])
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, directory):
        self.context = context
        self.directory = directory
        self.stopping = threading.Event()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a client
        # that never completes it holds up nobody else.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="HTTPS server for the tests")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--names", default="localhost")
    parser.add_argument("--bind-wait", type=float, default=60,
                        help="seconds to wait while the port is in use")
    args = parser.parse_args()
    parent = os.getppid()

    os.makedirs(args.dir, exist_ok=True)
    names = [n for n in args.names.split(",") if n]
    cert, key = make_certificate(args.dir, names)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    # Another test (of another checkout on the same machine) may hold the
    # port for a while: wait for it rather than fail at once.
    deadline = time.monotonic() + args.bind_wait
    while True:
        try:
            server = Server(("127.0.0.1", args.port), context, args.dir)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    port = server.server_address[1]

    def stop(*_):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_parent():
        while not server.stopping.is_set():
            if os.getppid() != parent:
                stop()
                return
            time.sleep(0.2)

    threading.Thread(target=watch_parent, daemon=True).start()

    ready = os.path.join(args.dir, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(ready + ".tmp", ready)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
