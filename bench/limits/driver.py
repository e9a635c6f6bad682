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
"""
import http.client
import json
import socket
import statistics
import subprocess
import sys
import threading
import time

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


auth = setup()
probe_bodies(auth)
fill_transactions(ROWS)
probe_lists(auth, CLIENTS, ROWS)
