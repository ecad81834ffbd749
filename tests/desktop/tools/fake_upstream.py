#!/usr/bin/env python3
"""A stand-in for the OpenAI-compatible speech and chat services, for desktop tests.

Usage: fake_upstream.py PORT RECORD_FILE TRANSCRIPT CLEANED
Answers /audio/transcriptions with TRANSCRIPT and /chat/completions with CLEANED, and appends
one JSON line per request to RECORD_FILE: the path, the Authorization header, the multipart
field names with their values (files as their size) or the chat body.
"""
import email.parser
import email.policy
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, RECORD, TRANSCRIPT, CLEANED = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def multipart_fields(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        if part.get_filename():
            fields[name] = {"filename": part.get_filename(), "type": part.get_content_type(), "size": len(payload)}
        else:
            fields[name] = payload.decode("utf-8")
    return fields


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = {"path": self.path, "authorization": self.headers.get("Authorization", "")}
        if self.path.endswith("/audio/transcriptions"):
            record["fields"] = multipart_fields(self.headers["Content-Type"], body)
            answer = {"text": TRANSCRIPT, "language": "English"}
        elif self.path.endswith("/chat/completions"):
            record["chat"] = json.loads(body)
            answer = {"choices": [{"message": {"role": "assistant", "content": CLEANED}}]}
        else:
            self.send_response(404)
            self.end_headers()
            return
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


print(f"fake upstream on {PORT}", flush=True)
ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
