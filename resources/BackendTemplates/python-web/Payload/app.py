#!/usr/bin/env python3
"""A small web app served by Python's standard library.

It listens on 127.0.0.1 at $PORT, or at a free port when PORT is not set;
the agent finds the port and announces it, and Wendar forwards it.
"""
import json
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Python Web App</title></head>
<body><h1>Hello from your backend</h1>
<p>Edit app.py and reinstall the backend to see your changes.</p>
<p><a href="/api/status">/api/status</a></p></body></html>
"""


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/api/status":
            body = json.dumps({"status": "ok"}).encode()
            content_type = "application/json"
        else:
            body = PAGE.encode()
            content_type = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("PORT", "0"))), Handler)
    print(f"Listening on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()
