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
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvky_harness import (BODY_LIMIT, CORPUS, GOOD_ANSWER, GOOD_TEXT, OTHER_USER, Connection, Service,  # noqa: E402
                           chunked, convert_request, cpu_seconds, exchange, free_port, post_json, request,
                           request_bytes, run_to_exit)


class ServiceTestCase(unittest.TestCase):
    def start(self, **kwargs):
        """A service that is stopped and removed when the test ends."""
        service = Service(**kwargs)
        self.addCleanup(service.cleanup)
        return service.wait_ready()

    @classmethod
    def start_for_class(cls, **kwargs):
        """A service that the tests of the class share, stopped and removed after the last of them."""
        service = Service(**kwargs)
        cls.addClassCleanup(service.cleanup)
        return service.wait_ready()

    def assertLogged(self, service, *parts):
        """Every one of `parts` is in the service's log, or gets there within a few seconds."""
        service.wait_for_log(*parts)
        for part in parts:
            self.assertIn(part, service.log())


DEBUG_BINDING = {"Logging__LogLevel__Zuvky.Endpoint.Binding": "Debug"}
JSON_HEAD = b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


class ProductionTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = cls.start_for_class(env=DEBUG_BINDING)
        cls.port = cls.service.port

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

    def test_pipelined_requests_are_answered_in_order(self):
        # Sent in one write, refusals among them: each answer belongs to its own request.
        with Connection(self.port, 20) as conn:
            answers = conn.pipeline([convert_request("東京"), request_bytes("GET", "/nowhere"),
                                     request_bytes("POST", "/convert", b'{"Text":', "application/json"),
                                     request_bytes("GET", "/"), convert_request("夜風")])
        self.assertEqual([answer.status for answer in answers], [200, 404, 400, 200, 200])
        self.assertEqual(json.loads(answers[0].body)["Text"], "東京(とうきょう)")
        self.assertIn(b"<title>Zuvky Service</title>", answers[3].body)
        self.assertEqual(json.loads(answers[4].body)["Text"], "夜風(よかぜ)")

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
        self.assertLogged(self.service, 'Expected a supported JSON media type but got "(none)".')

        for body, content_type in ((None, None), (None, "application/json"), (b"null", "application/json")):
            status, _, answer = request(self.port, "POST", "/convert", body, content_type)
            self.assertEqual((status, answer), (400, b""), (body, content_type))
        self.assertLogged(self.service, 'Implicit body inferred for parameter "i" but no body was provided.')

        for body in (b'{"Text":', b'{"Text":1}', b'{"Prefix":"true","Text":"x"}', b'[]', b'{"Text":"x"} x'):
            status, _, answer = request(self.port, "POST", "/convert", body, "application/json")
            self.assertEqual((status, answer), (400, b""), body)
        self.assertLogged(self.service, 'Failed to read parameter "Input i" from the request body as JSON.')

        for body in (b"{}", b'{"Text":null}'):
            status, _, answer = request(self.port, "POST", "/convert", body, "application/json")
            self.assertEqual((status, answer), (500, b""), body)
        self.assertLogged(self.service, "fail: Zuvky.Server")

    def test_charsets(self):
        body = json.dumps({"Text": "東京"}, ensure_ascii=False)
        for charset, encoded in (("utf-16", body.encode("utf-16-le")), ("utf-16be", body.encode("utf-16-be")),
                                 ("utf-32", body.encode("utf-32-le")), ("iso-8859-1", b'{"Text":"caf\xe9"}')):
            status, _, answer = request(self.port, "POST", "/convert", encoded, f"application/json; charset={charset}")
            self.assertEqual(status, 200, charset)
        status, _, answer = request(self.port, "POST", "/convert", body.encode(), "application/json; charset=shift_jis")
        self.assertEqual((status, answer), (500, b""))

    def test_body_framing(self):
        status, _, body = exchange(self.port, JSON_HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
                                   + chunked(b'{"Tex', 't":"東"}'.encode()))
        self.assertEqual((status, json.loads(body)["Text"]), (200, "東(ひがし)"))

        broken = JSON_HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"
        self.assertEqual(exchange(self.port, broken)[0], 400)
        self.assertLogged(self.service, "Reading the request body failed with an IOException.")

        # A body framing the server cannot trust is refused, and what follows is never taken for a request.
        for coding, status in ((b"identity", 400), (b"gzip, chunked", 501)):
            with Connection(self.port, 20) as conn:
                got, headers, _ = conn.exchange(JSON_HEAD + b"Transfer-Encoding: " + coding + b"\r\n\r\n0\r\n\r\n"
                                                b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual((got, headers.get("connection")), (status, "close"), coding)
                self.assertEqual(conn.read_to_end(), b"", coding)

        short = JSON_HEAD + b"Content-Length: 100\r\n\r\n{\"Text\":\"x\"}"
        self.assertEqual(exchange(self.port, short, shutdown_write=True)[0], 400)

        # A declared length over the limit is refused before any of the body is sent.
        too_big = JSON_HEAD + f"Content-Length: {BODY_LIMIT + 1}\r\n\r\n".encode()
        self.assertEqual(exchange(self.port, too_big, timeout=5)[0], 413)

        exact = b'{"Text":"a"}'
        exact += b" " * (BODY_LIMIT - len(exact))
        status, _, body = exchange(self.port, JSON_HEAD + f"Content-Length: {BODY_LIMIT}\r\n\r\n".encode() + exact)
        self.assertEqual((status, body), (200, b'{"Code":0,"Text":"a"}'))

    def test_slow_body_times_out(self):
        start = time.time()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(JSON_HEAD + b"Content-Length: 5000\r\n\r\n")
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


class GoneClientTest(ServiceTestCase):
    """A client that gives up on a long conversion takes the conversion with it."""

    def test_a_gone_client_stops_its_conversion(self):
        service = self.start()
        self.assertEqual(post_json(service.port, {"Text": "東京"})[0], 200)
        with open(CORPUS, encoding="utf-8") as f:
            novel = f.read()
        pid = service.process.pid
        with Connection(service.port, 30) as conn:
            # Some 25 CPU-seconds of conversion, far more than the test waits.
            conn.send(convert_request(novel * 80))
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

        service.wait_for_log("the client went away")
        self.assertEqual(service.log().count("the client went away"), 1, service.log())
        self.assertEqual(service.log().count("fail:"), 0, service.log())
        # The service goes on answering.
        status, _, answer = post_json(service.port, {"Text": "夜風"})
        self.assertEqual((status, json.loads(answer)["Text"]), (200, "夜風(よかぜ)"))


class DevelopmentTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = cls.start_for_class(env={"ZUVKY_ENVIRONMENT": "Development"})
        cls.port = cls.service.port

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
        status, _, body = exchange(self.port, JSON_HEAD + f"Content-Length: {BODY_LIMIT + 1}\r\n\r\n".encode())
        self.assertEqual((status, body), (413, b""))
        status, _, body = exchange(self.port, JSON_HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n")
        self.assertEqual((status, body), (400, b""))


class DictionaryStartTest(ServiceTestCase):
    """The first conversion's start: damaged files, a lack of descriptors, the folder and TMPDIR."""

    @classmethod
    def setUpClass(cls):
        # The service's own extraction, copied for each case that plants a damaged file.
        cls.template = tempfile.mkdtemp(prefix="zuvky-e2e-dic-")
        with Service() as service:
            service.wait_ready()
            status, _, body = post_json(service.port, {"Text": GOOD_TEXT})
            assert (status, json.loads(body)) == (200, GOOD_ANSWER), body
            shutil.copytree(os.path.join(service.tmpdir, "IpaDic"), os.path.join(cls.template, "IpaDic"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template, ignore_errors=True)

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
                self.assertLogged(service, "warn: Zuvky.Dictionary", "extracting it again")
                self.assertEqual(service.log().count("extracting it again"), 1, service.log())
                self.assertNotIn("fail:", service.log())

    def test_first_conversion_without_descriptors_is_tried_again(self):
        service = self.start()
        conversion = convert_request(GOOD_TEXT)
        with Connection(service.port, 20) as conn:
            # Accepted and served before the descriptors run out.
            self.assertEqual(conn.exchange(request_bytes("GET", "/")).status, 200)
            soft, hard = resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE, (3, hard))
            try:
                status, _, answer = conn.exchange(conversion)
                self.assertEqual((status, answer), (500, b""))
            finally:
                resource.prlimit(service.process.pid, resource.RLIMIT_NOFILE, (soft, hard))
            self.assertLogged(service, "fail: Zuvky.Core", "Too many open files")

            time.sleep(1.2)
            status, _, answer = conn.exchange(conversion)
            self.assertEqual((status, json.loads(answer) if status == 200 else answer), (200, GOOD_ANSWER))
        self.assertLogged(service, "info: Zuvky.Core", "initialised after 1 failed attempt.")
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
        self.assertLogged(service, "warn: Zuvky.Dictionary", os.path.join(service.tmpdir, "IpaDic/"), own + "/",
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
        self.assertLogged(service, "fail: Zuvky.Core", missing + "/' (TMPDIR) does not exist")
        self.assertFalse(os.path.exists(os.path.join(root, "missing")))
        self.assertEqual(request(service.port, "GET", "/")[0], 200)


class HostTest(ServiceTestCase):
    def test_settings_file_address(self):
        # The address of the settings file, not the one on the command line.
        port = free_port()
        service = self.start(env={"urls": None}, settings={"appsettings.json": {"urls": f"http://127.0.0.1:{port}"}},
                             args=("--urls", "http://127.0.0.1:1"))
        self.assertEqual(service.port, port)
        self.assertEqual(request(port, "GET", "/")[0], 200)
        code, _ = service.stop(signal.SIGINT, 20)
        self.assertEqual(code, 0)
        self.assertIn("Application is shutting down...", service.log())

    def test_second_instance_on_the_same_address_fails(self):
        first = self.start()
        second = run_to_exit(first.root, env={"urls": f"http://127.0.0.1:{first.port}"})
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("Unhandled Exception: ", second.stderr)
        self.assertEqual(request(first.port, "GET", "/")[0], 200)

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
                        # Without urls of its own a case fails before it would listen on the default address.
                        run = run_to_exit(root, env=env,
                                          settings=None if settings is None else {"appsettings.json": settings})
                        self.assertEqual((run.returncode, run.stderr),
                                         (1, "Unhandled Exception: " + message.replace("{root}", root) + "\n"))
                        self.assertNotIn("Now listening on", run.stdout)
                    finally:
                        shutil.rmtree(root, ignore_errors=True)

    def test_a_closed_console_does_not_stop_the_service(self):
        service = self.start(keep_console=False)
        # Each of these writes a log line to the closed console.
        self.assertEqual(request(service.port, "POST", "/convert", b"{}", "application/json")[0], 500)
        self.assertEqual(request(service.port, "GET", "/")[0], 200)
        self.assertEqual(service.stop(signal.SIGINT, 20)[0], 0)

    def test_terminate_during_a_long_conversion_abandons_it_and_exits(self):
        timeout = 0.5
        service = self.start(env={"shutdownTimeoutSeconds": str(timeout)})
        with Connection(service.port, 60) as conn:
            # One line of millions of characters: its pieces are read one after another on one core,
            # for seconds, far past the timeout (the lines of a text would share all the cores). A run
            # of katakana, which MeCab reads slowest, keeps it so on a fast machine: words of the novel
            # convert too fast for a body within the limit to take seconds.
            conn.send(convert_request("ア" * 4_000_000))
            time.sleep(1)  # the body is read; the dictionary opens and the conversion is under way
            code, waited = service.stop(signal.SIGTERM, 60)
            answer = conn.read_to_end()
        self.assertEqual(code, 0)
        self.assertEqual(answer, b"", "the abandoned request was answered")
        # The timeout, the server's grace for aborted connections, and room for a loaded machine.
        self.assertLess(waited, timeout + 2 + 5)
        self.assertIn("Application is shutting down...", service.log())
        self.assertIn("1 request still in flight after the shutdown timeout of 0.5 s is abandoned.", service.log())

    def test_terminate_while_idle_exits_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                service = self.start()
                self.assertEqual(service.stop(sig, 20)[0], 0)
                self.assertIn("Application is shutting down...", service.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
