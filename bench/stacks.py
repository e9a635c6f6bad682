"""The resident memory of a service's coroutine stacks, read from its smaps:
1 MiB writable anonymous mappings right above a one-page guard."""


def stacks_mib(pid):
    total, prev, cur = 0, None, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                prev, cur = cur, (lo, hi, fields[1], len(fields) == 5)
            elif fields[0] == "Rss:" and cur and prev:
                lo, hi, perms, anon = cur
                if (anon and perms == "rw-p" and hi - lo == 1 << 20 and prev[1] == lo and prev[2] == "---p"
                        and prev[1] - prev[0] == 4096):
                    total += int(fields[1])
    return total / 1024
