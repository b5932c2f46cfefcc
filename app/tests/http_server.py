#!/usr/bin/env python3
"""A small web server on 127.0.0.1 for the HTTP client's tests.

Prints the port it listens on as its first line, then serves until killed.
With --tls CERT KEY it speaks HTTPS with that certificate.

  /echo           the request as JSON: method, headers in order, body
  /status/N       answers status N with the body "status N"
  /sleep/MS       waits MS milliseconds, then answers "slept"
  /redirect?to=U  answers 302 with Location U and the body "moved"
  /bytes          a body that is not UTF-8
  /big            1 MiB of "x" with its Content-Length
  /stall          announces 100 bytes, sends 10, then waits 30 s
"""
import json
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if parts[0] == "echo":
            doc = {
                "method": self.command,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif parts[0] == "status":
            code = int(parts[1])
            self.answer(code, f"status {code}".encode())
        elif parts[0] == "sleep":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200, b"slept")
        elif parts[0] == "redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.answer(302, b"moved", [("Location", target)])
        elif parts[0] == "bytes":
            self.answer(200, b"\xff\xfe not text \xc3")
        elif parts[0] == "big":
            self.answer(200, b"x" * (1 << 20))
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        else:
            self.answer(404, b"no such path")

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
