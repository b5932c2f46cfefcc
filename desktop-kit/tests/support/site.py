#!/usr/bin/env python3
"""The web site of the kit's tests, on 127.0.0.1 with a port the system chose.

Usage: site.py FOLDER [CERT KEY]
Prints the port it listens on, then serves until killed: over HTTPS when a
certificate and its key are given, else over plain HTTP. A GET of a path that
FOLDER/.answers.json names (the query not counted) gets the status and body
given there; any other path is a file of FOLDER, or a 404. Every request is
logged to FOLDER/.requests.log, one JSON line with its target and User-Agent.
"""
import http.server
import json
import os
import ssl
import sys

folder = sys.argv[1]
answers_file = os.path.join(folder, ".answers.json")
log_file = os.path.join(folder, ".requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        with open(log_file, "a") as f:
            f.write(json.dumps({"target": self.path, "ua": self.headers.get("User-Agent", "")}) + "\n")
        try:
            with open(answers_file) as f:
                answers = json.load(f)
        except (OSError, ValueError):
            answers = {}
        chosen = answers.get(self.path.split("?")[0])
        if chosen is None:
            super().do_GET()
            return
        status, body = chosen
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
