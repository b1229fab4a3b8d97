#!/usr/bin/env python3
"""End-to-end tests of the service executable over real sockets.

Every row of the table of what a client of POST /convert gets, in both
environments where they differ, plus routing, framing, charsets, settings,
signals and start-up failures. Run: ZUVKY_EXE=build/src/service/zuvky python3 service_test.py
"""
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

EXE = os.path.abspath(os.environ.get("ZUVKY_EXE", "build/src/service/zuvky"))
LIMIT = 30_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running service with its own TMPDIR, content root and console log."""

    def __init__(self, env=None, settings=None, args=(), port=None, prepare=None):
        """prepare(tmpdir) runs before the process starts, to plant files in its temporary directory."""
        self.root = tempfile.mkdtemp(prefix="zuvky-e2e-")
        self.port = port or free_port()
        if settings is not None:
            for name, content in settings.items():
                with open(os.path.join(self.root, name), "w") as f:
                    f.write(content)
        full_env = {k: v for k, v in os.environ.items() if not k.lower().startswith(("logging", "urls", "environment", "zuvky_"))}
        full_env.update({"TMPDIR": os.path.join(self.root, "tmp"), "urls": f"http://127.0.0.1:{self.port}"})
        os.makedirs(full_env["TMPDIR"])
        self.tmpdir = full_env["TMPDIR"]
        if prepare:
            prepare(self.tmpdir)
        full_env.update(env or {})
        self.output = []
        self.process = subprocess.Popen([EXE, *args], cwd=self.root, env=full_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        self.stderr = []
        self.pumps = [threading.Thread(target=self._pump, args=(self.process.stdout,), daemon=True),
                      threading.Thread(target=self._pump_err, daemon=True)]
        for pump in self.pumps:
            pump.start()

    def _pump(self, stream):
        for line in stream:
            self.output.append(line)
            if "Application started." in line:
                self.ready.set()

    def _pump_err(self):
        for line in self.process.stderr:
            self.stderr.append(line)

    def wait_ready(self, test):
        test.assertTrue(self.ready.wait(30), "service did not start: " + "".join(self.output + self.stderr))

    def log(self):
        return "".join(self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pump in self.pumps:
            pump.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def raw_exchange(port, data, *, shutdown_write=False, timeout=20, pause=None):
    """Sends raw bytes and reads one HTTP answer: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if isinstance(data, (list, tuple)):
            for piece in data:
                s.sendall(piece)
                if pause:
                    time.sleep(pause)
        else:
            s.sendall(data)
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        return read_answer(s)


def read_answer(s):
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before an answer: %r" % buffer)
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length]


def request(port, method, path, body=None, content_type=None, extra=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n".encode()
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n".encode()
    if body is not None:
        head += f"Content-Length: {len(body)}\r\n".encode()
    head += extra + b"\r\n"
    return raw_exchange(port, head + (body or b""))


def post_json(port, obj, content_type="application/json", path="/convert"):
    return request(port, "POST", path, json.dumps(obj, ensure_ascii=False).encode(), content_type)


DEBUG_BINDING = {"Logging__LogLevel__Zuvky.Endpoint.Binding": "Debug"}


class ProductionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(env=DEBUG_BINDING)
        cls.service.wait_ready(cls)
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def assertLogged(self, text):
        deadline = time.time() + 5
        while time.time() < deadline and text not in self.service.log():
            time.sleep(0.05)
        self.assertIn(text, self.service.log())

    def test_page(self):
        for path in ("/", "/?lyrics=1"):
            status, headers, body = request(self.port, "GET", path)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html")
            self.assertEqual(int(headers["content-length"]), len(body))
            self.assertIn(b"<title>Zuvky Service</title>", body)

    def test_conversion(self):
        status, headers, body = post_json(self.port, {"Text": "遙か彼方\n夜風"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(json.loads(body), {"Code": 0, "Text": "遙(はる)か彼方(かなた)\n夜風(よかぜ)"})
        status, _, body = post_json(self.port, {"Text": ""})
        self.assertEqual((status, body), (200, b'{"Code":0,"Text":""}'))
        # A variation selector stays right after its kanji, before the reading of the word.
        status, _, body = post_json(self.port, {"Text": "葛\U000E0100飾\t\uFE00東京"})
        self.assertEqual((status, json.loads(body)),
                         (200, {"Code": 0, "Text": "葛\U000E0100飾(かつしか)\t\uFE00東京(とうきょう)"}))
        for content_type in ("application/json; charset=utf-8", "APPLICATION/JSON", "application/ld+json"):
            status, _, body = post_json(self.port, {"Text": "黑", "Postfix": False}, content_type)
            self.assertEqual((status, json.loads(body)), (200, {"Code": 0, "Text": "黒(くろ)"}), content_type)

    def test_routing(self):
        for path in ("/CONVERT", "/convert/", "/Convert/"):
            self.assertEqual(post_json(self.port, {"Text": "東京"}, path=path)[0], 200, path)
        self.assertEqual(post_json(self.port, {"Text": "東京"}, path="/convert//")[0], 404)
        self.assertEqual(request(self.port, "GET", "/nowhere")[0], 404)
        status, headers, body = request(self.port, "GET", "/convert")
        self.assertEqual((status, headers.get("allow"), body), (405, "POST", b""))
        status, headers, _ = request(self.port, "POST", "/", b"{}", "application/json")
        self.assertEqual((status, headers.get("allow")), (405, "GET"))

    def test_refusals(self):
        before = self.service.log().count("Zuvky.Endpoint.Binding")
        for body in (b'{"Text":"x"}', None):
            status, _, answer = request(self.port, "POST", "/convert", body, "text/json")
            self.assertEqual((status, answer), (415, b""))
        # The routing gate logs no binding event.
        time.sleep(0.2)
        self.assertEqual(self.service.log().count("Zuvky.Endpoint.Binding"), before)

        status, _, answer = request(self.port, "POST", "/convert", b'{"Text":"x"}')
        self.assertEqual((status, answer), (415, b""))
        self.assertLogged('Expected a supported JSON media type but got "(none)".')

        for body, content_type in ((None, None), (None, "application/json"), (b"null", "application/json")):
            status, _, answer = request(self.port, "POST", "/convert", body, content_type)
            self.assertEqual((status, answer), (400, b""), (body, content_type))
        self.assertLogged('Implicit body inferred for parameter "i" but no body was provided.')

        for body in (b'{"Text":', b'{"Text":1}', b'{"Prefix":"true","Text":"x"}', b'[]', b'{"Text":"x"} x'):
            status, _, answer = request(self.port, "POST", "/convert", body, "application/json")
            self.assertEqual((status, answer), (400, b""), body)
        self.assertLogged('Failed to read parameter "Input i" from the request body as JSON.')

        for body in (b"{}", b'{"Text":null}'):
            status, _, answer = request(self.port, "POST", "/convert", body, "application/json")
            self.assertEqual((status, answer), (500, b""), body)
        self.assertLogged("fail: Zuvky.Server")

    def test_charsets(self):
        body = json.dumps({"Text": "東京"}, ensure_ascii=False)
        for charset, encoded in (("utf-16", body.encode("utf-16-le")), ("utf-16be", body.encode("utf-16-be")),
                                 ("utf-32", body.encode("utf-32-le")), ("iso-8859-1", b'{"Text":"caf\xe9"}')):
            status, _, answer = request(self.port, "POST", "/convert", encoded, f"application/json; charset={charset}")
            self.assertEqual(status, 200, charset)
        status, _, answer = request(self.port, "POST", "/convert", body.encode(), "application/json; charset=shift_jis")
        self.assertEqual((status, answer), (500, b""))

    def test_body_framing(self):
        head = b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n5\r\n{\"Tex\r\n9\r\nt\":\"\xe6\x9d\xb1\"}\r\n0\r\n\r\n"
        status, _, body = raw_exchange(self.port, chunked)
        self.assertEqual((status, json.loads(body)["Text"]), (200, "東(ひがし)"))

        broken = head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"
        self.assertEqual(raw_exchange(self.port, broken)[0], 400)
        self.assertLogged("Reading the request body failed with an IOException.")

        # A body framing the server cannot trust is refused, and what follows is never taken for a request.
        for coding, status in ((b"identity", 400), (b"gzip, chunked", 501)):
            with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
                s.sendall(head + b"Transfer-Encoding: " + coding + b"\r\n\r\n0\r\n\r\n"
                          b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
                got, headers, _ = read_answer(s)
                self.assertEqual((got, headers.get("connection")), (status, "close"), coding)
                self.assertEqual(s.recv(65536), b"", coding)

        short = head + b"Content-Length: 100\r\n\r\n{\"Text\":\"x\"}"
        self.assertEqual(raw_exchange(self.port, short, shutdown_write=True)[0], 400)

        # A declared length over the limit is refused before any of the body is sent.
        too_big = head + f"Content-Length: {LIMIT + 1}\r\n\r\n".encode()
        self.assertEqual(raw_exchange(self.port, too_big, timeout=5)[0], 413)

        exact = b'{"Text":"a"}'
        exact += b" " * (LIMIT - len(exact))
        status, _, body = raw_exchange(self.port, head + f"Content-Length: {LIMIT}\r\n\r\n".encode() + exact)
        self.assertEqual((status, body), (200, b'{"Code":0,"Text":"a"}'))

    def test_slow_body_times_out(self):
        head = b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"
        start = time.time()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(head)
            s.settimeout(0.5)
            answer = None
            for _ in range(40):
                try:
                    s.sendall(b" ")
                except OSError:
                    break
                try:
                    data = s.recv(65536)
                    if data:
                        answer = data
                        break
                except socket.timeout:
                    pass
            self.assertIsNotNone(answer)
            self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
        self.assertGreaterEqual(time.time() - start, 4.5)


def cpu_seconds(pid):
    """User and system CPU time of a process so far, all its threads together."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class GoneClientTest(unittest.TestCase):
    """A client that gives up on a long conversion takes the conversion with it."""

    def test_a_gone_client_stops_its_conversion(self):
        service = Service()
        try:
            service.wait_ready(self)
            self.assertEqual(post_json(service.port, {"Text": "東京"})[0], 200)
            novel = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "corpus",
                                      "bocchan.txt"), encoding="utf-8").read()
            # Some 25 CPU-seconds of conversion, far more than the test waits.
            body = json.dumps({"Text": novel * 80}, ensure_ascii=False).encode()
            head = (b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    + f"Content-Length: {len(body)}\r\n\r\n".encode())
            pid = service.process.pid
            with socket.create_connection(("127.0.0.1", service.port), timeout=30) as s:
                s.sendall(head + body)
                # The body is read and the conversion under way: the service works.
                started = cpu_seconds(pid)
                deadline = time.time() + 20
                while cpu_seconds(pid) - started < 1.0 and time.time() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(cpu_seconds(pid) - started, 1.0, "the conversion never got going")
            # Within about a second of the close the service is idle again.
            time.sleep(1.0)
            settled = cpu_seconds(pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(pid) - settled, 0.2, "the service kept converting for a gone client")

            deadline = time.time() + 5
            while time.time() < deadline and "the client went away" not in service.log():
                time.sleep(0.05)
            self.assertEqual(service.log().count("the client went away"), 1, service.log())
            self.assertEqual(service.log().count("fail:"), 0, service.log())
            # The service goes on answering.
            status, _, answer = post_json(service.port, {"Text": "夜風"})
            self.assertEqual((status, json.loads(answer)["Text"]), (200, "夜風(よかぜ)"))
        finally:
            service.stop()


class DevelopmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(env={"ZUVKY_ENVIRONMENT": "Development"})
        cls.service.wait_ready(cls)
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_binding_failures_show_the_diagnostic_page(self):
        cases = [
            ((b'{"Text":"x"}', None), 415, b"Expected a supported JSON media type but got &quot;&quot;."),
            ((None, None), 400, b"Implicit body inferred for parameter &quot;i&quot;"),
            ((b"null", "application/json"), 400, b"Implicit body inferred"),
            ((b'{"Text":', "application/json"), 400, b"Failed to read parameter &quot;Input i&quot;"),
            ((b"{}", "application/json"), 500, b""),
            ((b'{"Text":"x"}', "application/json; charset=shift_jis"), 500, b"shift_jis"),
        ]
        for (body, content_type), status, text in cases:
            got, headers, answer = request(self.port, "POST", "/convert", body, content_type)
            self.assertEqual(got, status, (body, content_type))
            self.assertTrue(answer, "the diagnostic page is empty")
            self.assertIn(text, answer)

    def test_failed_reads_keep_their_empty_answer(self):
        head = b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        status, _, body = raw_exchange(self.port, head + f"Content-Length: {LIMIT + 1}\r\n\r\n".encode())
        self.assertEqual((status, body), (413, b""))
        status, _, body = raw_exchange(self.port, head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n")
        self.assertEqual((status, body), (400, b""))


def exchange_on(sock, method, path, body=None, content_type=None):
    """One request on a connection that stays open: (status, headers, body)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n"
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n"
    head += f"Content-Length: {len(body or b'')}\r\n\r\n"
    sock.sendall(head.encode() + (body or b""))
    return read_answer(sock)


GOOD_TEXT = "遙か彼方\n夜風"
GOOD_ANSWER = {"Code": 0, "Text": "遙(はる)か彼方(かなた)\n夜風(よかぜ)"}
OTHER_USER = 65534


class DictionaryStartTest(unittest.TestCase):
    """The first conversion's start: damaged files, a lack of descriptors, the folder and TMPDIR."""

    @classmethod
    def setUpClass(cls):
        # The service's own extraction, copied for each case that plants a damaged file.
        cls.template = tempfile.mkdtemp(prefix="zuvky-e2e-dic-")
        service = Service()
        try:
            service.wait_ready(cls)
            status, _, body = post_json(service.port, {"Text": GOOD_TEXT})
            assert (status, json.loads(body)) == (200, GOOD_ANSWER), body
            shutil.copytree(os.path.join(service.tmpdir, "IpaDic"), os.path.join(cls.template, "IpaDic"))
        finally:
            service.stop()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template, ignore_errors=True)

    def start(self, **kwargs):
        service = Service(**kwargs)
        self.addCleanup(service.stop)
        service.wait_ready(self)
        return service

    def assertLogHas(self, service, *parts):
        deadline = time.time() + 5
        while time.time() < deadline and not all(part in service.log() for part in parts):
            time.sleep(0.05)
        for part in parts:
            self.assertIn(part, service.log())

    def test_damaged_dictionary_file_is_extracted_again(self):
        def overwrite_header(path):
            with open(path, "r+b") as f:
                f.write(b"\xff" * 8)

        cases = [("sys.dic", "truncated", lambda path: os.truncate(path, 1000)),
                 ("matrix.bin", "emptied", lambda path: os.truncate(path, 0)),
                 ("char.bin", "header overwritten", overwrite_header)]
        for name, what, damage in cases:
            with self.subTest(file=name, damage=what):
                def plant(tmpdir):
                    shutil.copytree(os.path.join(self.template, "IpaDic"), os.path.join(tmpdir, "IpaDic"))
                    damage(os.path.join(tmpdir, "IpaDic", name))

                service = self.start(prepare=plant)
                status, _, body = post_json(service.port, {"Text": GOOD_TEXT})
                self.assertEqual((status, json.loads(body) if status == 200 else body), (200, GOOD_ANSWER),
                                 service.log())
                self.assertEqual(os.path.getsize(os.path.join(service.tmpdir, "IpaDic", name)),
                                 os.path.getsize(os.path.join(self.template, "IpaDic", name)))
                self.assertLogHas(service, "warn: Zuvky.Dictionary", "extracting it again")
                self.assertEqual(service.log().count("extracting it again"), 1, service.log())
                self.assertNotIn("fail:", service.log())

    def test_first_conversion_without_descriptors_is_tried_again(self):
        service = self.start()
        with socket.create_connection(("127.0.0.1", service.port), timeout=20) as conn:
            # Accepted and served before the descriptors run out.
            self.assertEqual(exchange_on(conn, "GET", "/")[0], 200)
            soft, hard = resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE, (3, hard))
            try:
                body = json.dumps({"Text": GOOD_TEXT}, ensure_ascii=False).encode()
                status, _, answer = exchange_on(conn, "POST", "/convert", body, "application/json")
                self.assertEqual((status, answer), (500, b""))
            finally:
                resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE, (soft, hard))
            self.assertLogHas(service, "fail: Zuvky.Core", "Too many open files")

            time.sleep(1.2)
            status, _, answer = exchange_on(conn, "POST", "/convert", body, "application/json")
            self.assertEqual((status, json.loads(answer) if status == 200 else answer), (200, GOOD_ANSWER))
        self.assertLogHas(service, "info: Zuvky.Core", "initialised after 1 failed attempt.")
        status, _, answer = post_json(service.port, {"Text": "東京"})
        self.assertEqual((status, json.loads(answer)["Text"]), (200, "東京(とうきょう)"))

    def test_folder_of_another_owner_gives_way(self):
        def plant(tmpdir):
            os.mkdir(os.path.join(tmpdir, "IpaDic"), 0o755)
            os.chown(os.path.join(tmpdir, "IpaDic"), OTHER_USER, OTHER_USER)

        try:
            service = self.start(prepare=plant)
        except PermissionError as e:
            self.skipTest(f"cannot plant a folder of uid {OTHER_USER} here: {e}")
        status, _, body = post_json(service.port, {"Text": GOOD_TEXT})
        self.assertEqual((status, json.loads(body) if status == 200 else body), (200, GOOD_ANSWER), service.log())
        own = os.path.join(service.tmpdir, f"IpaDic-{os.geteuid()}")
        self.assertLogHas(service, "warn: Zuvky.Dictionary", os.path.join(service.tmpdir, "IpaDic/"), own + "/",
                          f"owned by uid {OTHER_USER}")
        self.assertEqual(os.listdir(os.path.join(service.tmpdir, "IpaDic")), [])
        self.assertTrue(os.path.isfile(os.path.join(own, "sys.dic")))

    def test_missing_temporary_directory_is_named_and_not_created(self):
        root = tempfile.mkdtemp(prefix="zuvky-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        missing = os.path.join(root, "missing", "dir")
        service = self.start(env={"TMPDIR": missing})
        status, _, body = post_json(service.port, {"Text": GOOD_TEXT})
        self.assertEqual((status, body), (500, b""))
        self.assertLogHas(service, "fail: Zuvky.Core", missing + "/' (TMPDIR) does not exist")
        self.assertFalse(os.path.exists(os.path.join(root, "missing")))
        self.assertEqual(request(service.port, "GET", "/")[0], 200)


class HostTest(unittest.TestCase):
    def test_settings_file_address(self):
        port = free_port()
        root = tempfile.mkdtemp(prefix="zuvky-e2e-")
        with open(os.path.join(root, "appsettings.json"), "w") as f:
            json.dump({"urls": f"http://127.0.0.1:{port}"}, f)
        env = {k: v for k, v in os.environ.items() if k.lower() != "urls"}
        env["TMPDIR"] = root
        process = subprocess.Popen([EXE, "--urls", "http://127.0.0.1:1"], cwd=root, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            line = ""
            deadline = time.time() + 30
            while "Application started." not in line and time.time() < deadline:
                line = process.stdout.readline()
            self.assertEqual(request(port, "GET", "/")[0], 200)
            process.send_signal(signal.SIGINT)
            rest = process.stdout.read()
            self.assertEqual(process.wait(20), 0)
            self.assertIn("Application is shutting down...", rest)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()
            shutil.rmtree(root, ignore_errors=True)

    def test_second_instance_on_the_same_address_fails(self):
        first = Service()
        first.wait_ready(self)
        try:
            env = {k: v for k, v in os.environ.items()}
            env.update({"urls": f"http://127.0.0.1:{first.port}", "TMPDIR": first.root})
            second = subprocess.run([EXE], env=env, cwd=first.root, capture_output=True, text=True, timeout=30)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("Unhandled Exception: ", second.stderr)
            self.assertEqual(request(first.port, "GET", "/")[0], 200)
        finally:
            first.stop()

    def test_start_up_failures_say_what_to_do(self):
        """A setting the service cannot start with: one line on standard error that names the
        setting and its value and says what would do, exit code 1, nothing listening."""
        url_shape = "Expected http://host:port, for example http://localhost:5000."
        levels = "Expected one of Trace, Debug, Information, Warning, Error, Critical or None, for example Information."
        settings_shape = 'Expected a JSON object of settings, for example { "urls": "http://localhost:5000" }.'
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            suggested = taken + 1 if taken < 65535 else taken - 1
            cases = [
                ({"urls": "18343"}, None, f"Setting 'urls': '18343' lacks the scheme http://. {url_shape}"),
                ({"urls": "localhost:18343"}, None,
                 f"Setting 'urls': 'localhost:18343' lacks the scheme http://. {url_shape}"),
                ({"urls": "https://localhost:5001"}, None,
                 f"Setting 'urls': 'https://localhost:5001' uses https, but the service serves plain http only. {url_shape}"),
                ({"urls": "http://localhost:99999"}, None,
                 f"Setting 'urls': 'http://localhost:99999' has a port that is not a number from 0 to 65535. {url_shape}"),
                ({"urls": f"http://127.0.0.1:{taken}"}, None,
                 f"Setting 'urls': 'http://127.0.0.1:{taken}' is in use by another program. Expected an address that "
                 f"no other program listens on, for example http://127.0.0.1:{suggested}."),
                ({}, {"urls": "18343"}, f"Setting 'urls': '18343' lacks the scheme http://. {url_shape}"),
                ({"Logging__LogLevel__Default": "Verbose"}, None,
                 f"Setting 'Logging:LogLevel:Default': 'Verbose' is not a log level. {levels}"),
                ({}, {"Logging": {"LogLevel": {"Zuvky": "Info"}}},
                 f"Setting 'Logging:LogLevel:Zuvky': 'Info' is not a log level. {levels}"),
                ({}, '{"urls": }', "Settings file {root}/appsettings.json is malformed: syntax error at line 1, "
                                   f"column 10. {settings_shape}"),
            ]
            for env, settings, message in cases:
                with self.subTest(env=env, settings=settings):
                    root = tempfile.mkdtemp(prefix="zuvky-e2e-")
                    try:
                        if settings is not None:
                            with open(os.path.join(root, "appsettings.json"), "w") as f:
                                f.write(settings if isinstance(settings, str) else json.dumps(settings))
                        full_env = {k: v for k, v in os.environ.items()
                                    if not k.lower().startswith(("logging", "urls", "environment", "zuvky_"))}
                        # Without urls of its own a case fails before it would listen on the default address.
                        full_env.update(env, TMPDIR=root)
                        run = subprocess.run([EXE], cwd=root, env=full_env, capture_output=True, text=True, timeout=30)
                        self.assertEqual((run.returncode, run.stderr),
                                         (1, "Unhandled Exception: " + message.replace("{root}", root) + "\n"))
                        self.assertNotIn("Now listening on", run.stdout)
                    finally:
                        shutil.rmtree(root, ignore_errors=True)

    def test_a_closed_console_does_not_stop_the_service(self):
        root = tempfile.mkdtemp(prefix="zuvky-e2e-")
        port = free_port()
        env = dict(os.environ, TMPDIR=root, urls=f"http://127.0.0.1:{port}")
        process = subprocess.Popen([EXE], cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 30
            while b"Application started." not in process.stdout.readline() and time.time() < deadline:
                pass
            process.stdout.close()
            process.stderr.close()
            # Each of these writes a log line to the closed console.
            self.assertEqual(request(port, "POST", "/convert", b"{}", "application/json")[0], 500)
            self.assertEqual(request(port, "GET", "/")[0], 200)
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(20), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            shutil.rmtree(root, ignore_errors=True)

    def test_terminate_during_a_long_conversion_abandons_it_and_exits(self):
        timeout = 0.5
        service = Service(env={"shutdownTimeoutSeconds": str(timeout)})
        service.wait_ready(self)
        # One line of millions of characters: its pieces are read one after another on one core,
        # for seconds, far past the timeout (the lines of a text would share all the cores). A run
        # of katakana, which MeCab reads slowest, keeps it so on a fast machine: words of the novel
        # convert too fast for a body within the limit to take seconds.
        body = json.dumps({"Text": "ア" * 4_000_000}, ensure_ascii=False).encode()
        head = (b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=60) as s:
                s.sendall(head + body)
                time.sleep(1)  # the body is read; the dictionary opens and the conversion is under way
                signalled = time.time()
                service.process.send_signal(signal.SIGTERM)
                code = service.process.wait(60)
                waited = time.time() - signalled
                try:
                    answer = s.recv(65536)
                except ConnectionResetError:
                    answer = b""
            self.assertEqual(code, 0)
            self.assertEqual(answer, b"", "the abandoned request was answered")
            # The timeout, the server's grace for aborted connections, and room for a loaded machine.
            self.assertLess(waited, timeout + 2 + 5)
            service.pumps[0].join(5)
            self.assertIn("Application is shutting down...", service.log())
            self.assertIn("1 request still in flight after the shutdown timeout of 0.5 s is abandoned.", service.log())
        finally:
            service.stop()

    def test_terminate_while_idle_exits_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            service = Service()
            service.wait_ready(self)
            service.process.send_signal(sig)
            self.assertEqual(service.process.wait(20), 0)
            service.stop()
            self.assertIn("Application is shutting down...", service.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
