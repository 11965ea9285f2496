"""The command line, end to end: --help and --version answer without touching the sound server,
a wrong argument is refused with status 64, and a terminal on standard input gets one line of
guidance on standard error while the protocol on standard output stays as it is."""

import os
import pty
import re
import select
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, ROOT
from virtual_mic import VirtualMic

EXIT_TIMEOUT = 10
USAGE_STATUS = 64


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(earshot VERSION (\S+)", f.read()).group(1)


class CommandLine(unittest.TestCase):
    def setUp(self):
        # A sound server that only counts who connects: no option may reach it.
        self.tmp = tempfile.TemporaryDirectory(prefix="earshot-cli-")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(self.tmp.name, "native")
        self.server.bind(path)
        self.server.listen(8)
        self.server.setblocking(False)
        self.env = dict(os.environ, PULSE_SERVER="unix:" + path)

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def run_with(self, args):
        """Runs the binary with `args` and standard input left open; returns status, stdout
        and stderr."""
        proc = subprocess.Popen([BINARY, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)
        try:
            out, err = proc.communicate(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail(f"{args} waited for its input")
        finally:
            proc.stdin.close()
        try:
            self.server.accept()[0].close()
            self.fail(f"{args} connected to the sound server")
        except BlockingIOError:
            pass
        return proc.returncode, out.decode(), err.decode()

    def test_help_and_version_answer_on_standard_output(self):
        version = f"earshot {project_version()}\n"
        cases = [
            (["--help"], "usage"),
            (["-h"], "usage"),
            (["--version"], "version"),
            (["--version", "--help"], "version"),  # the first one given decides
            (["--help", "--version"], "usage"),
        ]
        for args, answer in cases:
            with self.subTest(args=args):
                status, out, err = self.run_with(args)
                self.assertEqual((status, err), (0, ""))
                if answer == "version":
                    self.assertEqual(out, version)
                else:
                    self.assertTrue(out.startswith("usage: earshot "), out)
                    self.assertIn("--version", out)
                    self.assertIn("earshot(1)", out)

    def test_a_wrong_argument_is_refused_with_the_usage(self):
        cases = [
            (["--bogus"], "unknown option '--bogus'"),
            (["-x"], "unknown option '-x'"),
            (["--help=yes"], "option '--help' takes no value"),
            (["--audio", "-"], "option '--audio' reads a file, not standard input ('-'), "
                               "which carries the setup line"),
            (["-hh"], "unknown option '-hh'"),
            (["--"], "unknown option '--'"),
            (["listen"], "unexpected argument 'listen'"),
            (["-"], "unexpected argument '-'"),
            ([""], "unexpected argument ''"),
            (["--help", "extra"], "unexpected argument 'extra'"),  # nothing is acted on
            (["--version", "-v"], "unknown option '-v'"),
            (["--fast"], "option '--fast' needs '--audio FILE'"),
            (["--audio"], "option '--audio' needs a FILE"),
            (["--list-devices", "--fast"], "option '--fast' needs '--audio FILE'"),
            (["--output", "srt"], "option '--output' needs '--audio FILE'"),
            (["--audio", "a.wav", "--output", "csv"],
             "option '--output' takes json, srt, vtt or text, not 'csv'"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                status, out, err = self.run_with(args)
                self.assertEqual(status, USAGE_STATUS)
                self.assertEqual(out, "")
                first, _, rest = err.partition("\n")
                self.assertEqual(first, f"earshot: {complaint}")
                self.assertTrue(rest.startswith("usage: earshot "), err)

    def test_the_manual_page_has_the_same_version(self):
        page = os.path.join(os.path.dirname(BINARY), "earshot.1")
        with open(page, encoding="utf-8") as f:
            header = f.readline()
        self.assertIn(f'"earshot {project_version()}"', header)


class TerminalInput(unittest.TestCase):
    def test_a_terminal_gets_one_line_of_guidance_on_standard_error(self):
        with VirtualMic() as mic:
            controller, terminal = pty.openpty()
            proc = subprocess.Popen([BINARY], stdin=terminal, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=mic.env)
            os.close(terminal)
            try:
                hint = self.read_line(proc.stderr, EXIT_TIMEOUT)
                self.assertIn("JSON setup line", hint)
                self.assertIn("Enter", hint)
                self.assertFalse(select.select([proc.stdout], [], [], 0.3)[0],
                                 "wrote to standard output before the setup line")
                os.write(controller, b'{"mode":"call"}\n')
                self.assertEqual(self.read_line(proc.stdout, EXIT_TIMEOUT),
                                 '{"type":"listening"}\n')
                os.write(controller, b"stop\n")
                self.assertEqual(self.read_line(proc.stdout, EXIT_TIMEOUT), '{"type":"ended"}\n')
                self.assertEqual(proc.wait(EXIT_TIMEOUT), 0)
                self.assertEqual(proc.stdout.read(), b"")
                self.assertEqual(proc.stderr.read(), b"", "more than one line of guidance")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(controller)
                proc.stdout.close()
                proc.stderr.close()

    @staticmethod
    def read_line(stream, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([stream], [], [], remaining)[0]:
                raise AssertionError(f"no whole line within {timeout} s: {line!r}")
            byte = os.read(stream.fileno(), 1)
            if not byte:
                raise AssertionError(f"stream ended: {line!r}")
            line += byte
        return line.decode()


if __name__ == "__main__":
    unittest.main()
