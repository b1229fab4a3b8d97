#!/usr/bin/env python3
"""The web service under load, set beside references measured in the same run:
  a. one-line POST /convert requests per second ÷ nginx serving a static file
     of the same size as the answer, on the same cores, with the same client,
     and the server CPU time per request of the one ÷ that of the other;
  b. requests per second on all the server's cores ÷ on one core, beside
     libmecab's own scaling on the same text and the same cores: once for a
     paragraph of the novel (the figure with the target: the server's work,
     not the client's, sets the pace), once for the short line of a (where
     the client on its quarter of the cores can be what limits);
  c. one body of 30,000,000 bytes: the time of the request ÷ the time of the
     same text converted in-process on one core (converter_bench --request),
     and the peak resident memory of a fresh service process.

Cores: with 4 or more, the last quarter belongs to wrk and the rest to the
server (the service or nginx); "all cores" means the server's share, "one
core" the service pinned to the first. With fewer than 4 cores the server and
wrk share them all (the one-core run apart), and the client competes with the
server.

Builds nothing: expects build/src/service/zuvky (or ZUVKY_EXE) and, for
libmecab's scaling, build/bench/converter_bench next to it (or
ZUVKY_CONVERTER_BENCH). Installs wrk and nginx with apt-get when missing.
Everything listens on loopback only and is stopped on exit.

Settings: WRK_DURATION (default 10s), WRK_CONNECTIONS (default 32).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
from zuvky_harness import (BODY_LIMIT, CORPUS, EXE, Connection, Service, convert_body, cpu_seconds,  # noqa: E402
                           free_port, pinned_to, request, request_bytes, status_kb)

BUILD_DIR = os.path.dirname(os.path.dirname(os.path.dirname(EXE)))
CONVERTER_BENCH = os.environ.get("ZUVKY_CONVERTER_BENCH", os.path.join(BUILD_DIR, "bench", "converter_bench"))
DURATION = os.environ.get("WRK_DURATION", "10s")
CONNECTIONS = os.environ.get("WRK_CONNECTIONS", "32")
LINE = "遙か彼方の夜風に吹かれて"  # a typical lyric line
PARAGRAPH_INDEX = 6  # a paragraph of the novel, 295 characters on one line
RSS_TARGET_FACTOR = 8  # peak resident memory at most this × the body
NGINX_RATIO_TARGET = 0.5  # short requests per second, service ÷ nginx, at least
CPU_OVER_NGINX_TARGET = 1.3  # server CPU per short request, service ÷ nginx, at most
SCALING_SHARE_TARGET = 0.9  # the paragraph's scaling, service ÷ libmecab, at least
BIG_OVER_ONE_CORE_TARGET = 0.35  # the big body over HTTP ÷ its text in-process on one core, at most
READY_SECONDS = 20  # for a server to answer its first request
# Quiet but for the two lines the harness waits for: the address and the start.
SERVICE_ENV = {"Logging__LogLevel__Default": "Warning", "Logging__LogLevel__Zuvky.Server": "Information",
               "Logging__LogLevel__Zuvky.Hosting.Lifetime": "Information"}


class Failed(Exception):
    """Something the figures cannot do without: the run stops with this message."""


def seconds_of(duration):
    """wrk's duration ("10s", "2m", "1h", or plain seconds) in seconds."""
    units = {"s": 1, "m": 60, "h": 3600}
    return float(duration[:-1]) * units[duration[-1]] if duration[-1] in units else float(duration)


def install_missing():
    missing = [name for name, found in (("wrk", shutil.which("wrk")),
                                        ("nginx", shutil.which("nginx") or os.access("/usr/sbin/nginx", os.X_OK)))
               if not found]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing " + " ".join(missing), flush=True)
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def split_cores():
    """(server cores, wrk cores): the CPUs this process may use (it may run under taskset itself), in order."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return cpus, cpus
    wrk_count = len(cpus) // 4
    return cpus[:-wrk_count], cpus[-wrk_count:]


def listed(cpus):
    return ",".join(map(str, cpus))


def line_of(output, name):
    """The value after `name` at the start of a line of a bench's output."""
    for line in output.splitlines():
        if line.startswith(name + " "):
            return line.split()[1]
    raise Failed(f"no {name} in:\n{output}")


def big_body():
    """A body of exactly BODY_LIMIT bytes: the novel's lines over and over, what fits of the next line
    character by character, then spaces to the byte."""
    with open(CORPUS, encoding="utf-8") as f:
        source = f.read().split("\n")

    def escape(text):
        return json.dumps(text, ensure_ascii=False)[1:-1].encode()

    lines = [escape(line) for line in source]
    head, tail, newline = b'{"Text":"', b'"}', b"\\n"
    budget = BODY_LIMIT - len(head) - len(tail)
    text, i = bytearray(), 0
    while len(text) + len(lines[i % len(lines)]) + len(newline) <= budget:
        text += lines[i % len(lines)] + newline
        i += 1
    for ch in source[i % len(lines)]:
        if len(text) + len(escape(ch)) > budget:
            break
        text += escape(ch)
    text += b" " * (budget - len(text))
    body = head + bytes(text) + tail
    assert len(body) == BODY_LIMIT
    json.loads(body)
    return body


def wrk_script(body):
    """A wrk script that posts `body` to /convert; a Lua long string keeps the UTF-8 bytes as they are."""
    return ('wrk.method = "POST"\n'
            'wrk.headers["Content-Type"] = "application/json"\n'
            "wrk.body = [==[" + body.decode("utf-8") + "]==]\n")


class Bench:
    """What the run started (services, nginx) and its work folder, all ended by close()."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="web-bench.")
        self.service_tmp = os.path.join(self.work, "service-tmp")
        os.mkdir(self.service_tmp, 0o700)
        self.server_cores, self.wrk_cores = split_cores()
        self.one_core = sorted(os.sched_getaffinity(0))[0]
        self.service = None
        self.nginx = None
        self.nginx_url = None

    def close(self):
        if self.service:
            self.service.cleanup()
        self.stop_nginx()
        shutil.rmtree(self.work, ignore_errors=True)

    def tails(self):
        """The last lines of what was started, for a failure's message."""
        parts = []
        if self.service:
            parts.append("service:\n" + "\n".join((self.service.lines + self.service.errors)[-5:]))
        error_log = os.path.join(self.work, "nginx", "error.log")
        if os.path.exists(error_log):
            with open(error_log, errors="replace") as f:
                parts.append("nginx:\n" + "".join(f.readlines()[-5:]))
        return "\n".join(parts)

    # --- the service --------------------------------------------------------------------------

    def start_service(self, cpus):
        """A fresh process pinned to `cpus`, logging only warnings, its dictionary under service-tmp,
        with one conversion made so that the dictionary is open: the answer's body."""
        self.service = Service(EXE, env=SERVICE_ENV, tmpdir=self.service_tmp, cpus=cpus)
        try:
            self.service.wait_ready(READY_SECONDS)
        except RuntimeError as e:
            raise Failed(str(e))
        status, _, answer = request(self.service.port, "POST", "/convert", convert_body(LINE), "application/json")
        if status != 200:
            raise Failed(f"warm-up conversion answered {status}")
        return answer

    def stop_service(self):
        self.service.stop()
        self.service.cleanup()
        self.service = None

    # --- nginx --------------------------------------------------------------------------------

    def start_nginx(self, answer):
        """nginx on the server's cores, serving `answer` (the service's own, so both send the same bytes)."""
        prefix = os.path.join(self.work, "nginx")
        port = free_port()
        self.nginx_url = f"http://127.0.0.1:{port}/answer.json"
        os.makedirs(os.path.join(prefix, "www"))
        os.makedirs(os.path.join(prefix, "temp"))
        with open(os.path.join(prefix, "www", "answer.json"), "wb") as f:
            f.write(answer)
        # nginx's workers drop root for an unprivileged user, who must reach the file.
        for folder, mode in ((self.work, 0o711), (prefix, 0o755), (os.path.join(prefix, "www"), 0o755)):
            os.chmod(folder, mode)
        os.chmod(os.path.join(prefix, "www", "answer.json"), 0o644)
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes {len(self.server_cores)};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path {prefix}/temp/body;
  proxy_temp_path {prefix}/temp/proxy;
  fastcgi_temp_path {prefix}/temp/fastcgi;
  uwsgi_temp_path {prefix}/temp/uwsgi;
  scgi_temp_path {prefix}/temp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        with open(os.path.join(prefix, "stdout.log"), "w") as log:
            self.nginx = subprocess.Popen([nginx, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"),
                                           "-e", os.path.join(prefix, "error.log")], stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT,
                                          preexec_fn=pinned_to(self.server_cores))
        until = time.monotonic() + READY_SECONDS
        while True:
            if self.nginx.poll() is not None:
                raise Failed(f"nginx ended at start-up; see {prefix}")
            try:
                if request(port, "GET", "/answer.json").status == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > until:
                raise Failed(f"nginx did not answer {self.nginx_url} within {READY_SECONDS} s")
            time.sleep(0.1)

    def stop_nginx(self):
        """TERM, then KILL after 5 s."""
        if self.nginx is None:
            return
        if self.nginx.poll() is None:
            self.nginx.terminate()
            try:
                self.nginx.wait(5)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        self.nginx = None

    # --- wrk ----------------------------------------------------------------------------------

    def run_wrk(self, name, url, pid, script=None):
        """(requests per second, the server's CPU seconds per second, its CPU microseconds a request),
        printed on one line. A short run goes first, so that pools, caches and connections are warm."""
        command = ["wrk", "-t", str(len(self.wrk_cores)), "-c", CONNECTIONS]
        if script:
            command += ["-s", script]

        def run(duration):
            done = subprocess.run(command + ["-d", duration, url], capture_output=True, text=True,
                                  preexec_fn=pinned_to(self.wrk_cores))
            if done.returncode != 0:
                raise Failed(f"{name}: wrk failed:\n{done.stdout}{done.stderr}")
            return done.stdout

        run("2s")
        before = cpu_seconds(pid, children=True)
        report = run(DURATION)
        after = cpu_seconds(pid, children=True)
        if "Non-2xx or 3xx responses" in report:
            raise Failed(f"{name}: some answers were not 2xx\n{report}")
        rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", report, re.M).group(1))
        seconds = seconds_of(DURATION)
        cores_used = (after - before) / seconds
        cpu_us = (after - before) * 1e6 / (rps * seconds)
        errors = re.search(r"Socket errors.*", report)
        print(f"  {name:<24} {rps:9.0f} req/s   server CPU {cores_used:5.2f} cores, {cpu_us:6.1f} us a request"
              + (f"; {errors.group(0)}" if errors else ""), flush=True)
        return rps, cores_used, cpu_us

    def note_idle_cores(self, name, cores_used, remark=""):
        """A server that used much less than its cores was held back by something else than its own work:
        the client, other load on the machine, or waiting."""
        count = len(self.server_cores)
        if cores_used < 0.9 * count:
            print(f"    ({name} used {cores_used:.2f} of its {count} cores{remark})", flush=True)

    # --- the library's scaling, the in-process time -------------------------------------------

    def converter_bench(self, *args):
        """converter_bench's output on the server's cores, or None when it is not built."""
        if not os.access(CONVERTER_BENCH, os.X_OK):
            return None
        done = subprocess.run([CONVERTER_BENCH, *args], capture_output=True, text=True,
                              preexec_fn=pinned_to(self.server_cores))
        if done.returncode != 0:
            raise Failed(f"converter_bench {args[0]} failed:\n{done.stdout}{done.stderr}")
        return done.stdout

    def library_scaling(self, text, service_scaling):
        """(libmecab's scaling, Convert()'s scaling, the service's scaling ÷ libmecab's) on `text`, threads on
        every server core ÷ one; n/a when converter_bench is not built."""
        output = self.converter_bench("--line", text, str(len(self.server_cores)))
        if output is None:
            print(f"  (no {CONVERTER_BENCH}: libmecab's scaling is not measured; build the target converter_bench)",
                  file=sys.stderr)
            return "n/a", "n/a", "n/a"
        mecab = line_of(output, "libmecab_line_scaling")
        return mecab, line_of(output, "convert_line_scaling"), f"{service_scaling / float(mecab):.3f}"


def verdict(holds, value="0"):
    return "n/a" if "n/a" in str(value) else "met" if holds() else "MISSED"


def row(figure, measured, target):
    print(f"{figure:<50} | {measured:<36} | {target}")


def run(bench):
    server, one = bench.server_cores, bench.one_core
    count = len(server)
    print(f"cores: {len(os.sched_getaffinity(0))}; server on {listed(server)}, wrk on {listed(bench.wrk_cores)} "
          f"({len(bench.wrk_cores)} threads, {CONNECTIONS} connections, {DURATION} a run)")
    print("request: POST /convert " + convert_body(LINE).decode())
    with open(CORPUS, encoding="utf-8") as f:
        paragraph = f.read().split("\n")[PARAGRAPH_INDEX]
    line_script = os.path.join(bench.work, "post.lua")
    paragraph_script = os.path.join(bench.work, "post-paragraph.lua")
    for path, text in ((line_script, LINE), (paragraph_script, paragraph)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(wrk_script(convert_body(text)))

    # --- a and b: requests per second ---------------------------------------------------------
    answer = bench.start_service(server)
    print(f"answer ({len(answer)} bytes): {answer.decode()}", flush=True)
    bench.start_nginx(answer)
    service_url = f"http://127.0.0.1:{bench.service.port}/convert"
    pid = bench.service.process.pid
    rps_service_all, cores_used, cpu_us_service = bench.run_wrk(f"service on {listed(server)}", service_url, pid,
                                                                line_script)
    bench.note_idle_cores("service", cores_used, ": the line's scaling below is a floor")
    rps_paragraph_all, cores_used, _ = bench.run_wrk("  paragraph", service_url, pid, paragraph_script)
    bench.note_idle_cores("service", cores_used)
    rps_nginx, cores_used, cpu_us_nginx = bench.run_wrk(f"nginx on {listed(server)}", bench.nginx_url,
                                                        bench.nginx.pid)
    bench.note_idle_cores("nginx", cores_used, ": its figure is a floor, so ratio a is a ceiling")
    bench.stop_nginx()
    bench.stop_service()

    bench.start_service([one])
    service_url = f"http://127.0.0.1:{bench.service.port}/convert"
    pid = bench.service.process.pid
    rps_service_one = bench.run_wrk(f"service on core {one}", service_url, pid, line_script)[0]
    rps_paragraph_one = bench.run_wrk("  paragraph", service_url, pid, paragraph_script)[0]
    bench.stop_service()

    service_scaling = rps_service_all / rps_service_one
    paragraph_scaling = rps_paragraph_all / rps_paragraph_one
    line_mecab_scaling, _, line_scaling_share = bench.library_scaling(LINE, service_scaling)
    mecab_scaling, convert_scaling, scaling_share = bench.library_scaling(paragraph, paragraph_scaling)

    # --- c: one body of 30,000,000 bytes ------------------------------------------------------
    body = big_body()
    body_path = os.path.join(bench.work, "big-body.json")
    with open(body_path, "wb") as f:
        f.write(body)
    bench.start_service(server)
    hwm_before_kb = bench.service.hwm_kb()
    started = time.monotonic()
    try:
        with Connection(bench.service.port, timeout=600) as conn:
            big_status, _, big_answer = conn.exchange(request_bytes("POST", "/convert", body, "application/json"))
    except OSError as e:
        big_status, big_answer = type(e).__name__, b""
    big_seconds = time.monotonic() - started
    if bench.service.process.poll() is not None:
        raise Failed(f"the service ended during the {BODY_LIMIT:,}-byte request")
    hwm_kb = bench.service.hwm_kb()
    # Of the resident memory now, the mapped files are mostly the dictionary's pages.
    pid = bench.service.process.pid
    print(f"after the {BODY_LIMIT:,}-byte request: "
          + "".join(f"{field}: {status_kb(pid, field) // 1000} MB  " for field in ("VmRSS", "RssAnon", "RssFile")))
    bench.stop_service()
    if big_status != 200:
        raise Failed(f"the {BODY_LIMIT:,}-byte body answered {big_status}")
    code = re.match(rb'\{"Code":(-?\d+),', big_answer)
    big_code = code.group(1).decode() if code else ""

    # The same text converted in-process on the first of the server's cores: what the request would take
    # if its lines were converted one after another.
    output = bench.converter_bench("--request", body_path)
    if output is None:
        print(f"  (no {CONVERTER_BENCH}: the in-process one-core time is not measured; build the target "
              "converter_bench)", file=sys.stderr)
        one_core_seconds = big_over_one_core = "n/a"
    else:
        one_core_seconds = line_of(output, "request_one_core_seconds")
        big_over_one_core = f"{big_seconds / float(one_core_seconds):.3f}"

    # --- the table ----------------------------------------------------------------------------
    hwm_bytes = hwm_kb * 1024
    rss_limit = RSS_TARGET_FACTOR * BODY_LIMIT
    ratio_nginx = rps_service_all / rps_nginx
    cpu_over_nginx = cpu_us_service / cpu_us_nginx
    print()
    row("figure", "measured", "target")
    row("------", "--------", "------")
    row("a. POST /convert / nginx static file, req/s", f"{ratio_nginx:.3f} ({rps_service_all:.0f} / {rps_nginx:.0f})",
        f">= {NGINX_RATIO_TARGET}: {verdict(lambda: ratio_nginx >= NGINX_RATIO_TARGET)}")
    row("   server CPU a request, service / nginx",
        f"{cpu_over_nginx:.3f} ({cpu_us_service:.1f} / {cpu_us_nginx:.1f} us)",
        f"<= {CPU_OVER_NGINX_TARGET}: {verdict(lambda: cpu_over_nginx <= CPU_OVER_NGINX_TARGET)}")
    row(f"b. paragraph: service on {count} cores / on core {one}, req/s",
        f"{paragraph_scaling:.3f} ({rps_paragraph_all:.0f} / {rps_paragraph_one:.0f})", "")
    row(f"   libmecab, same text, {count} threads / 1", f"{mecab_scaling} (converter_bench --line)", "")
    row(f"   Convert().Get(), same text, {count} threads / 1", f"{convert_scaling} (converter_bench --line)", "")
    row("   service scaling / libmecab scaling", scaling_share,
        f">= {SCALING_SHARE_TARGET}: {verdict(lambda: float(scaling_share) >= SCALING_SHARE_TARGET, scaling_share)}")
    row(f"   line: service on {count} cores / on core {one}, req/s",
        f"{service_scaling:.3f} ({rps_service_all:.0f} / {rps_service_one:.0f})", "")
    row(f"   libmecab, same line, {count} threads / 1", f"{line_mecab_scaling} (converter_bench --line)", "")
    row("   line: service scaling / libmecab scaling", line_scaling_share, "(the client may hold it back)")
    row(f"c. {BODY_LIMIT:,}-byte body: time of the request",
        f"{big_seconds:.2f} s (Code {big_code}, {len(big_answer)} bytes back)", "")
    row(f"   same text in-process on core {server[0]}", f"{one_core_seconds} s (converter_bench --request)", "")
    row("   request over HTTP / in-process on one core", big_over_one_core,
        f"<= {BIG_OVER_ONE_CORE_TARGET}: "
        + verdict(lambda: float(big_over_one_core) <= BIG_OVER_ONE_CORE_TARGET, big_over_one_core))
    row("   peak RSS (VmHWM) of a fresh service",
        f"{hwm_bytes // 1000000} MB = {hwm_bytes / BODY_LIMIT:.2f} x body ({hwm_before_kb * 1024 // 1000000} MB before)",
        f"<= {RSS_TARGET_FACTOR} x body ({rss_limit // 1000000} MB): {verdict(lambda: hwm_bytes <= rss_limit)}")


def main():
    if not os.access(EXE, os.X_OK):
        sys.exit(f"web_bench: no service executable at {EXE} (build it, or set ZUVKY_EXE)")
    if not os.access(CORPUS, os.R_OK):
        sys.exit(f"web_bench: no corpus at {CORPUS}")
    install_missing()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    bench = Bench()
    try:
        run(bench)
    except Failed as e:
        print(f"web_bench: {e}\n{bench.tails()}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
