"""The service executable as the end-to-end suite, the load and fault scenarios and the web benches drive it.

  Service      one process in a folder of its own, its console read line by line, its port and its
               readiness taken from what it logs, its memory and CPU time read from /proc
  Connection   a raw HTTP/1.1 client that sends exactly the bytes it is given: one exchange,
               pipelined requests, a half-close, answers read by Content-Length
  request_bytes, convert_request, chunked
               the bytes of a request, of a conversion and of a chunked body

Everything talks to loopback only. Scripts elsewhere in the tree put this folder on sys.path and import
the module by name.
"""
import collections
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXE = os.path.abspath(os.environ.get("ZUVKY_EXE", os.path.join(REPO, "build", "src", "service", "zuvky")))
CORPUS = os.path.join(REPO, "tests", "data", "corpus", "bocchan.txt")
BODY_LIMIT = 30_000_000  # bytes: the server's largest accepted body

# A request whose answer is known, from the README.
GOOD_TEXT = "遙か彼方\n夜風"
GOOD_ANSWER = {"Code": 0, "Text": "遙(はる)か彼方(かなた)\n夜風(よかぜ)"}
OTHER_USER = 65534  # nobody: the owner of a dictionary folder planted by another user

# Variables that configure the service: the caller's own must not leak into a process under test.
HOST_VARIABLE_PREFIXES = ("logging", "urls", "environment", "zuvky_")
LISTENING = re.compile(r"Now listening on: http://\S*:(\d+)")
STARTED = "Application started."


def service_environment(tmpdir, extra=None):
    """The caller's environment without the variables that configure the service, with TMPDIR and `extra`
    added; a name whose value in `extra` is None is left out."""
    env = {k: v for k, v in os.environ.items() if not k.lower().startswith(HOST_VARIABLE_PREFIXES)}
    env["TMPDIR"] = tmpdir
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


def write_settings(root, settings):
    """Writes each settings file of `settings` (file name: text, or an object written as JSON) into `root`."""
    for name, content in (settings or {}).items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))


def run_to_exit(root, *, env=None, settings=None, exe=None, timeout=30):
    """Runs the service in `root` (its content root and TMPDIR) until it ends by itself, as a start-up that
    fails does: the finished process, with its console as text."""
    write_settings(root, settings)
    return subprocess.run([exe or EXE], cwd=root, env=service_environment(root, env), stdin=subprocess.DEVNULL,
                          capture_output=True, encoding="utf-8", errors="replace", timeout=timeout)


# ---------------------------------------------------------------------------------------------
# What /proc tells about a process


def status_kb(pid, field):
    """A field of /proc/PID/status in kB (VmRSS, VmHWM, RssAnon ...); 0 when the field is missing."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    """User and system CPU time of a process so far, all its threads together, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid, children=False):
    """cpu_ticks in seconds; with `children`, its child processes' too (nginx's workers are its master's).
    A process that has ended counts nothing."""
    pids = {str(pid)}
    if children:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                pids.update(f.read().split())
        except OSError:
            pass
    total = 0
    for one in pids:
        try:
            total += cpu_ticks(one)
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def pinned_to(cpus):
    """A preexec_fn that keeps a child process on `cpus`, or None for no pinning."""
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


# ---------------------------------------------------------------------------------------------
# The service process


class Service:
    """One service process. Its folder (content root, where `settings` are written) is new; so is its
    TMPDIR unless one is given, and `prepare(tmpdir)` runs before the start to plant files there. It
    listens on a loopback port that the kernel picks unless `env` sets urls ({"urls": None} leaves the
    address to the settings files). Its standard output is read into `lines` and its standard error into
    `errors`; with keep_console=False both share one pipe, which is closed once the service has started,
    so that every later log line is written to a closed console. `nofile` limits its descriptors, `cpus`
    pins it."""

    def __init__(self, exe=None, *, env=None, settings=None, args=(), tmpdir=None, prepare=None, nofile=None,
                 cpus=None, keep_console=True):
        self.root = tempfile.mkdtemp(prefix="zuvky-service-")
        self.tmpdir = tmpdir or os.path.join(self.root, "tmp")
        os.makedirs(self.tmpdir, exist_ok=True)
        try:
            write_settings(self.root, settings)
            if prepare:
                prepare(self.tmpdir)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        full_env = service_environment(self.tmpdir, {"urls": "http://127.0.0.1:0", **(env or {})})

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if cpus:
                os.sched_setaffinity(0, cpus)

        self.lines, self.errors = [], []
        self.port = None
        self.started = False
        self._settled = threading.Event()  # started, or the console ended first
        # Replaced, not raised: a log line may quote a client's bytes that are not UTF-8.
        self.process = subprocess.Popen([exe or EXE, *args], cwd=self.root, env=full_env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE if keep_console else subprocess.STDOUT,
                                        encoding="utf-8", errors="replace",
                                        preexec_fn=limit if nofile or cpus else None)
        self._pumps = [threading.Thread(target=self._read_console, daemon=True,
                                        args=(self.process.stdout, self.lines, not keep_console))]
        if keep_console:
            self._pumps.append(threading.Thread(target=self._read_console, daemon=True,
                                                args=(self.process.stderr, self.errors, False)))
        for pump in self._pumps:
            pump.start()

    def _read_console(self, stream, lines, hang_up_when_started):
        is_log = lines is self.lines
        for line in stream:
            lines.append(line.rstrip("\n"))
            if is_log and self.port is None and (found := LISTENING.search(line)):
                self.port = int(found.group(1))
            if is_log and STARTED in line:
                self.started = True
                self._settled.set()
                if hang_up_when_started:
                    break
        if hang_up_when_started:
            stream.close()
        if is_log:
            self._settled.set()

    def wait_ready(self, timeout=30):
        """Waits until the service has logged that it started; gives the service. Raises RuntimeError with
        its console when it ends or the time runs out first."""
        self._settled.wait(timeout)
        if not self.started or self.port is None:
            raise RuntimeError("the service did not start:\n" + self.console())
        return self

    def log(self):
        """What it has written to standard output so far, a line a log entry."""
        return "\n".join(self.lines)

    def console(self):
        return "\n".join(self.lines + self.errors)

    def log_lines(self, prefix):
        return [line for line in self.lines if line.startswith(prefix)]

    def wait_for_log(self, *parts, timeout=5):
        """Whether every one of `parts` is in the log within `timeout` seconds."""
        until = time.monotonic() + timeout
        while not all(part in self.log() for part in parts):
            if time.monotonic() >= until:
                return False
            time.sleep(0.05)
        return True

    def rss_kb(self):
        return status_kb(self.process.pid, "VmRSS")

    def hwm_kb(self):
        return status_kb(self.process.pid, "VmHWM")

    def cpu_ticks(self):
        return cpu_ticks(self.process.pid)

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def wait_at_rest(self, window=0.5, limit=30.0):
        """Waits until the process has used at most one clock tick in `window` s: no request is still being
        worked on, even one whose client has left. Gives False when it is still busy after `limit` s."""
        until = time.monotonic() + limit
        ticks = self.cpu_ticks()
        while time.monotonic() < until:
            time.sleep(window)
            now = self.cpu_ticks()
            if now - ticks <= 1:
                return True
            ticks = now
        return False

    def stop(self, sig=signal.SIGTERM, timeout=40):
        """Signals the process and waits for it and for the rest of its console: (exit code, seconds), the
        code None when it had to be killed."""
        started = time.monotonic()
        code = self.process.poll()
        if code is None:
            self.process.send_signal(sig)
            try:
                code = self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        waited = time.monotonic() - started
        self._join_pumps()
        return code, waited

    def cleanup(self):
        """Kills the process if it still runs and removes its folder (a TMPDIR given to it stays)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._join_pumps()
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def _join_pumps(self):
        for pump in self._pumps:
            pump.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# ---------------------------------------------------------------------------------------------
# A raw HTTP/1.1 client

Answer = collections.namedtuple("Answer", "status headers body")  # headers keyed in lower case


class Closed(Exception):
    """The server closed the connection before a complete answer."""


class Connection:
    """One connection to a loopback port that sends exactly the bytes it is given and reads final answers
    by their Content-Length, skipping interim (1xx) ones; several answers may be waiting in its buffer."""

    def __init__(self, port, timeout=30, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()  # grows in place: answers can be tens of megabytes

    def send(self, data):
        self.sock.sendall(data)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def read_answer(self):
        """The next final answer; raises Closed when the connection ends first."""
        while True:
            while (end := self.buffer.find(b"\r\n\r\n")) < 0:
                self._fill()
            lines = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
            del self.buffer[:end + 4]
            status = int(lines[0].split()[1])
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if status >= 200:
                break
        length = int(headers.get("content-length", "0"))
        if len(self.buffer) >= length:
            body = bytes(self.buffer[:length])
            del self.buffer[:length]
            return Answer(status, headers, body)
        # The rest of a long body goes straight to its place: an answer can be tens of megabytes, and the
        # web bench times one.
        body = bytearray(length)
        view = memoryview(body)
        got = len(self.buffer)
        view[:got] = self.buffer
        self.buffer.clear()
        while got < length:
            try:
                count = self.sock.recv_into(view[got:])
            except (ConnectionResetError, BrokenPipeError) as e:
                raise Closed(str(e))
            if not count:
                raise Closed("end of stream")
            got += count
        return Answer(status, headers, bytes(body))

    def exchange(self, data):
        self.send(data)
        return self.read_answer()

    def pipeline(self, requests):
        """Sends all `requests` in one write before reading any answer; their answers, in order."""
        self.send(b"".join(requests))
        return [self.read_answer() for _ in requests]

    def read_to_end(self):
        """Whatever the server sends after the answers read so far, up to its end of the connection."""
        while True:
            try:
                self._fill()
            except Closed:
                break
        rest = bytes(self.buffer)
        self.buffer.clear()
        return rest

    def _fill(self):
        try:
            chunk = self.sock.recv(1 << 18)
        except (ConnectionResetError, BrokenPipeError) as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("end of stream")
        self.buffer += chunk

    def close(self, reset=False):
        """Closes the connection; with `reset`, with a RST instead of a FIN."""
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request_bytes(method, path, body=None, content_type=None, headers=()):
    """One request as bytes. A Content-Length goes with any body, an empty one too, and only with one;
    `headers` are further "Name: value" lines."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n"
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n"
    if body is not None:
        head += f"Content-Length: {len(body)}\r\n"
    head += "".join(line + "\r\n" for line in headers)
    return (head + "\r\n").encode("latin-1") + (body or b"")


def convert_body(text, **flags):
    """The JSON body of a conversion of `text`, UTF-8 as it is written."""
    return json.dumps({"Text": text, **flags}, ensure_ascii=False).encode("utf-8")


def convert_request(text, **flags):
    return request_bytes("POST", "/convert", convert_body(text, **flags), "application/json")


def chunked(*pieces):
    """The chunked coding of a body sent in `pieces`, its last chunk included."""
    return b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces if piece) + b"0\r\n\r\n"


def exchange(port, data, *, shutdown_write=False, timeout=20):
    """Sends `data` on a new connection and reads one answer; with `shutdown_write` it half-closes first."""
    with Connection(port, timeout) as conn:
        conn.send(data)
        if shutdown_write:
            conn.shutdown_write()
        return conn.read_answer()


def request(port, method, path, body=None, content_type=None):
    return exchange(port, request_bytes(method, path, body, content_type))


def post_json(port, obj, content_type="application/json", path="/convert"):
    return request(port, "POST", path, json.dumps(obj, ensure_ascii=False).encode("utf-8"), content_type)


def free_port():
    """A loopback port that nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
