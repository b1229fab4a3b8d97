#!/usr/bin/env python3
"""Load and fault tests of the service executable, over loopback only.

Each scenario starts its own service process, drives it with raw HTTP/1.1 over
sockets and prints what it measured next to its target:

  slow    500 clients trickle their bodies below 240 B/s while a steady stream
          of normal conversions runs; latency with and without them.
  idle    2,000 idle keep-alive connections held open; new requests still served.
  flood   more connections than the process has descriptors; it accepts again
          once the flood ends.
  framing clients flood chunk framing without end (extensions, zeros of a chunk
          size, a trailer, an open quote) at POST /convert, GET / and a path that
          does not exist; memory stays within 64 MB of idle and each connection
          ends well within the body deadline.
  stop    SIGTERM while clients drive POST /convert; every request sent before
          the signal is answered in full and the process exits 0. SIGTERM during
          one conversion that outlasts the shutdown timeout: it is abandoned and
          logged, and the process exits 0 just after the timeout.
  soak    a mix of good conversions, every kind of bad request and clients that
          leave mid-body or mid-answer; no crash, no unexpected 5xx, steady memory.
  race    first conversions at the same moment on an empty TMPDIR; two processes
          sharing one TMPDIR; SIGKILL during the dictionary's extraction.
  squat   a dictionary folder planted by another user, and one swapped for
          another user's during the extraction in a TMPDIR without the sticky bit.

Usage: tests/load/load_test.py [--exe build/src/service/zuvky] [--soak-requests N] [scenario ...]
Counts and durations are bounded; the default run takes a few minutes. Exits 1
when a figure misses its target or a fault is seen.
"""
import argparse
import json
import select
import multiprocessing
import os
import random
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvky_harness import (BODY_LIMIT, EXE, GOOD_ANSWER, GOOD_TEXT, OTHER_USER, Closed, Connection,  # noqa: E402
                           Service, convert_request, request_bytes)

DICTIONARY_SOURCE = "/var/lib/mecab/dic/ipadic-utf8"
DICTIONARY_FILES = ("char.bin", "matrix.bin", "sys.dic", "unk.dic")
STALE_TEMP_AGE = 600  # seconds: a start removes extraction leftovers older than this
MIN_BODY_RATE = 240  # bytes per second, after the grace period
GRACE = 5.0  # seconds

# Set from --env: extra environment of every service process (allocator settings, log levels).
EXTRA_ENV = {}

LYRIC_LINE = "遙か彼方の夜風に吹かれて 取り出した言葉を書き換える"


def start_service(exe, env=None, **kwargs):
    """A service process (see zuvky_harness.Service) with the run's --env in its environment."""
    return Service(exe, env={**EXTRA_ENV, **(env or {})}, **kwargs)


def post(path, body, content_type="application/json"):
    return request_bytes("POST", path, body, content_type)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# ---------------------------------------------------------------------------------------------
# Reporting


class Report:
    def __init__(self):
        self.rows = []
        self.faults = []

    def figure(self, scenario, name, value, target, ok):
        self.rows.append((scenario, name, value, target, "ok" if ok else "MISSED"))
        print(f"  {name}: {value}  (target: {target}) {'ok' if ok else 'MISSED'}", flush=True)

    def fault(self, scenario, text):
        self.faults.append((scenario, text))
        print(f"  FAULT: {text}", flush=True)

    def summary(self):
        print("\n== summary")
        for scenario, name, value, target, verdict in self.rows:
            print(f"{scenario:6} {name:58} {str(value):34} {target:34} {verdict}")
        for scenario, text in self.faults:
            print(f"{scenario:6} FAULT {text}")
        return not self.faults and all(row[4] == "ok" for row in self.rows)


def warm(service):
    """Makes the first conversion, so that the dictionary is open before anything is measured."""
    conn = Connection(service.port)
    status, _, body = conn.exchange(convert_request(GOOD_TEXT))
    conn.close()
    if status != 200 or json.loads(body) != GOOD_ANSWER:
        raise RuntimeError(f"warm-up conversion failed: {status} {body[:200]!r}")


def shared_tmpdir():
    """A TMPDIR whose dictionary folder is extracted once and reused by the scenarios that do not test it."""
    path = os.path.join(tempfile.gettempdir(), f"zuvky-load-shared-{os.getuid()}")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


# ---------------------------------------------------------------------------------------------
# Normal requests, measured in a process of their own so that the clients under test do not
# share its interpreter


def measure_latency(port, seconds, results, cpus=None):
    if cpus:
        os.sched_setaffinity(0, cpus)
    conn = Connection(port)
    request = convert_request(LYRIC_LINE)
    latencies, failures = [], 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        started = time.perf_counter()
        try:
            status, _, _ = conn.exchange(request)
        except (Closed, OSError):
            failures += 1
            conn = Connection(port)
            continue
        latencies.append(time.perf_counter() - started)
        if status != 200:
            failures += 1
    conn.close()
    results.put((latencies, failures))


def run_measurement(port, seconds, cpus=None):
    results = multiprocessing.Queue()
    worker = multiprocessing.Process(target=measure_latency, args=(port, seconds, results, cpus))
    worker.start()
    latencies, failures = results.get(timeout=seconds + 60)
    worker.join()
    return latencies, failures


# ---------------------------------------------------------------------------------------------
# slow: 500 clients below the minimum body rate


def trickle_clients(port, count, seconds, rate, results, cpus=None):
    """Keeps `count` connections trickling bodies at `rate` B/s for `seconds`, replacing each that ends."""
    import asyncio

    if cpus:
        os.sched_setaffinity(0, cpus)

    outcomes = []  # (how it ended, seconds from the first body byte)
    piece = max(1, rate // 10)
    head = (f"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
            f"Content-Length: 100000\r\n\r\n").encode()

    async def one(delay, until):
        await asyncio.sleep(delay)
        while time.monotonic() < until:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            except OSError as e:
                outcomes.append(("connect failed: " + str(e), 0.0))
                await asyncio.sleep(0.1)
                continue
            writer.write(head)
            started = time.monotonic()
            ended = None
            answer = asyncio.ensure_future(reader.read(4096))
            while ended is None:
                done, _ = await asyncio.wait({answer}, timeout=0.1)
                if done:
                    try:
                        data = answer.result()
                    except OSError:
                        data = b""
                    status = data[9:12].decode("latin-1") if data.startswith(b"HTTP/1.1 ") else "closed"
                    ended = (status, time.monotonic() - started)
                elif time.monotonic() >= until:
                    answer.cancel()
                    ended = ("cut at the end", time.monotonic() - started)
                else:
                    try:
                        writer.write(b" " * piece)
                        await writer.drain()
                    except OSError:
                        pass
            outcomes.append(ended)
            writer.close()

    async def main():
        until = time.monotonic() + seconds
        # Staggered over the grace period, so that as many end each second as begin.
        await asyncio.gather(*(one(i * GRACE / count, until) for i in range(count)))

    asyncio.run(main())
    results.put(outcomes)


def split_cpus():
    """(service, measuring client, trickling clients) CPU sets, or Nones on a machine of fewer than 4.
    Sharing cores, the trickling clients' process delays the measuring client's own reads by about as
    much as a request takes (p99 ratio 2.1-2.5 on 8 cores, 1.2 with the cores kept apart), which would
    be counted against the service."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return None, None, None
    return set(cpus[:-2]), {cpus[-2]}, {cpus[-1]}


def scenario_slow(exe, report, seconds, rounds=3):
    print("\n== slow: 500 clients trickle their bodies below 240 B/s", flush=True)
    service_cpus, measuring_cpus, trickling_cpus = split_cpus()
    service = start_service(exe, tmpdir=shared_tmpdir(), cpus=service_cpus).wait_ready()
    try:
        warm(service)
        # Rounds without and with the slow clients take turns, so that the machine's other work
        # weighs on both alike.
        base, loaded, outcomes, ratios = [], [], [], []
        base_failures = loaded_failures = 0
        for _ in range(rounds):
            latencies, failures = run_measurement(service.port, seconds, measuring_cpus)
            base += latencies
            base_failures += failures
            results = multiprocessing.Queue()
            slow = multiprocessing.Process(target=trickle_clients,
                                           args=(service.port, 500, seconds + GRACE + 3, 100, results, trickling_cpus))
            slow.start()
            time.sleep(GRACE + 1)  # all 500 open and the first ones past the grace period
            round_loaded, failures = run_measurement(service.port, seconds, measuring_cpus)
            loaded += round_loaded
            loaded_failures += failures
            outcomes += results.get(timeout=seconds + 60)
            slow.join()
            ratios.append(percentile(round_loaded, 99) / percentile(latencies, 99))

        ratio = percentile(loaded, 99) / percentile(base, 99)
        report.figure("slow", "normal requests without slow clients: count", len(base), "> 0", len(base) > 0)
        report.figure("slow", "  p50 / p99 without (ms)",
                      f"{percentile(base, 50) * 1e3:.2f} / {percentile(base, 99) * 1e3:.2f}", "-", True)
        report.figure("slow", "normal requests with 500 slow clients: count", len(loaded), "> 0", len(loaded) > 0)
        report.figure("slow", "  p50 / p99 with (ms)",
                      f"{percentile(loaded, 50) * 1e3:.2f} / {percentile(loaded, 99) * 1e3:.2f}", "-", True)
        report.figure("slow", "p99 with / p99 without", f"{ratio:.2f}", "<= 2", ratio <= 2)
        report.figure("slow", "  the same, round by round", " ".join(f"{r:.2f}" for r in ratios), "-", True)
        report.figure("slow", "failed normal requests", base_failures + loaded_failures, "0",
                      base_failures + loaded_failures == 0)

        finished = [o for o in outcomes if o[0] != "cut at the end"]
        ended_right = [o for o in finished if o[0] in ("408", "closed")]
        early = [o for o in finished if o[1] < GRACE - 0.05]
        late = [o for o in finished if o[1] > GRACE + 3]
        kinds = sorted({o[0] for o in finished})
        report.figure("slow", "slow connections ended (408 or closed / all ended)",
                      f"{len(ended_right)} / {len(finished)}", "all", len(ended_right) == len(finished))
        report.figure("slow", "  how they ended", ", ".join(kinds), "408, closed", True)
        if finished:
            ends = [o[1] for o in finished]
            report.figure("slow", "  ended after (s): min / p50 / max",
                          f"{min(ends):.2f} / {percentile(ends, 50):.2f} / {max(ends):.2f}", f"{GRACE} to {GRACE + 3}",
                          not early and not late)
    finally:
        code, _ = service.stop()
        report.figure("slow", "exit code after SIGTERM", code, "0", code == 0)
        service.cleanup()


# ---------------------------------------------------------------------------------------------
# idle and flood: many connections


def fresh_requests(port, count, timeout=10):
    latencies, failures = [], 0
    for _ in range(count):
        started = time.perf_counter()
        try:
            conn = Connection(port, timeout=timeout)
            status, _, body = conn.exchange(convert_request(GOOD_TEXT))
            conn.close()
            if status != 200 or json.loads(body) != GOOD_ANSWER:
                failures += 1
                continue
        except (Closed, OSError):
            failures += 1
            continue
        latencies.append(time.perf_counter() - started)
    return latencies, failures


def scenario_idle(exe, report):
    print("\n== idle: 2,000 idle keep-alive connections", flush=True)
    service = start_service(exe, tmpdir=shared_tmpdir()).wait_ready()
    held = []
    try:
        warm(service)
        before, _ = fresh_requests(service.port, 200)
        opened_failures = 0
        for _ in range(2000):
            try:
                conn = Connection(service.port)
                status, _, _ = conn.exchange(b"GET / HTTP/1.1\r\nHost: load\r\n\r\n")
                if status != 200:
                    opened_failures += 1
                held.append(conn)
            except (Closed, OSError):
                opened_failures += 1
        report.figure("idle", "keep-alive connections opened and idle", len(held), "2000", len(held) == 2000)
        during, failures = fresh_requests(service.port, 200)
        report.figure("idle", "new requests served while they are held", f"{len(during)} / 200", "200 / 200",
                      failures == 0 and opened_failures == 0)
        report.figure("idle", "  p99 of a new connection's request, without / with (ms)",
                      f"{percentile(before, 99) * 1e3:.2f} / {percentile(during, 99) * 1e3:.2f}", "-", True)
        alive = 0
        for conn in random.Random(1).sample(held, 100):
            try:
                status, _, _ = conn.exchange(b"GET / HTTP/1.1\r\nHost: load\r\n\r\n")
                alive += status == 200
            except (Closed, OSError):
                pass
        report.figure("idle", "held connections still serving (sample of 100)", alive, "100", alive == 100)
    finally:
        for conn in held:
            conn.close()
        code, _ = service.stop()
        report.figure("idle", "exit code after SIGTERM", code, "0", code == 0)
        service.cleanup()


def first_conversion_without_descriptors(exe, report, limit):
    """The first conversion arrives while the flood holds every descriptor: it cannot open the dictionary."""
    service = start_service(exe, tmpdir=os.path.join(tempfile.mkdtemp(prefix="zuvky-flood-"), "tmp"), nofile=limit)
    service.wait_ready()
    flood = []
    try:
        first = Connection(service.port)
        for _ in range(2 * limit):
            try:
                flood.append(Connection(service.port, timeout=2))
            except OSError:
                break
        time.sleep(1)
        try:
            status = first.exchange(convert_request(GOOD_TEXT))[0]
        except (Closed, OSError) as e:
            status = type(e).__name__
        for conn in flood:
            conn.close()
        flood = []
        # A failed start is tried again by the first conversion a second or more after it.
        time.sleep(1.2)
        after, _ = fresh_requests(service.port, 5)
        failed_starts = len(service.log_lines("fail: Zuvky.Core"))
        report.figure("flood", "first conversion while descriptors run out: status / failed starts logged",
                      f"{status} / {failed_starts}", "- / -", True)
        report.figure("flood", "  correct conversions once the flood is gone", f"{len(after)} / 5", "5 / 5",
                      len(after) == 5)
    finally:
        for conn in flood:
            conn.close()
        service.stop()
        shutil.rmtree(os.path.dirname(service.tmpdir), ignore_errors=True)
        service.cleanup()


def scenario_flood(exe, report):
    limit = 256
    print(f"\n== flood: more connections than the service's {limit} descriptors", flush=True)
    for warmed in (True, False):
        label = "warmed" if warmed else "before its first conversion"
        service = start_service(exe, tmpdir=shared_tmpdir(), nofile=limit).wait_ready()
        flood = []
        try:
            if warmed:
                warm(service)
            for _ in range(3 * limit):
                try:
                    flood.append(Connection(service.port, timeout=2))
                except OSError:
                    break
            time.sleep(1)  # the service accepts until it runs out of descriptors
            during, _ = fresh_requests(service.port, 1, timeout=2)
            for conn in flood:
                conn.close()
            flood = []
            started = time.monotonic()
            recovered = None
            while time.monotonic() - started < 15:
                served, _ = fresh_requests(service.port, 1, timeout=3)
                if served:
                    recovered = time.monotonic() - started
                    break
            after, failures = fresh_requests(service.port, 50)
            report.figure("flood", f"{label}: flood connections made / served during it",
                          f"{3 * limit} / {len(during)}", "- / -", True)
            report.figure("flood", f"{label}: serving again after the flood (s)",
                          "never" if recovered is None else f"{recovered:.2f}", "< 5", recovered is not None
                          and recovered < 5)
            report.figure("flood", f"{label}: requests served after it", f"{len(after)} / 50", "50 / 50",
                          failures == 0)
            warnings = [line for line in service.lines if "Accepting a connection failed" in line]
            report.figure("flood", f"{label}: accept failures logged", len(warnings), "-", True)
        finally:
            for conn in flood:
                conn.close()
            code, _ = service.stop()
            report.figure("flood", f"{label}: exit code after SIGTERM", code, "0", code == 0)
            service.cleanup()
    first_conversion_without_descriptors(exe, report, limit)


# ---------------------------------------------------------------------------------------------
# framing: chunk framing without end

FRAMING_MEMORY_LIMIT_MB = 64     # above the idle figure
FRAMING_FLOOD_SECONDS = 20       # how long a client keeps pushing if the service lets it
FRAMING_END_LIMIT = GRACE + 1.0  # the body deadline plus one period of the deadline's check
FRAMING_CLIENTS = 8


def framing_floods():
    """(name, head, first bytes, bytes repeated without end)."""
    json_type = "Content-Type: application/json\r\n"
    chunked = "Transfer-Encoding: chunked\r\n"

    def head(method, path, extra=""):
        return f"{method} {path} HTTP/1.1\r\nHost: load\r\n{extra}{chunked}\r\n".encode()

    convert = head("POST", "/convert", json_type)
    return [
        ("extension, POST /convert", convert, b"1;", b"e" * 65536),
        ("zeros of a chunk size, POST /convert", convert, b"", b"0" * 65536),
        ("trailer, POST /convert", convert, b"1\r\nx\r\n0\r\n", b"X-a: b\r\n" * 8192),
        ("quote left open, POST /convert", convert, b'1;a="\r\nx\r\n', b"1\r\nx\r\n" * 10000),
        ("extension, GET /", head("GET", "/"), b"1;", b"e" * 65536),
        ("trailer, GET /", head("GET", "/"), b"0\r\n", b"X-a: b\r\n" * 8192),
        ("extension, POST /nowhere (404)", head("POST", "/nowhere", json_type), b"1;", b"e" * 65536),
        ("zeros of a chunk size, GET /convert (405)", head("GET", "/convert"), b"", b"0" * 65536),
    ]


def flood_one(port, head, start, repeated, seconds, outcome):
    """Pushes `head`, `start`, then `repeated` as fast as the service takes it, until it closes or the time
    is up; records (how it ended, seconds from the first byte, bytes sent)."""
    sent = 0
    answer = b""
    started = time.monotonic()
    ended = "still open"
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError as e:
        outcome.append(("connect failed: " + str(e), 0.0, 0))
        return
    try:
        sock.setblocking(False)
        pending = head + start
        while time.monotonic() - started < seconds:
            readable, writable, _ = select.select([sock], [sock], [], 0.2)
            if readable:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    ended = answer[9:12].decode("latin-1") if answer.startswith(b"HTTP/1.1 ") else "closed"
                    break
                answer += data[:64] if len(answer) < 64 else b""
            if writable:
                try:
                    count = sock.send(pending)
                except OSError:
                    ended = answer[9:12].decode("latin-1") if answer.startswith(b"HTTP/1.1 ") else "reset"
                    break
                sent += count
                pending = pending[count:] or repeated
    finally:
        sock.close()
    outcome.append((ended, time.monotonic() - started, sent))


def scenario_framing(exe, report):
    print(f"\n== framing: {FRAMING_CLIENTS} clients at a time flood chunk framing without end", flush=True)
    service = start_service(exe, tmpdir=shared_tmpdir()).wait_ready()
    try:
        warm(service)
        service.wait_at_rest()
        idle_kb = service.rss_kb()
        report.figure("framing", "resident memory at rest before the floods (MB)", f"{idle_kb / 1024:.1f}", "-", True)
        for name, head, start, repeated in framing_floods():
            outcome = []
            peak_kb = [idle_kb]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak_kb[0] = max(peak_kb[0], service.rss_kb())
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            clients = [threading.Thread(target=flood_one,
                                        args=(service.port, head, start, repeated, FRAMING_FLOOD_SECONDS, outcome))
                       for _ in range(FRAMING_CLIENTS)]
            for t in clients:
                t.start()
            for t in clients:
                t.join()
            done.set()
            sampler.join()
            growth = (peak_kb[0] - idle_kb) / 1024
            ends = [o[1] for o in outcome]
            kinds = ", ".join(sorted({o[0] for o in outcome}))
            most_sent = max(o[2] for o in outcome) / 1024
            report.figure("framing", f"{name}: peak memory above idle (MB)", f"{growth:.1f}",
                          f"< {FRAMING_MEMORY_LIMIT_MB}", growth < FRAMING_MEMORY_LIMIT_MB)
            report.figure("framing", f"  connections ended after (s): max; how", f"{max(ends):.2f}; {kinds}",
                          f"< {FRAMING_END_LIMIT:.0f}", all(o[0] != "still open" for o in outcome)
                          and max(ends) < FRAMING_END_LIMIT)
            report.figure("framing", "  most sent by one client before its end (KiB)", f"{most_sent:.0f}", "-", True)
        service.wait_at_rest()
        after_kb = service.rss_kb()
        report.figure("framing", "resident memory at rest after the floods, above idle (MB)",
                      f"{(after_kb - idle_kb) / 1024:.1f}", f"< {FRAMING_MEMORY_LIMIT_MB}",
                      (after_kb - idle_kb) / 1024 < FRAMING_MEMORY_LIMIT_MB)
        status, _, _ = Connection(service.port).exchange(convert_request(GOOD_TEXT))
        report.figure("framing", "a conversion after the floods", status, "200", status == 200)
    finally:
        code, _ = service.stop()
        report.figure("framing", "exit code after SIGTERM", code, "0", code == 0)
        service.cleanup()


# ---------------------------------------------------------------------------------------------
# stop: SIGTERM under load

STOP_TEXT = "\n".join([LYRIC_LINE] * 40)
STOP_MARGIN = 0.005  # seconds: a request sent this long before the signal has reached the server


def scenario_stop(exe, report, clients=32):
    print("\n== stop: SIGTERM while clients drive POST /convert", flush=True)
    service = start_service(exe, tmpdir=shared_tmpdir()).wait_ready()
    try:
        warm(service)
        request = convert_request(STOP_TEXT)
        conn = Connection(service.port)
        _, _, expected = conn.exchange(request)
        conn.close()
        records = []  # (sent at, outcome, answered at)
        lock = threading.Lock()
        go = threading.Event()

        def client():
            conn = None
            while True:
                try:
                    if conn is None:
                        conn = Connection(service.port, timeout=60)
                except OSError:
                    with lock:
                        records.append((time.monotonic(), "refused", None))
                    return
                try:
                    conn.send(request)
                    sent = time.monotonic()
                except OSError:
                    conn.close()
                    conn = None
                    continue
                try:
                    status, headers, body = conn.read_answer()
                    outcome = "complete" if status == 200 and body == expected else f"wrong ({status})"
                    keep = headers.get("connection", "").lower() != "close"
                except (Closed, OSError) as e:
                    outcome, keep = "no answer: " + type(e).__name__, False
                with lock:
                    records.append((sent, outcome, time.monotonic()))
                if not keep:
                    conn.close()
                    conn = None
                    if not go.is_set():
                        return

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        time.sleep(3)
        signalled = time.monotonic()
        go.set()
        code, waited = service.stop()
        for t in threads:
            t.join(60)

        before = [r for r in records if r[0] < signalled - STOP_MARGIN]
        racing = [r for r in records if signalled - STOP_MARGIN <= r[0] < signalled]
        after = [r for r in records if r[0] >= signalled]
        in_flight = [r for r in before if r[2] is not None and r[2] > signalled]
        unanswered = [r for r in before if r[1] != "complete"]
        report.figure("stop", "requests sent before the signal", len(before), "-", True)
        report.figure("stop", "  of them in flight at the signal", len(in_flight), "> 0", len(in_flight) > 0)
        report.figure("stop", "  answered complete and correct", len(before) - len(unanswered),
                      f"{len(before)}", not unanswered)
        for r in unanswered[:5]:
            report.fault("stop", f"request sent {signalled - r[0]:.4f} s before the signal: {r[1]}")
        report.figure("stop", "requests sent within 5 ms before it: complete / all",
                      f"{sum(r[1] == 'complete' for r in racing)} / {len(racing)}", "-", True)
        report.figure("stop", "requests sent after it: complete / all",
                      f"{sum(r[1] == 'complete' for r in after)} / {len(after)}", "-", True)
        report.figure("stop", "exit code / seconds to exit", f"{code} / {waited:.2f}", "0 / < 30",
                      code == 0 and waited < 30)
    finally:
        service.cleanup()


# Seconds. One line near the size limit converts in a few seconds on one core, far less than the default
# 30 s, so the timeout is set shorter here; how long the stop waits is the setting's, what it does after
# is not.
SHUTDOWN_TIMEOUT = 0.5
SHUTDOWN_BOUND = SHUTDOWN_TIMEOUT + 2 + 1  # the timeout, the grace for aborted connections, and the exit
STOP_LARGE_BUSY = 0.5  # CPU seconds the service spends on the large request before the signal


def scenario_stop_large(exe, report, copies=350_000):
    """SIGTERM during the conversion of one line near the size limit (27 MB), which takes longer than the
    shutdown timeout: the request is abandoned and the process exits without waiting for it. One line,
    because its pieces are converted one after another on one core; the lines of a text of that size
    share every core and are done within a second."""
    print(f"\n== stop: SIGTERM during one conversion of a line of {copies:,} lyric lines, shutdown timeout "
          f"{SHUTDOWN_TIMEOUT} s", flush=True)
    service = start_service(exe, tmpdir=shared_tmpdir(),
                            env={"shutdownTimeoutSeconds": str(SHUTDOWN_TIMEOUT)}).wait_ready()
    try:
        warm(service)
        conn = Connection(service.port, timeout=600)
        outcome = []

        def read():
            try:
                outcome.append(conn.read_answer()[0])
            except (Closed, OSError) as e:
                outcome.append("no answer (" + type(e).__name__ + ")")

        idle = service.cpu_seconds()
        conn.send(convert_request(LYRIC_LINE * copies))
        reader = threading.Thread(target=read)
        reader.start()  # were it answered, the answer would be tens of megabytes
        until = time.monotonic() + 30
        while service.cpu_seconds() - idle < STOP_LARGE_BUSY and time.monotonic() < until:
            time.sleep(0.02)
        code, waited = service.stop(timeout=600)
        reader.join(60)
        status = outcome[0] if outcome else "still reading"
        conn.close()
        abandoned = [line for line in service.lines if "still in flight after the shutdown timeout" in line]
        report.figure("stop", "large conversion: its answer / exit code / seconds to exit",
                      f"{status} / {code} / {waited:.1f}", f"none / 0 / < {SHUTDOWN_BOUND}",
                      status != 200 and code == 0 and waited < SHUTDOWN_BOUND)
        report.figure("stop", "  abandoned requests logged", abandoned[0] if abandoned else "nothing",
                      "1 request ... abandoned", bool(abandoned) and "1 request " in abandoned[0])
    finally:
        service.cleanup()


# ---------------------------------------------------------------------------------------------
# soak: mixed requests

MULTILINE = "遙か彼方\r\n夜風 の 歌\r\n取り出す\r\n"
BIG_TEXT = "\n".join([LYRIC_LINE] * 20000)  # an answer of a few megabytes


def soak_kinds():
    """(name, weight, request bytes, expected status or None, how the exchange goes)."""
    json_type = "application/json"
    return [
        ("good", 400, convert_request(GOOD_TEXT), 200, "answer"),
        ("good multiline", 60, convert_request(MULTILINE, Lyric=False), 200, "answer"),
        ("good utf-16", 20, post("/convert", json.dumps({"Text": GOOD_TEXT}).encode("utf-16"),
                                 json_type + "; charset=utf-16"), 200, "answer"),
        ("page", 40, b"GET / HTTP/1.1\r\nHost: load\r\n\r\n", 200, "answer"),
        ("wrong method", 30, b"GET /convert HTTP/1.1\r\nHost: load\r\n\r\n", 405, "answer"),
        ("unknown path", 30, b"GET /convert/x HTTP/1.1\r\nHost: load\r\n\r\n", 404, "answer"),
        ("text/json", 30, post("/convert", '{"Text":"a"}', "text/json"), 415, "answer"),
        ("no content type", 30, post("/convert", '{"Text":"a"}', None), 415, "answer"),
        ("no body", 30, b"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n\r\n", 400,
         "answer"),
        ("null", 30, post("/convert", "null"), 400, "answer"),
        ("malformed", 30, post("/convert", '{"Text":"a",}'), 400, "answer"),
        ("flag not boolean", 30, post("/convert", '{"Text":"a","Prefix":"true"}'), 400, "answer"),
        ("chunked with no bytes", 20, b"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "answer"),
        ("too large", 10, b"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
         b"Content-Length: %d\r\n\r\n" % (BODY_LIMIT + 1), 413, "answer"),
        ("broken chunked", 20, b"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
         b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "answer"),
        ("body cut short", 20, post("/convert", '{"Text":"a"}')[:-4], 400, "half-close"),
        ("unknown charset", 20, post("/convert", '{"Text":"a"}', json_type + "; charset=shift_jis"), 500, "answer"),
        ("no Text", 20, post("/convert", "{}"), 500, "answer"),
        ("leaves mid-body", 30, post("/convert", '{"Text":"' + "あ" * 200 + '"}')[:-100], None, "leave"),
        ("leaves before the answer", 30, convert_request(STOP_TEXT), None, "leave"),
        ("leaves mid-answer", 1, convert_request(BIG_TEXT), None, "leave mid-answer"),
    ]


EXPECTED_ERRORS = {"unknown charset", "no Text"}  # the two 500s of the table, one Error entry each


# Requests before the first memory reading. Not later: memory that glibc's arenas keep after large answers
# builds up over the first 100,000 requests and then stays (at rest about 92 MB at 10,000, 117 MB at
# 100,000 and 120 MB at the end of a million), so a reading at 100,000 would pass it. Threads still add
# to glibc's per-thread caches of freed blocks after 10,000 (up to 7 blocks of each of 64 sizes per
# thread), so memory is also read at rest at every quarter of the run, to show where it levels off.
SOAK_EARLY = 10_000
SOAK_REST_READINGS = 4  # at rest after SOAK_EARLY requests and after each of the first three quarters


def soak_worker(port, count, seed, progress, results, pause_points, paused, released):
    """Sends `count` requests. At each of `pause_points` (requests done) it closes its connection, counts
    itself in `paused` and waits until `released` has passed that pause."""
    kinds = soak_kinds()
    names = [k[0] for k in kinds]
    weights = [k[1] for k in kinds]
    by_name = {k[0]: k for k in kinds}
    rng = random.Random(seed)
    counts, problems = {}, []
    conn = None
    for done in range(count):
        if done in pause_points:
            if conn is not None:
                conn.close()
                conn = None
            with paused.get_lock():
                paused.value += 1
            pause = pause_points.index(done)
            while released.value <= pause:
                time.sleep(0.01)
        name = rng.choices(names, weights)[0]
        _, _, request, expected, how = by_name[name]
        try:
            if how == "answer":
                if conn is None:
                    conn = Connection(port)
                status, headers, body = conn.exchange(request)
                if status != expected:
                    problems.append(f"{name}: {status} instead of {expected}")
                elif name == "good" and json.loads(body) != GOOD_ANSWER:
                    problems.append(f"{name}: wrong answer {body[:200]!r}")
                if headers.get("connection", "").lower() == "close":
                    conn.close()
                    conn = None
                counts[name] = counts.get(name, 0) + 1
            elif how == "half-close":
                c = Connection(port)
                c.send(request)
                c.shutdown_write()
                status, _, _ = c.read_answer()
                c.close()
                if status != expected:
                    problems.append(f"{name}: {status} instead of {expected}")
                counts[name] = counts.get(name, 0) + 1
            elif how == "leave":
                c = Connection(port)
                c.send(request)
                c.close(reset=rng.random() < 0.5)
                counts[name] = counts.get(name, 0) + 1
            else:  # leave mid-answer: a small receive window so that the answer is still being written
                c = Connection(port, rcvbuf=4096)
                c.send(request)
                c.sock.recv(1024)
                c.close(reset=True)
                counts[name] = counts.get(name, 0) + 1
        except (Closed, OSError) as e:
            problems.append(f"{name}: {type(e).__name__} {e}")
            if conn is not None:
                conn.close()
            conn = None
        with progress.get_lock():
            progress.value += 1
    if conn is not None:
        conn.close()
    results.put((counts, problems))


def slow_body_probe(port, stop, outcomes):
    """Every few seconds one body below the minimum rate, which must end with 408."""
    while not stop.is_set():
        try:
            conn = Connection(port, timeout=20)
            conn.send(b"POST /convert HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 1000\r\n\r\n")
            status = None
            for _ in range(100):
                conn.send(b" " * 10)
                conn.sock.settimeout(0.1)
                try:
                    chunk = conn.sock.recv(4096)
                    status = int(chunk[9:12]) if chunk.startswith(b"HTTP/1.1 ") else "closed"
                    break
                except socket.timeout:
                    continue
            conn.close()
            outcomes.append(status)
        except (OSError, ValueError) as e:
            outcomes.append(f"{type(e).__name__}")
        stop.wait(1)


def scenario_soak(exe, report, total, workers=4):
    print(f"\n== soak: {total:,} mixed requests", flush=True)
    service = start_service(exe, tmpdir=shared_tmpdir()).wait_ready()
    try:
        warm(service)
        progress = multiprocessing.Value("q", 0)
        results = multiprocessing.Queue()
        share = total // workers
        # Memory is read at rest: after the first requests, at each quarter and at the end. Read under load,
        # a figure would count whatever is in flight (a conversion of the 20,000-line text holds about 10 MB
        # for half a second, and the mix starts a few each second) while the last one counts nothing.
        pause_points = [SOAK_EARLY // workers] + [share * q // 4 for q in range(1, SOAK_REST_READINGS)]
        pause_points = sorted({p for p in pause_points if 0 < p < share})
        paused = multiprocessing.Value("i", 0)  # pauses reached, all workers together
        released = multiprocessing.Value("i", 0)  # pauses over
        procs = [multiprocessing.Process(target=soak_worker, args=(service.port, share, seed, progress, results,
                                                                   pause_points, paused, released))
                 for seed in range(workers)]
        stop_probe = threading.Event()
        slow_outcomes = []
        probe = threading.Thread(target=slow_body_probe, args=(service.port, stop_probe, slow_outcomes))
        started = time.monotonic()
        for p in procs:
            p.start()
        probe.start()
        at_rest = []  # (requests done, resident KB) at every pause
        trace = []  # (requests done, resident MB) at every tenth of the run, under load
        all_at_rest = True
        pause = 0.0  # seconds spent waiting for rest, left out of the rate
        while any(p.is_alive() for p in procs):
            if released.value < len(pause_points) and paused.value == workers * (released.value + 1):
                pause_started = time.monotonic()
                all_at_rest = service.wait_at_rest() and all_at_rest
                at_rest.append((progress.value, service.rss_kb()))
                pause += time.monotonic() - pause_started
                released.value += 1
            elif any(p.exitcode not in (None, 0) for p in procs):
                released.value = len(pause_points)  # a worker that died would hold the others at a pause
            if progress.value >= (len(trace) + 1) * total / 10:
                trace.append((progress.value, service.rss_kb() / 1024))
            time.sleep(0.05)
            if service.process.poll() is not None:
                break
        elapsed = time.monotonic() - started - pause
        released.value = len(pause_points)
        stop_probe.set()
        probe.join(30)
        counts, problems = {}, []
        for _ in procs:
            c, p = results.get(timeout=60)
            for k, v in c.items():
                counts[k] = counts.get(k, 0) + v
            problems += p
        for p in procs:
            p.join()
        alive = service.process.poll() is None
        if alive:
            all_at_rest = service.wait_at_rest() and all_at_rest
            at_rest.append((sum(counts.values()), service.rss_kb()))
        done = sum(counts.values())
        report.figure("soak", "requests made / rate", f"{done:,} / {done / elapsed:,.0f} per s", f"{total:,}",
                      done == share * workers)
        report.figure("soak", "service still running", alive, "True", alive)
        report.figure("soak", "unexpected statuses or broken exchanges", len(problems), "0", not problems)
        for text in sorted(set(problems))[:10]:
            report.fault("soak", text)
        expected_errors = sum(counts.get(k, 0) for k in EXPECTED_ERRORS)
        errors = service.log_lines("fail:") + service.log_lines("crit:")
        report.figure("soak", "Error entries logged / 500s asked for", f"{len(errors)} / {expected_errors}",
                      "equal", len(errors) == expected_errors)
        unexpected = [e for e in errors if "no Text" not in e and "encoding" not in e.lower()]
        for line in unexpected[:5]:
            report.fault("soak", "log: " + line[:300])
        slow_ok = all(o == 408 or o == "closed" for o in slow_outcomes)
        report.figure("soak", "slow bodies during the soak ended 408 or closed",
                      f"{sum(o in (408, 'closed') for o in slow_outcomes)} / {len(slow_outcomes)}", "all", slow_ok)
        if alive and len(at_rest) >= 2 and pause_points[0] == SOAK_EARLY // workers:
            rss_early, rss_end = at_rest[0][1], at_rest[-1][1]
            growth = (rss_end - rss_early) / rss_early * 100
            report.figure("soak", f"resident memory at rest after {SOAK_EARLY:,} / at the end (MB)",
                          f"{rss_early / 1024:.1f} / {rss_end / 1024:.1f} ({growth:+.1f}%)", "within 5%",
                          abs(growth) <= 5 and all_at_rest)
            if not all_at_rest:
                report.fault("soak", "the service was still busy 30 s after its clients had stopped")
            report.figure("soak", "  resident MB at rest along the run",
                          " ".join(f"{kb / 1024:.1f}@{done // 1000}k" for done, kb in at_rest), "-", True)
        report.figure("soak", "  resident MB under load along the run",
                      " ".join(f"{mb:.0f}@{done // 1000}k" for done, mb in trace), "-", True)
    finally:
        code, _ = service.stop()
        report.figure("soak", "exit code after SIGTERM", code, "0", code == 0)
        service.cleanup()


# ---------------------------------------------------------------------------------------------
# race: the first conversion and the dictionary folder


def source_sizes():
    return {name: os.path.getsize(os.path.join(DICTIONARY_SOURCE, name)) for name in DICTIONARY_FILES}


def short_dictionary_files(folder):
    """The four names whose file is there but shorter (or longer) than the dictionary's own."""
    wrong = []
    for name, size in source_sizes().items():
        path = os.path.join(folder, name)
        if os.path.exists(path) and os.path.getsize(path) != size:
            wrong.append(f"{name} {os.path.getsize(path)} of {size}")
    return wrong


def temporary_files(folder):
    """(path, size) of the files that an extraction writes before renaming them."""
    if not os.path.isdir(folder):
        return set()
    return {(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name)))
            for name in os.listdir(folder) if name.startswith(".") and name.endswith(".tmp")}


def simultaneous_conversions(port, count):
    barrier = threading.Barrier(count)
    answers = [None] * count

    def one(i):
        try:
            conn = Connection(port, timeout=60)
            barrier.wait()
            status, _, body = conn.exchange(convert_request(GOOD_TEXT))
            conn.close()
            answers[i] = (status, json.loads(body) if status == 200 else body)
        except (Closed, OSError, ValueError, threading.BrokenBarrierError) as e:
            answers[i] = (type(e).__name__, str(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def scenario_race(exe, report, kills=8):
    print("\n== race: first conversions, two processes, SIGKILL during extraction", flush=True)
    service = start_service(exe).wait_ready()
    try:
        answers = simultaneous_conversions(service.port, 50)
        correct = sum(a == (200, GOOD_ANSWER) for a in answers)
        report.figure("race", "50 first conversions at once: correct", f"{correct} / 50", "50 / 50", correct == 50)
        for a in {str(a) for a in answers if a != (200, GOOD_ANSWER)}:
            report.fault("race", "first conversion answered " + a[:200])
    finally:
        service.stop()
        service.cleanup()

    root = tempfile.mkdtemp(prefix="zuvky-race-")
    try:
        for attempt in range(3):
            tmpdir = os.path.join(root, f"pair{attempt}")
            os.makedirs(tmpdir)
            pair = [start_service(exe, tmpdir=tmpdir), start_service(exe, tmpdir=tmpdir)]
            try:
                for s in pair:
                    s.wait_ready()
                results = [None, None]

                def first(i):
                    results[i] = simultaneous_conversions(pair[i].port, 10)

                threads = [threading.Thread(target=first, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                verdicts = []
                for i, s in enumerate(pair):
                    good = all(a == (200, GOOD_ANSWER) for a in results[i])
                    failed = all(a[0] == 500 for a in results[i])
                    errors = s.log_lines("fail:")
                    verdicts.append("correct" if good else ("failed: " + errors[0][-160:]) if failed and errors
                                    else "MIXED " + str(results[i][:3]))
                short = short_dictionary_files(os.path.join(tmpdir, "IpaDic"))
                ok = all(v == "correct" or v.startswith("failed: ") for v in verdicts) and not short
                report.figure("race", f"two processes on one empty TMPDIR, try {attempt + 1}",
                              " | ".join(verdicts), "both correct, or one fails clearly", ok)
                report.figure("race", f"  files under the four names of the wrong size, try {attempt + 1}",
                              ", ".join(short) or "none", "none", not short)
            finally:
                for s in pair:
                    s.stop()
                    s.cleanup()

        # SIGKILL at points spread over the extraction, then a restart on the same folder.
        leftovers, kept = set(), set()
        for attempt in range(kills):
            tmpdir = os.path.join(root, f"kill{attempt}")
            os.makedirs(tmpdir)
            folder = os.path.join(tmpdir, "IpaDic")
            service = start_service(exe, tmpdir=tmpdir).wait_ready()
            conn = Connection(service.port, timeout=60)
            conn.send(convert_request(GOOD_TEXT))
            delay = attempt * 0.06
            time.sleep(delay)
            service.process.kill()
            service.process.wait()
            conn.close()
            present = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            short = short_dictionary_files(folder)
            complete = [name for name in DICTIONARY_FILES if name in present and
                        os.path.getsize(os.path.join(folder, name)) == source_sizes()[name]]
            report.figure("race", f"SIGKILL {delay * 1000:.0f} ms into the first conversion: wrong-size files",
                          ", ".join(short) or f"none ({len(complete)} of 4 complete)", "none", not short)
            leftovers.update(temporary_files(folder))
            restarted = start_service(exe, tmpdir=tmpdir).wait_ready()
            try:
                c = Connection(restarted.port, timeout=60)
                status, _, body = c.exchange(convert_request(GOOD_TEXT))
                c.close()
                ok = status == 200 and json.loads(body) == GOOD_ANSWER
                if not ok:
                    report.fault("race", f"after SIGKILL at {delay:.2f} s the restarted service answered {status} "
                                 f"{body[:200]!r}; log: {restarted.log_lines('fail:')[:1]}")
                kept.update(temporary_files(folder))
            finally:
                restarted.stop()
                restarted.cleanup()
            service.cleanup()
        report.figure("race", "temporary files left by the killed extractions / kept by a restart",
                      f"{len(leftovers)} ({sum(size for _, size in leftovers) / 1e6:.1f} MB) / "
                      f"{len(kept)} ({sum(size for _, size in kept) / 1e6:.1f} MB)", "- / -", True)
        # A start keeps a leftover younger than STALE_TEMP_AGE, which may be the work of an extraction still
        # running in another process, and removes an older one: age what was kept and start once more.
        remaining = set()
        for tmpdir in sorted({os.path.dirname(os.path.dirname(path)) for path, _ in kept}):
            for path, _ in kept:
                if path.startswith(tmpdir + os.sep):
                    aged = time.time() - STALE_TEMP_AGE - 60
                    os.utime(path, (aged, aged))
            again = start_service(exe, tmpdir=tmpdir).wait_ready()
            try:
                c = Connection(again.port, timeout=60)
                c.exchange(convert_request(GOOD_TEXT))
                c.close()
            finally:
                again.stop()
                again.cleanup()
            remaining.update(temporary_files(os.path.join(tmpdir, "IpaDic")))
        report.figure("race", "  of those, still there after a start once they are 10 minutes old",
                      len(remaining), "0", not remaining)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def first_conversion(service, timeout=60):
    conn = Connection(service.port, timeout=timeout)
    try:
        status, _, body = conn.exchange(convert_request(GOOD_TEXT))
    finally:
        conn.close()
    return status == 200 and json.loads(body) == GOOD_ANSWER, status


def scenario_squat(exe, report, swaps=4):
    """Another user's folder under the shared name, planted before the start or swapped in during it."""
    root = tempfile.mkdtemp(prefix="zuvky-squat-")
    try:
        tmpdir = os.path.join(root, "planted")
        os.makedirs(os.path.join(tmpdir, "IpaDic"))
        try:
            os.chown(os.path.join(tmpdir, "IpaDic"), OTHER_USER, OTHER_USER)
        except PermissionError:
            print(f"  (skipped: cannot make a folder of uid {OTHER_USER} here)")
            return
        service = start_service(exe, tmpdir=tmpdir).wait_ready()
        try:
            ok, status = first_conversion(service)
            warned = any("is refused" in line for line in service.lines)
            report.figure("squat", "folder of another user under the shared name: first conversion / warned",
                          f"{status} / {warned}", "200 / True", ok and warned)
        finally:
            service.stop()
            service.cleanup()

        # The folder is checked once and used through its handle: renaming it away and putting another
        # user's in its place while the archive is extracted changes nothing for the service.
        for attempt in range(swaps):
            tmpdir = os.path.join(root, f"swap{attempt}")
            os.makedirs(tmpdir)
            os.chmod(tmpdir, 0o777)  # world-writable, without the sticky bit
            folder, moved = os.path.join(tmpdir, "IpaDic"), os.path.join(tmpdir, "IpaDic.moved")
            service = start_service(exe, tmpdir=tmpdir).wait_ready()
            try:
                conn = Connection(service.port, timeout=60)
                conn.send(convert_request(GOOD_TEXT))
                delay = 0.05 + attempt * 0.1
                time.sleep(delay)
                swapped = os.path.isdir(folder)
                if swapped:
                    os.rename(folder, moved)
                    os.mkdir(folder, 0o777)
                    os.chown(folder, OTHER_USER, OTHER_USER)
                status, _, body = conn.read_answer()
                conn.close()
                ok = status == 200 and json.loads(body) == GOOD_ANSWER
                written_into_decoy = os.listdir(folder) if swapped else []
                short = short_dictionary_files(moved if swapped else folder)
                report.figure("squat", f"folder swapped {delay * 1000:.0f} ms into the first conversion: "
                              "answer / files in the new folder / wrong-size files",
                              f"{status} / {len(written_into_decoy)} / {len(short)}" + ("" if swapped else " (no folder yet)"),
                              "200 / 0 / 0", ok and not written_into_decoy and not short)
            finally:
                service.stop()
                service.cleanup()
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------

# Each scenario by its name, in the order of a full run: what runs it with the executable, the report and
# the command line.
SCENARIOS = {
    "slow": lambda exe, report, args: scenario_slow(exe, report, args.seconds),
    "idle": lambda exe, report, args: scenario_idle(exe, report),
    "flood": lambda exe, report, args: scenario_flood(exe, report),
    "framing": lambda exe, report, args: scenario_framing(exe, report),
    "stop": lambda exe, report, args: (scenario_stop(exe, report), scenario_stop_large(exe, report)),
    "soak": lambda exe, report, args: scenario_soak(exe, report, args.soak_requests),
    "race": lambda exe, report, args: scenario_race(exe, report),
    "squat": lambda exe, report, args: scenario_squat(exe, report),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenarios", nargs="*", metavar="scenario", help="any of: " + " ".join(SCENARIOS))
    parser.add_argument("--exe", default=EXE)
    parser.add_argument("--soak-requests", type=int, default=200_000, help="1,000,000 for a long run")
    parser.add_argument("--seconds", type=int, default=10, help="length of each latency measurement")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment of the service processes")
    args = parser.parse_args()
    EXTRA_ENV.update(item.split("=", 1) for item in args.env)
    unknown = [name for name in args.scenarios if name not in SCENARIOS]
    if unknown:
        parser.error("unknown scenario: " + " ".join(unknown))
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        sys.exit(f"no service executable at {exe} (build it, or pass --exe)")

    # Room for 2,000 held connections on our side and on the service's, which inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    report = Report()
    for name in args.scenarios or SCENARIOS:
        try:
            SCENARIOS[name](exe, report, args)
        except Exception as e:  # a scenario that cannot run is itself a finding
            report.fault(name, f"scenario aborted: {type(e).__name__}: {e}")
    sys.exit(0 if report.summary() else 1)


if __name__ == "__main__":
    main()
