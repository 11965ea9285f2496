"""Models from the hub, end to end on the real binary: `earshot --download` and
`earshot --list-models` against a small hub on 127.0.0.1 (the cache's layout, a cut download
resumed, a wrong checksum, an unknown name, a full disk, no network, offline use), and once
against the real hub with the smallest model. A failed download leaves nothing that could be
taken for a whole file."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY
from hub_server import COMMIT, REPO, WEIGHTS, FakeHub

EXIT_TIMEOUT = 120
# A Whisper model's files that earshot cannot do without (the others are fetched when there).
REQUIRED = ["config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
            "merges.txt", "added_tokens.json", "model.safetensors"]
HUB_VARIABLES = ("HF_ENDPOINT", "HF_HUB_CACHE", "HF_HOME", "HF_HUB_OFFLINE", "HF_TOKEN",
                 "HF_TOKEN_PATH", "XDG_CACHE_HOME")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def earshot(args, env):
    """Runs the binary; returns its status, standard output and standard error."""
    proc = subprocess.run([BINARY, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=EXIT_TIMEOUT)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def model_lines(out):
    return [json.loads(line) for line in out.splitlines()]


class CacheFolder:
    """The parts of a model's folder in a hub cache."""

    def __init__(self, cache, repo):
        self.root = os.path.join(cache, "models--" + repo.replace("/", "--"))
        self.blobs = os.path.join(self.root, "blobs")
        self.ref = os.path.join(self.root, "refs", "main")

    def snapshot(self, commit):
        return os.path.join(self.root, "snapshots", commit)

    def blob_names(self):
        return sorted(os.listdir(self.blobs)) if os.path.isdir(self.blobs) else []


class LocalHub(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="earshot-hub-")
        self.cache = os.path.join(self.tmp.name, "hub")
        self.hub = FakeHub().__enter__()
        self.addCleanup(self.hub.stop)
        self.addCleanup(self.tmp.cleanup)
        self.folder = CacheFolder(self.cache, REPO)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in HUB_VARIABLES}
        env.update(HF_ENDPOINT=self.hub.endpoint, HF_HUB_CACHE=self.cache,
                   HF_HOME=os.path.join(self.tmp.name, "home"))
        env.update(extra)
        return env

    def download(self, **extra):
        return earshot(["--download", REPO], self.env(**extra))

    def assert_one_line(self, err, *words):
        """A failure says so in one line of earshot's own, naming what it is about."""
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("earshot: "), err)
        for word in words:
            self.assertIn(word, err)

    def assert_weights_unused(self):
        """Nothing of the weights can be taken for the whole file: no blob under their
        ETag, no link to them, no ref naming the snapshot."""
        self.assertNotIn(self.hub.etags[WEIGHTS], self.folder.blob_names())
        self.assertFalse(os.path.lexists(os.path.join(self.folder.snapshot(COMMIT), WEIGHTS)))
        self.assertFalse(os.path.exists(self.folder.ref))
        status, out, _ = earshot(["--list-models"], self.env())
        self.assertEqual((status, out), (0, ""))

    def test_the_cache_is_laid_out_as_the_hubs_tools_lay_it_out(self):
        # The weights straight from the hub, and as the hub's large files come: a redirect to
        # another host whose headers name the file, to which the token is not sent.
        for redirect in (False, True):
            with self.subTest(redirect=redirect):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.hub.redirect = redirect
                self.hub.requests.clear()
                status, out, err = self.download(HF_TOKEN="hf_secret_token")
                self.assertEqual((status, out), (0, ""), err)
                self.assertNotIn("hf_secret_token", err)
                # Not a terminal: one progress line at each tenth of the way.
                tenths = re.findall(r"^earshot: \S+: (\d+) % ", err, re.MULTILINE)
                self.assertEqual(tenths, [str(n) for n in range(10, 101, 10)], err)
                snapshot = self.folder.snapshot(COMMIT)
                self.assertIn(snapshot, err)
                with open(self.folder.ref, encoding="ascii") as f:
                    self.assertEqual(f.read(), COMMIT)  # no line feed
                self.assertEqual(self.folder.blob_names(), sorted(self.hub.etags.values()))
                self.assertEqual(sorted(os.listdir(snapshot)), sorted(self.hub.files))
                for name, data in self.hub.files.items():
                    path = os.path.join(snapshot, name)
                    self.assertEqual(os.readlink(path), "../../blobs/" + self.hub.etags[name])
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data, name)
                self.assertEqual(self.hub.seen(path_part="tokenizer.json")[0][0], "HEAD")
                for method, path, headers in self.hub.requests:
                    sent = headers.get("authorization")
                    expected = None if path.startswith("/lfs/") else "Bearer hf_secret_token"
                    self.assertEqual(sent, expected, (method, path))
                self.assertEqual(len(self.hub.seen("GET", "/lfs/")), 1 if redirect else 0)

                # Once there, a download asks the hub which commit main names, and no more.
                self.hub.requests.clear()
                status, _, err = self.download()
                self.assertEqual(status, 0, err)
                self.assertEqual([r[0] for r in self.hub.requests], ["HEAD"])

    def test_the_token_file_is_sent_when_hf_token_is_not_set(self):
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        with open(os.path.join(home, "token"), "w", encoding="ascii") as f:
            f.write("hf_from_the_file\n")
        status, _, err = self.download()
        self.assertEqual(status, 0, err)
        self.assertTrue(self.hub.requests)
        for method, path, headers in self.hub.requests:
            self.assertEqual(headers.get("authorization"), "Bearer hf_from_the_file", (method, path))

    def test_a_cut_download_resumes_where_it_broke_off(self):
        # The second run asks for the rest; a server that sends the whole file instead is
        # written from the start, not appended.
        for ignore_range in (False, True):
            with self.subTest(ignore_range=ignore_range):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.hub.cut_after = 1_000_000
                self.hub.ignore_range = ignore_range
                status, _, err = self.download()
                self.assertEqual(status, 1)
                self.assert_one_line(err.splitlines()[-1], WEIGHTS, "resumes")
                self.assert_weights_unused()
                incomplete = os.path.join(self.folder.blobs,
                                          self.hub.etags[WEIGHTS] + ".incomplete")
                self.assertEqual(os.path.getsize(incomplete), 1_000_000)

                self.hub.cut_after = None
                self.hub.requests.clear()
                status, _, err = self.download()
                self.assertEqual(status, 0, err)
                gets = self.hub.seen("GET", WEIGHTS)
                self.assertEqual([g[2].get("range") for g in gets], ["bytes=1000000-"])
                self.assertFalse(os.path.exists(incomplete))
                with open(os.path.join(self.folder.snapshot(COMMIT), WEIGHTS), "rb") as f:
                    self.assertEqual(f.read(), self.hub.files[WEIGHTS])

    def test_a_stop_signal_ends_a_download_at_once(self):
        env = self.env()
        self.hub.pause_after = 1_000_000
        incomplete = os.path.join(self.folder.blobs, self.hub.etags[WEIGHTS] + ".incomplete")
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop.name):
                proc = subprocess.Popen(
                    [BINARY, "--download", REPO], env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                try:
                    deadline = time.monotonic() + 30
                    while not (os.path.exists(incomplete)
                               and os.path.getsize(incomplete) >= 1_000_000):
                        self.assertLess(time.monotonic(), deadline, "the download did not start")
                        time.sleep(0.05)
                    proc.send_signal(stop)
                    self.assertEqual(proc.wait(timeout=10), -stop)
                finally:
                    proc.kill()
                    proc.wait()
                self.assert_weights_unused()
        self.hub.resume.set()
        self.hub.pause_after = None
        status, _, err = self.download()
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.folder.snapshot(COMMIT), WEIGHTS), "rb") as f:
            self.assertEqual(f.read(), self.hub.files[WEIGHTS])

    def test_a_wrong_checksum_keeps_nothing(self):
        self.hub.corrupt = True
        status, _, err = self.download()
        self.assertEqual(status, 1)
        self.assert_one_line(err.splitlines()[-1], WEIGHTS, "SHA-256")
        self.assert_weights_unused()
        self.assertFalse([n for n in self.folder.blob_names() if n.endswith(".incomplete")])

    def test_a_name_the_hub_does_not_know_fails_in_one_line(self):
        cases = [("earshot-test/no-such-model", 401), ("no-such-model", 401),
                 ("earshot-test/no-such-model", 403), ("earshot-test/no-such-model", 404)]
        for name, answer in cases:
            with self.subTest(name=name, answer=answer):
                self.hub.unknown_status = answer
                status, out, err = earshot(["--download", name], self.env())
                self.assertEqual((status, out), (1, ""))
                self.assert_one_line(err, name, f"HTTP {answer}")
                self.assertFalse(os.path.exists(CacheFolder(self.cache, name).root))

    def test_a_name_that_is_no_hub_name_is_refused_before_any_request(self):
        for name in ("../../etc", "org/name/extra", "org--x/name", "a b/c"):
            with self.subTest(name=name):
                status, _, err = earshot(["--download", name], self.env())
                self.assertEqual(status, 1)
                self.assert_one_line(err, "not a model name")
        self.assertEqual(self.hub.requests, [])
        self.assertFalse(os.path.exists(self.cache))

    def test_without_network_or_offline_the_cached_copy_is_used(self):
        dead = f"http://127.0.0.1:{closed_port()}"
        cases = [  # (variables, the stderr line's words when the model is not cached)
            ({"HF_ENDPOINT": dead}, ["cannot be reached", dead]),
            ({"HF_HUB_OFFLINE": "1", "HF_ENDPOINT": dead}, ["HF_HUB_OFFLINE", self.cache]),
            ({"HF_HUB_OFFLINE": "True"}, ["HF_HUB_OFFLINE"]),
        ]
        for variables, words in cases:
            with self.subTest(variables=variables, cached=False):
                status, _, err = self.download(**variables)
                self.assertEqual(status, 1)
                self.assert_one_line(err, REPO, *words)
        self.assertEqual(self.hub.requests, [])

        self.assertEqual(self.download()[0], 0)
        self.hub.requests.clear()
        snapshot = self.folder.snapshot(COMMIT)
        for variables, _ in cases:
            with self.subTest(variables=variables, cached=True):
                status, _, err = self.download(**variables)
                self.assertEqual(status, 0, err)
                self.assertIn(snapshot, err)
                status, out, _ = earshot(["--list-models"], self.env(**variables))
                self.assertEqual(status, 0)
                self.assertEqual(model_lines(out), [
                    {"type": "model", "name": REPO, "path": snapshot, "default": False}])
        self.assertEqual(self.hub.requests, [])

    def test_a_run_naming_a_model_that_is_not_cached_downloads_it(self):
        # The fake weights are noise: the model arrives whole and then does not load.
        done = subprocess.run([BINARY, "--model", REPO], input=b'{"mode":"call"}\n',
                              env=self.env(), capture_output=True, timeout=EXIT_TIMEOUT)
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual(done.stdout,
                         b'{"code":"no_recognizer","type":"error"}\n{"type":"ended"}\n')
        err = done.stderr.decode()
        self.assertIn("downloading " + REPO, err)
        self.assert_one_line(err.splitlines()[-1], self.folder.snapshot(COMMIT), "does not load")
        with open(self.folder.ref, encoding="ascii") as f:
            self.assertEqual(f.read(), COMMIT)
        self.assertEqual(sorted(os.listdir(self.folder.snapshot(COMMIT))),
                         sorted(self.hub.files))

    def test_a_full_disk_fails_in_one_line_and_keeps_nothing_whole(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        os.makedirs(self.cache)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.cache],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.cache], check=True)
        status, _, err = self.download()
        self.assertEqual(status, 1)
        self.assert_one_line(err.splitlines()[-1], "no space left", self.cache)
        self.assert_weights_unused()


class RealHub(unittest.TestCase):
    """openai/whisper-tiny from the hub the machine is set up for, into the cache its
    environment names: `make test` has fetched it already, so this checks what is there and
    downloads only what is missing."""

    MODEL = "openai/whisper-tiny"

    def test_the_smallest_model_is_fetched_laid_out_and_found_offline(self):
        env = dict(os.environ)
        status, out, err = earshot(["--download", self.MODEL], env)
        self.assertEqual((status, out), (0, ""), err)
        snapshot = err.splitlines()[-1].rpartition(" is in ")[2]
        cache = os.path.dirname(os.path.dirname(os.path.dirname(snapshot)))
        folder = CacheFolder(cache, self.MODEL)
        with open(folder.ref, encoding="ascii") as f:
            self.assertEqual(snapshot, folder.snapshot(f.read()))
        for name in REQUIRED:
            path = os.path.join(snapshot, name)
            target = os.readlink(path)
            self.assertTrue(target.startswith("../../blobs/"), target)
            self.assertTrue(os.path.isfile(path), name)
        etag = os.path.basename(os.readlink(os.path.join(snapshot, WEIGHTS)))
        digest = hashlib.sha256()
        with open(os.path.join(snapshot, WEIGHTS), "rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
        self.assertEqual(digest.hexdigest(), etag)

        offline = {k: v for k, v in env.items() if k not in HUB_VARIABLES}
        offline.update(HF_HUB_CACHE=cache, HF_HUB_OFFLINE="1",
                       HF_ENDPOINT=f"http://127.0.0.1:{closed_port()}")
        status, _, err = earshot(["--download", self.MODEL], offline)
        self.assertEqual(status, 0, err)
        self.assertIn(snapshot, err)
        status, out, _ = earshot(["--list-models"], offline)
        self.assertEqual(status, 0)
        self.assertIn({"type": "model", "name": self.MODEL, "path": snapshot, "default": False},
                      model_lines(out))


if __name__ == "__main__":
    unittest.main()
