#!/usr/bin/env python3
"""Local analytics service for the tests: HTTPS on port 443 of one loopback address.

State lives in one folder shared with the test:
  control.json    written by the test, read at every request (see reply_for)
  requests.jsonl  one JSON object per connection and per request, appended in order
  ready           created once the service listens

control.json: {"rules": [{"prefix": "/init/", "replies": [REPLY, ...]}, ...]}
The first rule whose prefix starts the path answers; its replies are used in order and the
last one repeats. REPLY: {"status": 200, "body": "text", "chunks": ["hex", ...],
"pause_ms": 300, "delay_ms": 0, "hold": "name"}. "chunks" sends the body in chunked
transfer encoding, pausing between chunks so that the client sees them apart. "hold" keeps
the reply back, the request already recorded, until the test creates the file
release-<name> in the folder (at most a minute). No rule: status 200, empty body.
The counters start again whenever control.json changes. With "refuse": true beside
"rules", every connection is reset as soon as it is accepted, before any TLS: the client
finds no service there (recorded as {"refused": true}).

A client that asks (by SNI) for the name given with --untrusted-name gets the certificate
of a CA that nobody trusts.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.control_text = None
        self.counters = {}

    def control(self):
        """The control file's content; the counters start again when it has changed."""
        try:
            with open(os.path.join(self.folder, "control.json"), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            text = "{}"
        if text != self.control_text:
            self.control_text = text
            self.counters = {}
        try:
            control = json.loads(text) if text.strip() else {}
        except ValueError:
            control = {}
        return control if isinstance(control, dict) else {}

    def refusing(self):
        with self.lock:
            return bool(self.control().get("refuse", False))

    def reply_for(self, path):
        with self.lock:
            control = self.control()
            for index, rule in enumerate(control.get("rules", [])):
                if path.startswith(rule.get("prefix", "")):
                    replies = rule.get("replies") or [{}]
                    used = self.counters.get(index, 0)
                    self.counters[index] = used + 1
                    return replies[min(used, len(replies) - 1)]
            return {}

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.folder, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


def gunzip(body):
    if body[:2] != b"\x1f\x8b":
        return None, ""
    try:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        plain = d.decompress(body) + d.flush()
        if not d.eof or d.unused_data:
            return None, "truncated or trailing data"
        return plain, ""
    except zlib.error as e:
        return None, str(e)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def end_headers(self):
        # Every reply closes its connection. Wine's WinHTTP keeps an open one in a pool
        # whose sweeper starts on a new thread; a test program that exits before that
        # thread first runs is killed by Wine itself (signal 11) after it passed.
        self.send_header("Connection", "close")
        super().end_headers()

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        if self.server.state.refusing():
            # A connection accepted before the refusal began is reset too.
            self.server.state.record({"refused": True, "time": time.time()})
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        plain, error = gunzip(body)
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "server_name": getattr(self.connection, "lumerin_server_name", None) or "",
            "user_agent": self.headers.get("User-Agent", ""),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
            "gzip": plain is not None,
            "gzip_error": error,
            "plain_hex": (plain if plain is not None else body).hex(),
            "time": time.time(),
        }
        self.server.state.record(entry)
        reply = self.server.state.reply_for(self.path)
        hold = reply.get("hold", "")
        if hold:
            released = os.path.join(self.server.state.folder, "release-" + hold)
            deadline = time.time() + 60
            while not os.path.exists(released) and time.time() < deadline:
                time.sleep(0.01)
        delay = reply.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        status = int(reply.get("status", 200))
        self.send_response(status)
        if "chunks" in reply:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for chunk in reply["chunks"]:
                data = bytes.fromhex(chunk)
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                self.wfile.flush()
                time.sleep(reply.get("pause_ms", 300) / 1000.0)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        data = reply.get("body", "").encode("utf-8")
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, address = self.socket.accept()
        if self.state.refusing():
            # A reset rather than an orderly close: nothing that looks like a service.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            self.state.record({"refused": True, "time": time.time()})
            raise OSError("refused on request")
        sock.settimeout(30)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            # A refused handshake (the client does not trust us) is worth a record too.
            self.state.record({"handshake_error": str(e), "time": time.time()})
            sock.close()
            raise
        tls.lumerin_server_name = self.names.get(id(tls.context), "")
        # Every connection is recorded, so a test can tell a client that connected and
        # then refused the certificate (no request follows) from one that never came.
        self.state.record({"connection": tls.lumerin_server_name,
                           "sni": getattr(tls, "lumerin_sni", ""), "time": time.time()})
        return tls, address

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--untrusted-cert")
    p.add_argument("--untrusted-key")
    p.add_argument("--untrusted-name", default="")
    p.add_argument("--parent", type=int, default=0)
    a = p.parse_args()

    trusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    trusted.load_cert_chain(a.cert, a.key)
    untrusted = None
    if a.untrusted_cert:
        untrusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        untrusted.load_cert_chain(a.untrusted_cert, a.untrusted_key)

    def pick(sock, name, context):
        sock.lumerin_sni = name or ""
        if untrusted is not None and name and name.lower() == a.untrusted_name.lower():
            sock.context = untrusted

    trusted.sni_callback = pick

    server = Server((a.address, a.port), Handler, bind_and_activate=True)
    server.context = trusted
    server.names = {id(trusted): "trusted"}
    if untrusted is not None:
        server.names[id(untrusted)] = "untrusted"
    server.state = State(a.dir)

    if a.parent:
        def watch():
            # The service ends with the launcher that started it, whatever kills that.
            while True:
                time.sleep(0.5)
                if os.getppid() != a.parent:
                    os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    open(os.path.join(a.dir, "ready"), "w").close()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
