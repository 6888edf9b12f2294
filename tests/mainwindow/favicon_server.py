#!/usr/bin/env python3
"""A small web server on 127.0.0.1 for the favicon tests.

Usage: favicon_server.py ROUTES.json LOG.jsonl

Every connection of the fetcher is pointed at this server, so the site is chosen by the Host header. ROUTES maps
"host/path" (host without port) to a reply:
  {"status": 200, "type": "text/html", "body": "text"}       a body as text
  {"status": 200, "type": "image/png", "file": "/path"}      a body from a file
  {"redirect": "http://host/path", "status": 302}            a redirect
  {"stream": "text", "type": "...", "status": 200}           the text, then an endless body until the client
                                                             hangs up (no Content-Length)
  {"hang": true}                                             no answer for a minute (time-outs)
  {"setCookie": "name=value"}                                also sends Set-Cookie (with any reply)
Anything else is answered 404. Each request is appended to LOG as one JSON line with the host, the path and the
request headers that the tests look at. The first line on stdout is the port.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES_PATH, LOG_PATH = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        with open(LOG_PATH, "a") as log:
            log.write(json.dumps({
                "host": host,
                "path": self.path,
                "userAgent": self.headers.get("User-Agent"),
                "cookie": self.headers.get("Cookie"),
            }) + "\n")
        with open(ROUTES_PATH) as f:
            routes = json.load(f)
        route = routes.get(host + self.path)
        if route is None:
            body = b"<html><body>not here</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        status = route.get("status", 200)
        if route.get("hang"):
            time.sleep(60)  # a server that never answers: the client's own time-out ends the request
            return
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(status)
        if "type" in route:
            self.send_header("Content-Type", route["type"])
        if "setCookie" in route:
            self.send_header("Set-Cookie", route["setCookie"])
        if "stream" in route:
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(route["stream"].encode())
                chunk = b"<!-- " + b"x" * 65536 + b" -->\n"
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
