"""A stand-in for the service, used to test the test harness on its own.

  stand_in.py serve     listen on $PORT (all addresses) and answer the routes below
  stand_in.py idle      print, then sleep without listening
  stand_in.py exit N    print, then exit with status N

Routes: GET /env (the environment), GET /cwd (working directory and its
entries), GET /time (time.time()), GET /chunked (a chunked body),
HEAD /head (Content-Length without a body), anything else echoes the
request (method, path, headers, body) as JSON.
"""
import http.server
import json
import os
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Stand-In", "yes")
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "1234")
        self.end_headers()

    def do_GET(self):
        if self.path == "/env":
            return self.answer(dict(os.environ))
        if self.path == "/cwd":
            return self.answer({"cwd": os.getcwd(), "entries": sorted(os.listdir("."))})
        if self.path == "/time":
            return self.answer({"now": time.time()})
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"hello, ", b"chunked world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.echo()

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        self.answer({"method": self.command, "path": self.path,
                     "headers": [[k, v] for k, v in self.headers.items()], "body": body})

    do_POST = do_PUT = do_PATCH = do_DELETE = echo


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "serve"
    print("stand-in " + mode, flush=True)
    print("stand-in log line", file=sys.stderr, flush=True)
    if mode == "exit":
        sys.exit(int(sys.argv[2]))
    if mode == "idle":
        time.sleep(3600)
        return
    server = http.server.ThreadingHTTPServer(("", int(os.environ.get("PORT") or "4000")), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
