#!/usr/bin/python3
"""A web server for what a real one will not do on request.

    http_server.py PORT FILE REQUEST_LOG

Serves FILE under every path below and appends one line per request to
REQUEST_LOG: the path, then the Range header or "-".

    /file                  FILE, honouring a "bytes=N-" range (206)
    /stall/A,B,.../NAME    the same, but the answer stops sending (and keeps
                           the connection open) when it reaches byte A of
                           FILE; each listed offset stalls one answer, once;
                           an offset -N is N bytes before the end of FILE
    /noranges/A,.../NAME   every range is ignored: always 200 and the whole
                           file from byte 0; answers to requests without a
                           range stall as with /stall
    /badrange/KIND/A,.../NAME  stalls as /stall; a ranged request gets 206
                           and the whole file from byte 0, with the
                           Content-Range "bytes 0-LAST/SIZE" (KIND zero),
                           "bytes */SIZE" (star) or none (none); or (long)
                           the asked range, rightly announced, with 10000
                           bytes more than it holds
    /chunked/N/NAME        the first N bytes of FILE ("all": all of it),
                           chunked, no length announced
    /endless/NAME          FILE, then zeros without end, chunked
    /huge/NAME             announces 1 GiB, sends FILE, then zeros
    /close/N/NAME          announces the whole file, closes after N bytes
    /hops/N/NAME           redirects N times (to /hops/N-1/NAME), then FILE
    /status/CODE/SIZE      answer CODE with a page of SIZE bytes
"""
import http.server
import re
import sys
import threading
import time

PORT = int(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    DATA = f.read()
REQUEST_LOG = sys.argv[3]

lock = threading.Lock()
stalls_done = set()


def take_stall(key, offset):
    with lock:
        if (key, offset) in stalls_done:
            return False
        stalls_done.add((key, offset))
        return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with lock, open(REQUEST_LOG, "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))

    def range_start(self):
        m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def send_file(self, start, ranged, stall_offsets=(), close_after=None):
        if ranged:
            self.send_response(206)
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, len(DATA) - 1, len(DATA)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(DATA) - start))
        self.end_headers()
        end = len(DATA)
        stall = None
        for s in stall_offsets:
            if start <= s < end and take_stall(self.path, s):
                stall = s
                break
        if close_after is not None:
            end = min(end, start + close_after)
        stop = stall if stall is not None else end
        pos = start
        while pos < stop:
            n = min(16384, stop - pos)
            self.wfile.write(DATA[pos:pos + n])
            pos += n
        self.wfile.flush()
        if stall is not None:
            # Silent, connection open: the client must give up on its own.
            time.sleep(120)
        self.close_connection = True

    def offsets(self, text):
        return [len(DATA) + int(x) if x.startswith("-") else int(x)
                for x in text.split(",")]

    def send_chunks(self, pieces):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass  # the client gave up on the answer
        self.close_connection = True

    def send_bad_range(self, kind, start):
        self.send_response(206)
        if kind == "long":
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, len(DATA) - 1, len(DATA)))
            body = DATA[start:] + bytes(10000)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if kind == "zero":
            self.send_header("Content-Range",
                             "bytes 0-%d/%d" % (len(DATA) - 1, len(DATA)))
        elif kind == "star":
            self.send_header("Content-Range", "bytes */%d" % len(DATA))
        self.send_header("Content-Length", str(len(DATA)))
        self.end_headers()
        try:
            self.wfile.write(DATA)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def send_huge(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        try:
            self.wfile.write(DATA)
            zeros = bytes(65536)
            while True:
                self.wfile.write(zeros)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        self.record()
        parts = self.path.split("/")[1:]
        start = self.range_start()
        kind = parts[0]
        if kind == "file":
            self.send_file(start or 0, start is not None)
        elif kind == "stall":
            self.send_file(start or 0, start is not None, self.offsets(parts[1]))
        elif kind == "badrange":
            if start is None:
                self.send_file(0, False, self.offsets(parts[2]))
            else:
                self.send_bad_range(parts[1], start)
        elif kind == "chunked":
            n = len(DATA) if parts[1] == "all" else int(parts[1])
            self.send_chunks(DATA[i:min(i + 16384, n)] for i in range(0, n, 16384))
        elif kind == "endless":
            def endless():
                yield DATA
                zeros = bytes(65536)
                while True:
                    yield zeros
            self.send_chunks(endless())
        elif kind == "huge":
            self.send_huge()
        elif kind == "noranges":
            # Only the answers to requests without a range stall: the client
            # drops the others at their first line.
            offsets = self.offsets(parts[1]) if start is None else []
            self.send_file(0, False, offsets)
        elif kind == "close":
            self.send_file(0, False, close_after=int(parts[1]))
        elif kind == "hops":
            hops = int(parts[1])
            if hops == 0:
                self.send_file(start or 0, start is not None)
                return
            self.send_response(302)
            self.send_header("Location", "/hops/%d/%s" % (hops - 1, "/".join(parts[2:])))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "status":
            code, size = int(parts[1]), int(parts[2])
            body = (b"<html><body>no such file</body></html>" + b" " * size)[:size]
            self.send_response(code)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
