#!/usr/bin/env python3
"""A loopback stand-in for the transcription proxy or the remote receiver in desktop tests.

fake_service.py proxy PORT_FILE LOG_DIR REPLY_TEXT
    POST /v1/transcribe answers {"text": REPLY_TEXT, "raw": REPLY_TEXT, ...}; each request's
    header lines (in order) go to LOG_DIR/request-N.head and its body to LOG_DIR/request-N.body.
fake_service.py receiver PORT_FILE LOG_DIR
    POST / answers 200 and keeps the request the same way.
The chosen port is written to PORT_FILE once the server listens.
"""
import http.server
import json
import os
import sys
import threading

mode, port_file, log_dir = sys.argv[1], sys.argv[2], sys.argv[3]
reply_text = sys.argv[4] if len(sys.argv) > 4 else ""
counter = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global counter
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            counter += 1
            n = counter
        base = os.path.join(log_dir, f"request-{n}")
        with open(base + ".body", "wb") as f:
            f.write(body)
        with open(base + ".head", "w") as f:
            f.write(self.requestline + "\n")
            for name, value in self.headers.items():
                f.write(f"{name}: {value}\n")
        if mode == "proxy":
            out = json.dumps({"text": reply_text, "raw": reply_text, "language": "en", "latency_ms": 3,
                              "word_count": len(reply_text.split()), "cleanup_applied": True}).encode()
        else:
            out = b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
