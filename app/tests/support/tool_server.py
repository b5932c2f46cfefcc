#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the tool-installation tests.

Usage: tool_server.py ROUTES.json LOG
Prints the port it listens on, then serves until killed. ROUTES maps a request
path to how it is answered:
  {"file": PATH}            the file's bytes with a Content-Length
  {"file": PATH, "length": false}  the bytes without Content-Length (closed at the end)
  {"file": PATH, "stall": S}       half the bytes, then S seconds of silence, then the rest
  {"status": 302, "location": L}   a redirect
  {"status": N}                    an empty answer with that status
Every request path is appended to LOG, one per line.
"""
import http.server
import json
import sys
import time

routes_path, log_path = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.path + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404}
        status = route.get("status", 200)
        if "file" not in route:
            self.send_response(status)
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(route["file"], "rb") as f:
            body = f.read()
        self.send_response(status)
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        stall = route.get("stall")
        try:
            if stall:
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                time.sleep(stall)
                self.wfile.write(body[half:])
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
