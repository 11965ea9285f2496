"""A small model hub on 127.0.0.1 for the download tests: one repository of a Whisper model's
files (small stand-ins, the weights a few megabytes of seeded noise), answered as the hub
answers: HEAD and GET on /ORG/NAME/resolve/REVISION/FILE with X-Repo-Commit, an ETag (the
SHA-256 for the weights, a 40-digit one for the rest) and Range requests. The weights can be
served in the hub's redirect form (a 302 with X-Linked-Etag and X-Linked-Size to another host
name), cut after some bytes, or corrupted. Every request is recorded."""

import hashlib
import http.server
import random
import re
import threading

REPO = "earshot-test/whisper-fake"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
WEIGHTS = "model.safetensors"
# The files the hub has; the optional tokenizer.json is left out, as a repository may.
SMALL_FILES = ["config.json", "generation_config.json", "preprocessor_config.json",
               "vocab.json", "merges.txt", "added_tokens.json", "normalizer.json",
               "special_tokens_map.json", "tokenizer_config.json"]
RESOLVE = re.compile(r"^/(?P<repo>[^/]+/[^/]+)/resolve/(?P<revision>[^/]+)/(?P<file>.+)$")


def make_files(weights_size):
    contents = {name: ('{"name": "%s"}\n' % name).encode() for name in SMALL_FILES}
    contents[WEIGHTS] = random.Random(28).randbytes(weights_size)
    return contents


def etag_of(name, data):
    if name == WEIGHTS:
        return hashlib.sha256(data).hexdigest()
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up, as a cut or a full disk makes earshot do


class FakeHub:
    """Serves until stop(). The attributes that shape the answers may be changed between runs:
    `redirect` (the weights through a 302 to http://localhost:PORT/lfs/), `cut_after` (the
    weights' connection closes after that many bytes of a GET; None serves them whole),
    `ignore_range` (a Range request gets the whole file, as from a server without ranges),
    `pause_after` (the weights stop after that many bytes until `resume` is set, for at most
    30 s), `corrupt` (one byte of the weights is changed in what is sent) and
    `unknown_status` (the answer to a repository it does not have)."""

    def __init__(self, weights_size=3_000_000):
        self.files = make_files(weights_size)
        self.etags = {name: etag_of(name, data) for name, data in self.files.items()}
        self.redirect = False
        self.cut_after = None
        self.ignore_range = False
        self.pause_after = None
        self.resume = threading.Event()
        self.corrupt = False
        self.unknown_status = 401
        self.requests = []  # (method, path, headers as a dict with lower-case names)
        self._lock = threading.Lock()
        self._server = QuietServer(("127.0.0.1", 0), self._handler())
        self.port = self._server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def seen(self, method=None, path_part=""):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r[0] == method) and path_part in r[1]]

    def _record(self, handler):
        with self._lock:
            self.requests.append((handler.command, handler.path,
                                  {k.lower(): v for k, v in handler.headers.items()}))

    def _weights_sent(self):
        data = self.files[WEIGHTS]
        if self.corrupt:
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
        return data

    def _handler(self):
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                hub._record(self)
                self._answer(body=False)

            def do_GET(self):
                hub._record(self)
                self._answer(body=True)

            def _answer(self, body):
                if self.path.startswith("/lfs/"):
                    return self._send_file(WEIGHTS, hub._weights_sent(), body)
                match = RESOLVE.match(self.path)
                if not match or match["repo"] != REPO:
                    # As the hub answers a name it does not know (a mirror may say 403 or 404).
                    return self._empty(hub.unknown_status, {"X-Error-Code": "RepoNotFound"})
                if match["revision"] not in ("main", COMMIT):
                    return self._empty(404, {"X-Error-Code": "RevisionNotFound"})
                name = match["file"]
                if name not in hub.files:
                    return self._empty(404, {"X-Error-Code": "EntryNotFound",
                                             "X-Repo-Commit": COMMIT})
                if name == WEIGHTS and hub.redirect:
                    return self._empty(302, {
                        "Location": f"http://localhost:{hub.port}/lfs/{hub.etags[WEIGHTS]}",
                        "X-Repo-Commit": COMMIT,
                        "X-Linked-Etag": f'"{hub.etags[WEIGHTS]}"',
                        "X-Linked-Size": str(len(hub.files[WEIGHTS])),
                        "ETag": '"0000000000000000000000000000000000000000"',
                    })
                data = hub._weights_sent() if name == WEIGHTS else hub.files[name]
                self._send_file(name, data, body)

            def _empty(self, status, headers):
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def _send_file(self, name, data, body):
                start = 0
                ranged = re.match(r"bytes=(\d+)-$", self.headers.get("Range", ""))
                if hub.ignore_range:
                    ranged = None
                if ranged:
                    start = int(ranged[1])
                    if start >= len(data):
                        return self._empty(416, {"Content-Range": f"bytes */{len(data)}"})
                self.send_response(206 if ranged else 200)
                self.send_header("Content-Length", str(len(data) - start))
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("ETag", f'"{hub.etags[name]}"')
                self.send_header("X-Repo-Commit", COMMIT)
                if ranged:
                    self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                self.end_headers()
                if not body:
                    return
                end = len(data)
                if name == WEIGHTS and hub.cut_after is not None:
                    end = min(end, start + hub.cut_after)
                if name == WEIGHTS and hub.pause_after is not None:
                    self.wfile.write(data[start:start + hub.pause_after])
                    self.wfile.flush()
                    hub.resume.wait(30)
                    start += hub.pause_after
                self.wfile.write(data[start:end])
                if end < len(data):
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(2)

        return Handler
