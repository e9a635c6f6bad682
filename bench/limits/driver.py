#!/usr/bin/env python3
"""Greedy-client probes against a running service; prints figures.

  driver.py PORT PID DATABASE_URL SECRET_CODE [CLIENTS [ROWS]]

1. bodies: 40 connections each declare a 60 MiB body and send all of it but
   the last byte; the service's peak resident memory, how many were refused,
   and the latency of /ping and of a small authenticated read meanwhile.
2. lists: CLIENTS (600) concurrent clients each ask for a list of ROWS
   (2500, about 1.6 MB) transactions; the
   latency of a small authenticated read while they are in flight, and the
   same right after 600 such clients left without waiting for their answer.
3. memory: CLIENTS concurrent clients of one user each read a list of
   LIST_ROWS (18000, about 11 MB) transactions as fast as they can; the
   service's peak resident memory, its resident memory 5 s after the last
   answer, the answers' statuses, and another user's wallet read p50/p99
   meanwhile, from a process of its own, started at 100 per second whatever
   the answers take; the burst is run LIST_ROUNDS (20) times so that the p99
   rests on enough samples.
4. exporters: EXPORTERS (200) clients spread over 20 users of 50000 rows
   each read the CSV export at 1 KB/s for 20 s; another user's wallet read
   p50/p99 meanwhile, and how many exports were answered 200 or 429.

LIMITS_PROBES (comma-separated: bodies,lists,memory,exporters; default all)
chooses the probes; LIST_ROWS and EXPORTERS set their sizes.
"""
import os
import http.client
import json
import multiprocessing
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from stacks import stacks_mib  # noqa: E402

PORT, PID, DB, SECRET = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
CLIENTS = int(sys.argv[5]) if len(sys.argv) > 5 else 600
ROWS = int(sys.argv[6]) if len(sys.argv) > 6 else 2500


def request(method, path, body=None, headers=None, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    h = {"Content-Type": "application/json"} if body is not None else {}
    h.update(headers or {})
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def timed(method, path, headers=None, timeout=30):
    t = time.monotonic()
    try:
        status, _ = request(method, path, headers=headers, timeout=timeout)
    except Exception:
        status = 0
    return status, time.monotonic() - t


def rss_mib():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def psql(sql):
    return subprocess.run(["psql", "-qAtX", "-v", "ON_ERROR_STOP=1", DB, "-c", sql],
                          check=True, capture_output=True, text=True).stdout.strip()


def setup():
    assert request("POST", "/v1/api/migrate", {"secretCode": SECRET})[0] == 200
    user = {"username": "bench", "email": "bench@example.org", "password": "pw-bench"}
    request("POST", "/v1/auth/register", user)
    status, data = request("POST", "/v1/auth/login", {"email": user["email"], "password": user["password"]})
    assert status == 200, data
    auth = {"Authorization": "Bearer " + json.loads(data)["token"]}
    status, data = request("POST", "/v1/wallet", {"name": "bench"}, auth)
    assert status == 200, data
    wallet = json.loads(data)["id"]
    types = json.loads(request("GET", "/v1/transaction-type", headers=auth)[1])
    types = types["items"] if isinstance(types, dict) else types
    tx = {"walletId": wallet, "transactionTypeId": types[0]["id"], "transactionDate": "2024-01-10T12:00:00Z",
          "description": "bench row with a description of ordinary length", "amount": "12.34"}
    status, data = request("POST", "/v1/transaction", tx, auth)
    assert status == 200, data
    return auth


def fill_transactions(rows):
    cols = psql("SELECT string_agg(quote_ident(column_name) || ':' || data_type, ',' ORDER BY ordinal_position) "
                "FROM information_schema.columns WHERE table_name = 'transactions'").split(",")
    names, exprs = [], []
    for c in cols:
        name, typ = c.rsplit(":", 1)
        names.append(name)
        exprs.append(("gen_random_uuid()" + ("" if typ == "uuid" else "::text")) if name == "id" else name)
    psql(f"INSERT INTO transactions ({','.join(names)}) SELECT {','.join(exprs)} "
         f"FROM transactions, generate_series(1, {rows - 1})")


def probe_bodies(auth, conns=40, size=60 << 20):
    before = rss_mib()
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mib())
            time.sleep(0.02)

    refused = [0]
    held = []
    lock = threading.Lock()
    block = b"x" * (1 << 20)

    def greedy():
        s = socket.create_connection(("127.0.0.1", PORT))
        with lock:
            held.append(s)
        try:
            s.sendall(f"POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {size}\r\n\r\n".encode())
            left = size - 1
            while left:
                n = min(left, len(block))
                s.sendall(block[:n])
                left -= n
        except OSError:
            pass
        s.settimeout(0.5)
        try:
            if s.recv(64).startswith(b"HTTP/1.1 503"):
                with lock:
                    refused[0] += 1
        except OSError:
            pass

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    threads = [threading.Thread(target=greedy) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent = time.monotonic() - t0
    pings = [timed("GET", "/ping")[1] for _ in range(5)]
    reads = [timed("GET", "/v1/wallet", auth)[1] for _ in range(5)]
    held_rss = rss_mib()
    stop.set()
    sampler.join()
    for s in held:
        s.close()
    print(f"bodies: {conns} x {size >> 20} MiB declared, all but one byte sent in {sent:.1f} s; "
          f"refused 503: {refused[0]}; RSS before {before:.0f} MiB, peak {peak[0]:.0f} MiB, "
          f"while held {held_rss:.0f} MiB; /ping max {max(pings) * 1000:.0f} ms, "
          f"small read max {max(reads) * 1000:.0f} ms")


def probe_lists(auth, clients=600, rpp=18000):
    status, data = request("GET", f"/v1/transaction?rpp={rpp}", headers=auth, timeout=120)
    print(f"lists: one list of rpp={rpp} is {len(data) / 1e6:.1f} MB (status {status})")
    raw = (f"GET /v1/transaction?rpp={rpp} HTTP/1.1\r\nHost: x\r\nAuthorization: {auth['Authorization']}\r\n"
           f"Connection: close\r\n\r\n").encode()

    # In flight: every client waits for and reads its answer.
    done = [0]
    lock = threading.Lock()
    barrier = threading.Barrier(clients + 1)

    def reader():
        s = socket.create_connection(("127.0.0.1", PORT))
        barrier.wait()
        s.sendall(raw)
        s.settimeout(120)
        try:
            while s.recv(1 << 20):
                pass
        except OSError:
            pass
        s.close()
        with lock:
            done[0] += 1

    threads = [threading.Thread(target=reader) for _ in range(clients)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.monotonic()
    lat = []
    while done[0] < clients and time.monotonic() - t0 < 120:
        st, d = timed("GET", "/v1/wallet", auth)
        lat.append((st, d))
        time.sleep(0.1)
    for t in threads:
        t.join()
    total = time.monotonic() - t0
    ds = [d for _, d in lat]
    bad = sum(1 for st, _ in lat if st != 200)
    print(f"lists in flight: {clients} clients answered in {total:.1f} s; small read while in flight: "
          f"{len(ds)} samples, median {statistics.median(ds) * 1000:.0f} ms, max {max(ds) * 1000:.0f} ms, "
          f"not 200: {bad}")

    # Gone: every client asks and leaves at once.
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(raw)
        socks.append(s)
    for s in socks:
        s.close()
    t0 = time.monotonic()
    after = [timed("GET", "/v1/wallet", auth) for _ in range(10)]
    st, reg = timed("POST", "/v1/auth/register", None)
    print(f"lists gone: small read right after {clients} clients left: max "
          f"{max(d for _, d in after) * 1000:.0f} ms (statuses {sorted(set(s for s, _ in after))}); "
          f"first 10 reads took {time.monotonic() - t0:.1f} s")


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def other_user(name):
    user = {"username": name, "email": f"{name}@example.org", "password": "pw-" + name}
    request("POST", "/v1/auth/register", user)
    status, data = request("POST", "/v1/auth/login", {"email": user["email"], "password": user["password"]})
    assert status == 200, data
    auth = {"Authorization": "Bearer " + json.loads(data)["token"]}
    status, data = request("POST", "/v1/wallet", {"name": name}, auth)
    assert status == 200, data
    return auth, json.loads(data)["id"]


def sampled_reads(auth, until):
    """Another user's small read, back to back, until until() is true."""
    lat = []
    while not until():
        st, d = timed("GET", "/v1/wallet", auth)
        lat.append((st, d))
        time.sleep(0.01)
    return lat


def steady_reads(auth, until, rate=100):
    """Another user's small read, started at a fixed rate (each on a thread of
    its own, so that one slow answer delays none of the next) until until()
    is true; the latencies of all of them once they are answered."""
    lat = []
    lock = threading.Lock()

    def one():
        st, d = timed("GET", "/v1/wallet", auth)
        with lock:
            lat.append((st, d))

    threads = []
    start = time.monotonic()
    n = 0
    while not until():
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        n += 1
        time.sleep(max(0.0, start + n / rate - time.monotonic()))
    for t in threads:
        t.join()
    return lat


def probe_memory(auth, clients, rpp, rounds):
    other, _ = other_user("bystander")
    idle = rss_mib()
    raw = (f"GET /v1/transaction?rpp={rpp} HTTP/1.1\r\nHost: x\r\nAuthorization: {auth['Authorization']}\r\n"
           f"Connection: close\r\n\r\n").encode()
    statuses = {}
    lock = threading.Lock()
    peak = [idle]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mib())
            time.sleep(0.02)

    def reader(barrier, done):
        s = socket.create_connection(("127.0.0.1", PORT))
        barrier.wait()
        s.sendall(raw)
        s.settimeout(120)
        head = b""
        try:
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                if len(head) < 12:
                    head += b[:12]
        except OSError:
            pass
        s.close()
        code = head[9:12].decode() if len(head) >= 12 else "none"
        with lock:
            statuses[code] = statuses.get(code, 0) + 1
            done[0] += 1

    def bystander(stop, out):
        # A process of its own: the clients' threads would otherwise hold
        # its interpreter lock and add their waits to its latencies.
        out.send(steady_reads(other, stop.is_set))
        out.close()

    sampler = threading.Thread(target=sample)
    sampler.start()
    lat = []
    total = 0.0
    fork = multiprocessing.get_context("fork")
    for _ in range(rounds):
        done = [0]
        barrier = threading.Barrier(clients + 1)
        threads = [threading.Thread(target=reader, args=(barrier, done)) for _ in range(clients)]
        for t in threads:
            t.start()
        stop_reads = fork.Event()
        got, sent = fork.Pipe(duplex=False)
        reads = fork.Process(target=bystander, args=(stop_reads, sent))
        reads.start()
        barrier.wait()
        t0 = time.monotonic()
        while done[0] < clients and time.monotonic() - t0 < 120:
            time.sleep(0.005)
        stop_reads.set()
        lat += got.recv()
        reads.join()
        for t in threads:
            t.join()
        total += time.monotonic() - t0
    stop.set()
    sampler.join()
    time.sleep(5)
    after = rss_mib()
    ds = [d for _, d in lat]
    print(f"memory: {rounds} x {clients} lists of rpp={rpp} by one user in {total:.1f} s, statuses {statuses}; "
          f"RSS idle {idle:.0f} MiB, peak {peak[0]:.0f} MiB, 5 s after {after:.0f} MiB (coroutine stacks "
          f"{stacks_mib(PID):.1f} MiB); another user's read "
          f"(100/s while the lists run): {len(ds)} samples, p50 {percentile(ds, 0.5) * 1000:.1f} ms, "
          f"p99 {percentile(ds, 0.99) * 1000:.1f} ms, max {max(ds) * 1000:.0f} ms, "
          f"not 200: {sum(1 for st, _ in lat if st != 200)}")


def probe_exporters(exporters, users=20, rows=50000, seconds=20):
    auths = []
    for i in range(users):
        a, wallet = other_user(f"exporter{i}")
        auths.append(a)
        psql(f"INSERT INTO transactions (id, date_created, date_updated, description, transaction_type_id, "
             f"wallet_id, amount, transaction_date) SELECT gen_random_uuid()::text, now(), now(), "
             f"'exported row ' || g, (SELECT id FROM \"transactionTypes\" LIMIT 1), '{wallet}', g % 100, "
             f"now() - g * interval '1 minute' FROM generate_series(1, {rows}) AS g")
    other, _ = other_user("reader")
    statuses = {}
    lock = threading.Lock()
    end = time.monotonic() + seconds
    socks = []

    def slow(a):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", PORT))
        socks.append(s)
        s.sendall((f"GET /v1/transaction/export HTTP/1.1\r\nHost: x\r\nAuthorization: {a['Authorization']}"
                   f"\r\nConnection: close\r\n\r\n").encode())
        s.settimeout(5)
        code = "none"
        try:
            head = s.recv(1024)
            code = head[9:12].decode() if len(head) >= 12 else "none"
            while time.monotonic() < end:
                if not s.recv(1024):
                    break
                time.sleep(1)
        except OSError:
            pass
        with lock:
            statuses[code] = statuses.get(code, 0) + 1

    threads = [threading.Thread(target=slow, args=(auths[i % users],)) for i in range(exporters)]
    for t in threads:
        t.start()
    time.sleep(1)
    lat = sampled_reads(other, lambda: time.monotonic() > end)
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    ds = [d for _, d in lat]
    print(f"exporters: {exporters} slow (1 KB/s) exports over {users} users for {seconds} s, statuses {statuses}; "
          f"another user's read: {len(ds)} samples, p50 {percentile(ds, 0.5) * 1000:.1f} ms, "
          f"p99 {percentile(ds, 0.99) * 1000:.1f} ms, max {max(ds) * 1000:.0f} ms, "
          f"not 200: {sum(1 for st, _ in lat if st != 200)}")


probes = os.environ.get("LIMITS_PROBES", "bodies,lists,memory,exporters").split(",")
auth = setup()
if "bodies" in probes:
    probe_bodies(auth)
if "lists" in probes or "memory" in probes:
    fill_transactions(max(ROWS, int(os.environ.get("LIST_ROWS", "18000"))) if "memory" in probes else ROWS)
if "lists" in probes:
    probe_lists(auth, CLIENTS, ROWS)
if "memory" in probes:
    probe_memory(auth, CLIENTS, int(os.environ.get("LIST_ROWS", "18000")), int(os.environ.get("LIST_ROUNDS", "20")))
if "exporters" in probes:
    probe_exporters(int(os.environ.get("EXPORTERS", "200")))
