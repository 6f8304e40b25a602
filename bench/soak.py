#!/usr/bin/env python3
"""Soak run: korvald under mixed traffic against back ends that misbehave.

    bench/soak.py [--korvald build/korvald] [--duration 600] [--concurrency 16]

Starts two mock back ends (a local model server and a remote API) in a child
process, korvald in front of them, and a load generator that keeps
`concurrency` clients busy for `duration` seconds with a fixed mix: whole and
streamed answers, fallbacks (local down, local drops the connection, local
says its context is too small), streams broken mid-way, clients that leave,
slow readers, refused bodies (413, 415, 400, 422) and error statuses. The
local back end is also down for 2 s of every 15 s.

Afterwards it checks that /stats adds up exactly to what the clients sent and
received, that resident memory is back within 10% of its value after
warm-up, and that korvald holds no more descriptors than at the start beyond
idle pooled connections to the back ends. Prints the figures and PASS/FAIL
per check; exits 1 when a check fails. Not part of CI.
"""

import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

LOCAL_MODEL = "soak-local"
REMOTE_MODEL = "soak-remote"
TAG = re.compile(r"\[soak (\w+) (\d+)\]")
LOCAL_DOWN_EVERY = 15.0
LOCAL_DOWN_FOR = 2.0


def usage_of(n):
    return 5 + n % 17, 3 + n % 11


# ---------------------------------------------------------------- back ends

async def read_http_request(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if headers.get("expect", "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size + 2)
            body = body[:-2]
            if size == 0:
                break
    elif "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    return lines[0], headers, body


def whole(status, doc, extra=""):
    body = json.dumps(doc).encode()
    return (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n{extra}\r\n"
            .encode() + body)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def event(doc):
    return chunk(b"data: " + json.dumps(doc).encode() + b"\n\n")


STREAM_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"


async def serve_one(role, scenario, n, stream, writer):
    """Answers one request; False when the connection must close."""
    prompt, completion = usage_of(n)
    usage = {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}
    if role == "local" and scenario == "drop":
        writer.transport.abort()
        return False
    if role == "local" and scenario == "overflow":
        writer.write(whole(400, {"served_by": role, "error": {"message": "request exceeds the available context size"}}))
        return True
    if role == "remote" and scenario == "error":
        if stream:
            writer.write(whole(500, {"served_by": role, "error": {"message": "internal"}}))
        else:
            writer.write(whole(429, {"served_by": role, "error": {"message": "slow down"}},
                               "x-ratelimit-remaining-requests: 0\r\nretry-after: 1\r\n"))
        return True
    if not stream:
        if scenario == "leave":
            await asyncio.sleep(3)  # the client has gone by then
        doc = {"served_by": role, "id": n, "object": "chat.completion",
               "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok " * 20}}], "usage": usage}
        if scenario == "break":
            # A clean close short of the announced length: all that was
            # sent arrives, then the answer is cut.
            data = whole(200, doc)
            writer.write(data[: len(data) - 40])
            return False
        writer.write(whole(200, doc))
        return True

    writer.write(STREAM_HEAD)
    pieces = 200 if scenario == "slowreader" else 4
    for i in range(pieces):
        writer.write(event({"served_by": role, "id": n, "choices": [{"delta": {"content": "x" * 500 if pieces > 4 else f"w{i} "}}]}))
        await writer.drain()
        if scenario == "leave":
            await asyncio.sleep(0.1)
    if scenario == "leave":
        # No usage: whatever reached korvald before the client left stays uncounted.
        for _ in range(30):
            writer.write(event({"served_by": role, "choices": []}))
            await writer.drain()
            await asyncio.sleep(0.1)
        writer.write(b"0\r\n\r\n")
        return True
    writer.write(event({"served_by": role, "id": n, "choices": [], "usage": usage}))
    if scenario == "break":
        return False  # closed without the last chunk
    writer.write(event({"served_by": role, "done": True}) + chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
    return True


async def backend_connection(role, reader, writer):
    try:
        while True:
            _, _, body = await read_http_request(reader, writer)
            doc = json.loads(body)
            text = " ".join(m["content"] for m in doc["messages"] if isinstance(m.get("content"), str))
            match = TAG.search(text)
            scenario, n = (match.group(1), int(match.group(2))) if match else ("ok", 0)
            if not await serve_one(role, scenario, n, bool(doc.get("stream")), writer):
                return
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        try:
            await writer.drain()
        except ConnectionError:
            pass
        writer.close()


async def backends_main(local_port, remote_port, ready):
    remote = await asyncio.start_server(lambda r, w: backend_connection("remote", r, w), "127.0.0.1", remote_port,
                                        reuse_address=True, backlog=512)
    ready.set()
    start = time.monotonic()
    while True:
        local = await asyncio.start_server(lambda r, w: backend_connection("local", r, w), "127.0.0.1", local_port,
                                           reuse_address=True, backlog=512)
        elapsed = time.monotonic() - start
        await asyncio.sleep(LOCAL_DOWN_EVERY - LOCAL_DOWN_FOR - elapsed % LOCAL_DOWN_EVERY)
        local.close()  # stops listening; connections in progress go on
        await asyncio.sleep(LOCAL_DOWN_FOR)
    del remote


def backends_process(local_port, remote_port, ready):
    asyncio.run(backends_main(local_port, remote_port, ready))


# ---------------------------------------------------------------- clients

class Totals:
    def __init__(self):
        self.sent = collections.Counter()  # scenario -> requests
        self.injected = collections.Counter()  # failure kind -> count
        self.expect = collections.Counter()  # /stats field -> expected value
        self.unexpected = collections.Counter()  # what went wrong -> count
        self.examples = {}
        self.bytes_out = 0
        self.bytes_in = 0
        self.requests = 0

    def wrong(self, what, detail):
        self.unexpected[what] += 1
        self.examples.setdefault(what, detail)


class Client:
    def __init__(self, port, totals):
        self.port = port
        self.totals = totals
        self.reader = self.writer = None

    async def connect(self):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    def drop(self):
        if self.writer is not None:
            self.writer.transport.abort()
        self.reader = self.writer = None

    async def send(self, head, body=b""):
        await self.connect()
        data = head.encode() + body
        self.writer.write(data)
        await self.writer.drain()
        self.totals.bytes_out += len(data)

    async def read_head(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        self.totals.bytes_in += len(head)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return status, headers

    async def read_body(self, headers, on_piece=None):
        """The body and whether it ended cleanly (False: connection broke)."""
        body = bytearray()
        try:
            if headers.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    line = await self.reader.readuntil(b"\r\n")
                    size = int(line.split(b";")[0], 16)
                    data = await self.reader.readexactly(size + 2)
                    self.totals.bytes_in += len(line) + len(data)
                    if size == 0:
                        return bytes(body), True
                    body += data[:-2]
                    if on_piece is not None and not await on_piece(data[:-2]):
                        return bytes(body), None
            else:
                data = await self.reader.readexactly(int(headers.get("content-length", "0")))
                self.totals.bytes_in += len(data)
                return data, True
        except (asyncio.IncompleteReadError, ConnectionError):
            return bytes(body), False


def chat_head(port, length, content_type="application/json", extra=""):
    return (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n")


def chat_body(scenario, n, local, stream):
    # "who are you" is a meta question, which the routing sends to the local model.
    question = "who are you" if local else "tell me a story"
    doc = {"model": REMOTE_MODEL, "stream": stream,
           "messages": [{"role": "system", "content": "soak"},
                        {"role": "user", "content": f"{question} [soak {scenario} {n}]"}]}
    return json.dumps(doc).encode()


def count_events(totals, body):
    """Adds the usage of a relayed event stream; the serving side of each line says where it counts."""
    for line in body.split(b"\n"):
        if not line.startswith(b"data: {"):
            continue
        doc = json.loads(line[6:])
        usage = doc.get("usage")
        if usage:
            side = "llm" if doc["served_by"] == "local" else "remote"
            totals.expect[f"{side}.stream_input_tokens"] += usage["prompt_tokens"]
            totals.expect[f"{side}.stream_output_tokens"] += usage["completion_tokens"]


async def run_chat(client, totals, n, scenario, local, stream):
    body = chat_body(scenario, n, local, stream)
    await client.send(chat_head(client.port, len(body)), body)
    totals.expect["requests_processed"] += 1
    if stream:
        totals.expect["llm.stream_requests" if local else "remote.stream_requests"] += 1
    if scenario == "leave" and not stream:
        # Long enough for korvald to have read the request (a reset would
        # discard it unread), well before the back end answers.
        await asyncio.sleep(1.0)
        client.drop()
        return
    status, headers = await client.read_head()
    if scenario == "leave":
        got_data = False

        async def first_piece(piece):
            nonlocal got_data
            got_data = got_data or b"data:" in piece
            return not got_data

        _, clean = await client.read_body(headers, first_piece)
        client.drop()
        if not got_data or clean is not None:
            totals.wrong("leave: no data before the end", f"status {status}")
        return

    slow = None
    if scenario == "slowreader":
        async def slow(_piece):
            await asyncio.sleep(0.01)
            return True
    data, clean = await client.read_body(headers, slow)
    if headers.get("connection", "").lower() == "close" or not clean:
        client.drop()

    if stream:
        count_events(totals, data)
        if status == 200 and not clean:
            totals.expect["remote.stream_mid_errors"] += 1
        want_clean = scenario != "break"
        if clean != want_clean:
            totals.wrong(f"stream {scenario}: clean end {clean}", data[-200:])
        return
    if scenario == "break":
        if status != 502:
            totals.wrong("whole break: status", status)
        return
    doc = json.loads(data) if data else {}
    if "served_by" not in doc:
        totals.wrong(f"whole {scenario}: status {status}, not a back end's answer", data[:200])
        return
    # Every JSON answer relayed whole counts as a request of the side that
    # gave it, error answers included (with the tokens they report: none).
    side = "llm" if doc["served_by"] == "local" else "remote"
    usage = doc.get("usage", {})
    totals.expect[f"{side}.requests"] += 1
    totals.expect[f"{side}.input_tokens"] += usage.get("prompt_tokens", 0)
    totals.expect[f"{side}.output_tokens"] += usage.get("completion_tokens", 0)
    if status != 200 and not (scenario in ("overflow", "error") and status in (400, 429)):
        totals.wrong(f"whole {scenario}: status {status}", data[:200])


async def run_refused(client, totals, kind):
    if kind == "413":
        head = chat_head(client.port, 3 * 1024 * 1024)
        await client.send(head)
        want = 413
    elif kind == "415":
        body = b"hello"
        await client.send(chat_head(client.port, len(body), "text/plain"), body)
        want = 415
    elif kind == "400":
        body = b'{"model": "m", "messages": ['
        await client.send(chat_head(client.port, len(body)), body)
        want = 400
    else:
        body = b'{"model": 5, "messages": []}'
        await client.send(chat_head(client.port, len(body)), body)
        want = 422
    status, headers = await client.read_head()
    await client.read_body(headers)
    client.drop()
    if status != want:
        totals.wrong(f"refused {kind}: status {status}", "")


# (scenario, local route, streamed, weight); failures are what the back end
# or the client does wrong on purpose.
MIX = [
    ("ok", False, False, 10), ("ok", False, True, 10), ("ok", True, False, 8), ("ok", True, True, 8),
    ("drop", True, False, 3), ("drop", True, True, 3), ("overflow", True, True, 3), ("overflow", True, False, 2),
    ("break", False, True, 3), ("break", True, True, 2), ("break", False, False, 2),
    ("leave", False, True, 3), ("leave", False, False, 2), ("slowreader", False, True, 1),
    ("error", False, False, 2), ("error", False, True, 2),
    ("refused413", None, None, 2), ("refused415", None, None, 2), ("refused400", None, None, 2),
    ("refused422", None, None, 1),
]


async def worker(port, totals, deadline, counter, seed):
    rng = random.Random(seed)
    plan = [m for m in MIX for _ in range(m[3])]
    client = Client(port, totals)
    while time.monotonic() < deadline:
        scenario, local, stream, _ = rng.choice(plan)
        n = next(counter)
        name = scenario if local is None else f"{scenario}/{'local' if local else 'remote'}/{'stream' if stream else 'whole'}"
        totals.sent[name] += 1
        totals.requests += 1
        if scenario != "ok":
            totals.injected[scenario] += 1
        try:
            if local is None:
                await asyncio.wait_for(run_refused(client, totals, scenario[len("refused"):]), 30)
            else:
                await asyncio.wait_for(run_chat(client, totals, n, scenario, local, stream), 30)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
            totals.wrong(f"{name}: {type(e).__name__}", str(e))
            client.drop()
    client.drop()


# ---------------------------------------------------------------- checks

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def socket_peers(pid):
    """Descriptor count and, per remote port, the TCP sockets held."""
    inodes = []
    fds = os.listdir(f"/proc/{pid}/fd")
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.append(link[8:-1])
    peers = collections.Counter()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[9] in inodes:
                    peers[int(cols[2].split(":")[1], 16)] += 1
    return len(fds), peers


def stats_of(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats", timeout=10) as r:
        doc = json.load(r)
    flat = {"requests_processed": doc["requests_processed"]}
    for side in ("remote", "llm"):
        for k, v in doc[side].items():
            if isinstance(v, int):
                flat[f"{side}.{k}"] = v
    return flat


async def load(port, duration, concurrency, warmup, on_warm):
    totals = Totals()
    counter = iter(range(1, 1 << 62))
    deadline = time.monotonic() + duration
    tasks = [asyncio.create_task(worker(port, totals, deadline, counter, i)) for i in range(concurrency)]
    await asyncio.sleep(min(warmup, duration))
    on_warm()
    await asyncio.gather(*tasks)
    return totals


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvald", default=os.path.join(root, "build", "korvald"))
    ap.add_argument("--duration", type=float, default=float(os.environ.get("DURATION", 600)))
    ap.add_argument("--concurrency", type=int, default=int(os.environ.get("CONCURRENCY", 16)))
    args = ap.parse_args()
    warmup = min(30.0, args.duration / 10)

    local_port, remote_port, port = free_port(), free_port(), free_port()
    ready = multiprocessing.Event()
    backends = multiprocessing.Process(target=backends_process, args=(local_port, remote_port, ready), daemon=True)
    backends.start()
    ready.wait(10)

    work = tempfile.mkdtemp(prefix="korvald-soak-")
    config = os.path.join(work, "korvald.yaml")
    with open(config, "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream_url: "http://127.0.0.1:{remote_port}/v1"
  upstream_timeout_secs: 30
llm:
  endpoint: "http://127.0.0.1:{local_port}/v1/chat/completions"
  model: "{LOCAL_MODEL}"
  timeout_secs: 30
routing:
  fast_local_intents: ["META"]
logging:
  level: "warn"
""")
    log = open(os.path.join(work, "korvald.log"), "w")
    proc = subprocess.Popen([args.korvald, "--config", config], stdout=log, stderr=subprocess.STDOUT,
                            env={**os.environ, "NO_COLOR": "1"})
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).read()
                break
            except OSError:
                if proc.poll() is not None:
                    sys.exit(f"korvald exited: see {log.name}")
                time.sleep(0.1)
        time.sleep(0.5)
        fds_start, _ = socket_peers(proc.pid)
        rss_start = rss_kib(proc.pid)
        warm = {}

        def on_warm():
            warm["rss"] = rss_kib(proc.pid)

        print(f"soak: {args.duration:.0f}s, {args.concurrency} clients, warm-up {warmup:.0f}s, korvald pid {proc.pid}")
        started = time.monotonic()
        totals = asyncio.run(load(port, args.duration, args.concurrency, warmup, on_warm))
        elapsed = time.monotonic() - started
        time.sleep(3)  # let lingering closes finish
        rss_end = rss_kib(proc.pid)
        fds_end, peers = socket_peers(proc.pid)
        pooled = peers[local_port] + peers[remote_port]
        stats = stats_of(port)
        alive = proc.poll() is None
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        backends.terminate()

    print(f"requests: {totals.requests} in {elapsed:.0f}s ({totals.requests / elapsed:.0f}/s); "
          f"bytes sent {totals.bytes_out}, received {totals.bytes_in}")
    print("sent: " + ", ".join(f"{k}={v}" for k, v in sorted(totals.sent.items())))
    print("failures injected: " + ", ".join(f"{k}={v}" for k, v in sorted(totals.injected.items()))
          + f", local back end down {LOCAL_DOWN_FOR:.0f}s of every {LOCAL_DOWN_EVERY:.0f}s")
    print(f"RSS: {rss_start} KiB at start, {warm.get('rss', 0)} KiB after warm-up, {rss_end} KiB at the end")
    print(f"descriptors: {fds_start} at start, {fds_end} at the end, of which {pooled} idle pooled back-end connections")

    print("/stats: " + ", ".join(f"{k}={v}" for k, v in sorted(stats.items()) if "total" not in k))
    checks = []
    mismatched = {k: (totals.expect.get(k, 0), v) for k, v in stats.items()
                  if totals.expect.get(k, 0) != v and not k.endswith("total_tokens")
                  and not k.endswith("total_input_tokens") and not k.endswith("total_output_tokens")}
    for k, (want, got) in sorted(mismatched.items()):
        print(f"  /stats {k}: clients expect {want}, korvald says {got}")
    checks.append(("/stats adds up to what the clients saw", not mismatched))
    for what, count in totals.unexpected.items():
        print(f"  unexpected: {what} x{count} (e.g. {totals.examples[what]!r:.200})")
    checks.append(("every answer as expected", not totals.unexpected))
    checks.append(("RSS within 10% of after warm-up", rss_end <= warm.get("rss", 0) * 1.10))
    checks.append(("no descriptors beyond the start and the pool", fds_end - pooled <= fds_start))
    checks.append(("korvald still running at the end", alive))
    for name, ok in checks:
        print(f"{'PASS' if ok else 'FAIL'}  {name}")
    print(f"korvald log: {log.name}")
    sys.exit(0 if all(ok for _, ok in checks) else 1)


if __name__ == "__main__":
    main()
