#!/usr/bin/env python3
"""Peak resident memory of the service for one long line, against the body that carried it.

Each text goes to a fresh service process as one POST /convert whose body is
{"Text": "..."}; the process is warmed up first with the novel line by line, so
that the dictionary is open and the pages of it that the texts read are resident. Printed per text: the body, the time of the request, the
peak resident memory of the process (VmHWM) after the request and its growth
over the peak before it, each ÷ the body. The target, growth ÷ body <= 8, is
put on the growth: the process at rest holds some 70 MB (most of it the
dictionary's pages), more than 8 × the novel's body of 265 KB.

  novel on one line        the novel's lines joined without their breaks
  novel × N on one line    the same, repeated to just under the server's body limit
  4,000,000 × a            one line of Latin letters
  novel, line by line      the novel × N with its line breaks, for comparison

Usage: bench/long_line_memory.py [--exe build/src/service/zuvky] [--repeat N]
Exits 1 when a figure misses its target or a request fails.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
from zuvky_harness import BODY_LIMIT, CORPUS, EXE, Connection, Service, convert_body, request_bytes  # noqa: E402

TARGET = 8.0  # peak resident memory at most this × the body


def post(port, body, timeout):
    with Connection(port, timeout=timeout) as connection:
        try:
            connection.send(request_bytes("POST", "/convert", body, "application/json"))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server answered before the body ended; its answer says why
        status, _, answer = connection.read_answer()
    return status, answer


def measure(exe, name, text, warm_up):
    body = convert_body(text)
    service = Service(exe).wait_ready()
    try:
        status, _ = post(service.port, convert_body(warm_up), 600)
        if status != 200:
            raise RuntimeError(f"the warm-up answered {status}")
        before = service.hwm_kb() * 1024
        started = time.monotonic()
        status, answer = post(service.port, body, 1200)
        seconds = time.monotonic() - started
        peak = service.hwm_kb() * 1024
        if status != 200:
            raise RuntimeError(f"{name}: answered {status}:\n" + "\n".join(service.lines[-10:]))
        code = json.loads(answer)["Code"]
    finally:
        service.stop()
        service.cleanup()
    return {"name": name, "body": len(body), "seconds": seconds, "peak": peak, "before": before, "code": code}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=EXE)
    parser.add_argument("--repeat", type=int, default=0,
                        help="copies of the novel in the long case (default: as many as fit under the body limit)")
    args = parser.parse_args()

    lines = open(CORPUS, encoding="utf-8").read().split("\n")
    joined = "".join(lines)
    # The breaks take two bytes each in JSON, so the copies with them set the count.
    repeat = args.repeat or (BODY_LIMIT - 100) // len(convert_body("\n".join(lines) + "\n"))
    cases = [
        ("novel on one line", joined),
        (f"novel x {repeat} on one line", joined * repeat),
        ("4,000,000 x a on one line", "a" * 4_000_000),
        (f"novel x {repeat}, line by line", "\n".join(lines * repeat)),
    ]
    # The novel line by line first: the dictionary's pages that the texts need
    # are then resident before the peak is read, and the growth is the request's own.
    warm_up = "\n".join(lines)
    results = [measure(args.exe, name, text, warm_up) for name, text in cases]

    print(f"{'text':34} {'body MB':>9} {'seconds':>8} {'Code':>5} {'peak MB':>8} {'peak/body':>10} "
          f"{'growth/body':>12}")
    met = True
    for r in results:
        ratio = r["peak"] / r["body"]
        growth = (r["peak"] - r["before"]) / r["body"]
        print(f"{r['name']:34} {r['body'] / 1e6:9.2f} {r['seconds']:8.1f} {r['code']:5d} {r['peak'] / 1e6:8.1f} "
              f"{ratio:10.2f} {growth:12.2f}")
        if "line by line" not in r["name"]:
            met = met and growth <= TARGET
    print(f"growth of the peak resident memory ÷ body, single lines: target <= {TARGET:g}: "
          + ("met" if met else "MISSED"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
