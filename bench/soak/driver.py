#!/usr/bin/env python3
"""A mixed load for a given time; prints resident memory and descriptors.

  driver.py PORT PID DATABASE_URL SECRET_CODE [MINUTES [CLIENTS]]

CLIENTS threads, each with an account of its own, pick one operation after
another (weighted: small reads and lists most, then creates, edits, wallet
headers, forecasts, keyed writes, logins, exports and imports), pausing
20 ms between them; each wallet starts with SOAK_PREFILL (2000) transactions,
so that its lists are as long from the start as they will be. Every 10 s one
line: elapsed time, the service's RSS (and the part of it in coroutine
stacks), open descriptors, requests done and how many failed (5xx or no
answer). At the end: RSS at 1 minute and at the end, and the largest
distance from the 1-minute figure afterwards.
"""
import http.client
import json
import os
import random
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from stacks import stacks_mib  # noqa: E402

PORT, PID = int(sys.argv[1]), int(sys.argv[2])
DB_URL, SECRET = sys.argv[3], sys.argv[4]
MINUTES = float(sys.argv[5]) if len(sys.argv) > 5 else 10
CLIENTS = int(sys.argv[6]) if len(sys.argv) > 6 else 8
PREFILL = int(os.environ.get("SOAK_PREFILL", "2000"))


def request(conn, method, path, body=None, headers=None, raw=None, ctype="application/json"):
    h = dict(headers or {})
    data = None
    if raw is not None:
        data, h["Content-Type"] = raw, ctype
    elif body is not None:
        data, h["Content-Type"] = json.dumps(body), "application/json"
    conn.request(method, path, body=data, headers=h)
    r = conn.getresponse()
    return r.status, r.read()


def rss_mib():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def rss_parts_mib():
    """Anonymous (heap, stacks) and file-backed (code, libraries) resident parts."""
    parts = {}
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("RssAnon", "RssFile", "RssShmem"):
                parts[key] = int(rest.split()[0]) / 1024
    return parts.get("RssAnon", -1), parts.get("RssFile", -1) + parts.get("RssShmem", 0)


def database_sessions():
    """The service's sessions on its database, as PostgreSQL counts them."""
    try:
        out = subprocess.run(["psql", "-qAtX", DB_URL, "-c",
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                              "AND pid <> pg_backend_pid()"], capture_output=True, text=True, timeout=10)
        return int(out.stdout.strip())
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return -1


def descriptors():
    return len(os.listdir(f"/proc/{PID}/fd"))


class Client:
    def __init__(self, n):
        self.c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        self.email, self.pw = f"soak{n}-{uuid.uuid4().hex[:6]}@example.org", "pw-soak"
        st, _ = request(self.c, "POST", "/v1/auth/register",
                        {"username": self.email.split("@")[0], "email": self.email, "password": self.pw})
        self.login()
        st, d = request(self.c, "POST", "/v1/wallet", {"name": "soak"}, self.auth)
        self.wallet = json.loads(d)["id"]
        st, d = request(self.c, "GET", "/v1/transaction-type", headers=self.auth)
        self.type = json.loads(d)[0]["id"]
        st, d = request(self.c, "GET", "/v1/subscription-type", headers=self.auth)
        self.subType = json.loads(d)[0]["id"]
        self.txs = []
        # The wallet starts with its lists full: otherwise the longest list
        # (rpp 1500) and the export grow with the wallet during the first
        # minutes, and the memory of the answers in flight with them.
        for start in range(0, PREFILL, 500):
            rows = "".join(f"2024-02-{1 + i % 28:02d}T10:00:00Z,gain,{i % 97}.25,prefilled {i}\r\n"
                           for i in range(start, min(PREFILL, start + 500)))
            st, d = request(self.c, "POST", f"/v1/transaction/import?walletId={self.wallet}", headers=self.auth,
                            raw="date,type,amount,description\r\n" + rows, ctype="text/csv")
            assert st == 200, d

    def login(self):
        st, d = request(self.c, "POST", "/v1/auth/login", {"email": self.email, "password": self.pw})
        self.auth = {"Authorization": "Bearer " + json.loads(d)["token"]}

    def op(self):
        w, a = self.wallet, self.auth
        r = random.random()
        if r < 0.25:
            return request(self.c, "GET", f"/v1/wallet/{w}", headers=a)
        if r < 0.45:
            return request(self.c, "GET", f"/v1/transaction?walletId={w}&rpp={random.choice([20, 100, 1500])}"
                           "&embed=TransactionType", headers=a)
        if r < 0.52:
            return request(self.c, "GET", "/v1/subscription", headers=a)
        if r < 0.65:
            st, d = request(self.c, "POST", "/v1/transaction",
                            {"walletId": w, "transactionTypeId": self.type, "amount": str(random.randint(1, 999)),
                             "description": "soak " + uuid.uuid4().hex}, a)
            if st == 200:
                self.txs.append(json.loads(d)["id"])
                del self.txs[:-50]
            return st, d
        if r < 0.72 and self.txs:
            return request(self.c, "PUT", f"/v1/transaction/{random.choice(self.txs)}",
                           {"description": "edited " + uuid.uuid4().hex}, a)
        if r < 0.79:
            return request(self.c, "GET", f"/v1/wallet/wallet-header?walletId={w}", headers=a)
        if r < 0.84:
            return request(self.c, "GET", f"/v1/wallet/forecast?walletId={w}", headers=a)
        if r < 0.91:
            h = dict(a)
            h["Idempotency-Key"] = uuid.uuid4().hex
            return request(self.c, "POST", "/v1/wallet", {"name": "keyed"}, h)
        if r < 0.93:
            return request(self.c, "POST", "/v1/subscription",
                           {"walletId": w, "subscriptionTypeId": self.subType, "amount": "3"}, a)
        if r < 0.95:
            self.login()
            return 200, b""
        if r < 0.98:
            return request(self.c, "GET", f"/v1/transaction/export?walletId={w}", headers=a)
        rows = "".join(f"2024-01-{d:02d}T10:00:00Z,gain,{d}.5,imported {uuid.uuid4().hex}\r\n" for d in range(1, 29))
        return request(self.c, "POST", f"/v1/transaction/import?walletId={w}",
                       raw="date,type,amount,description\r\n" + rows, ctype="text/csv")


done = [0, 0]
lock = threading.Lock()
stop = threading.Event()


def run(n):
    c = Client(n)
    while not stop.is_set():
        try:
            st, _ = c.op()
            bad = st >= 500
        except Exception:
            bad = True
            c.c.close()
            c.c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        with lock:
            done[0] += 1
            done[1] += bad
        time.sleep(0.02)


def main():
    st, _ = request(http.client.HTTPConnection("127.0.0.1", PORT, timeout=30), "POST", "/v1/api/migrate",
                    {"secretCode": SECRET})
    assert st == 200
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    at_minute = None
    spread = 0.0
    later = []  # (minutes, RSS) after the first minute
    while True:
        time.sleep(10)
        el = time.monotonic() - t0
        rss = rss_mib()
        anon, filed = rss_parts_mib()
        print(f"{el:6.0f} s  RSS {rss:7.1f} MiB  (anon {anon:5.1f}, file {filed:4.1f}, stacks {stacks_mib(PID):5.1f})  "
              f"sessions {database_sessions():3d}  fds {descriptors():5d}  "
              f"requests {done[0]:7d}  failed {done[1]}", flush=True)
        if el >= 60 and at_minute is None:
            at_minute = rss
        elif at_minute is not None:
            spread = max(spread, abs(rss - at_minute))
            later.append((el / 60, rss))
        if el >= MINUTES * 60:
            break
    stop.set()
    print(f"soak: {MINUTES:g} min, {CLIENTS} clients ({PREFILL} rows each to begin with), {done[0]} requests "
          f"({done[1]} failed); RSS at 1 min {at_minute if at_minute is not None else float('nan'):.1f} MiB, "
          f"at the end {rss:.1f} MiB, largest distance from the 1-minute figure {spread:.1f} MiB")
    if len(later) >= 2:
        # One sample holds whatever answers are in flight at that moment;
        # the trend and the medians tell growth from that noise.
        n = len(later)
        mx = sum(m for m, _ in later) / n
        my = sum(r for _, r in later) / n
        slope = sum((m - mx) * (r - my) for m, r in later) / max(1e-9, sum((m - mx) ** 2 for m, _ in later))
        spans = {}
        for m, r in later:
            spans.setdefault(int(m // 2) * 2, []).append(r)
        medians = " ".join(f"{sorted(v)[len(v) // 2]:.1f}" for _, v in sorted(spans.items()))
        print(f"soak: after the first minute RSS {min(r for _, r in later):.1f} to {max(r for _, r in later):.1f} "
              f"MiB, trend {slope:+.2f} MiB/min; median of each 2 minutes: {medians}")


main()
