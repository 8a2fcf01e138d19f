"""What a request that stays open holds of the worker's memory: a client can
keep a request open for as long as it likes (a body sent a byte at a time),
so what it holds must not grow with the versions of the data file that were
replaced while it waited."""

import os
import socket
import subprocess
import time

import pytest

from vantorell_harness import NGINX, cond, experiment, group, variation
from vantorell_nginx import pages


def version(n):
    """A data file of 3,000 experiments (about 1.2 MB) that every URL text
    targets, each leaving its visitors on the reference; every version is
    a model of its own."""
    return [experiment(100000 * n + i, [group(cond("alpha/"))],
                       [variation(1, 0.0, "http://example.test/variation/%d" % i)],
                       base="http://example.test/base/%06d" % i)
            for i in range(3000)]


def worker_rss_kb(nginx):
    with open("/proc/%d/task/%d/children" % (nginx.proc.pid, nginx.proc.pid)) as f:
        (worker,) = f.read().split()
    with open("/proc/%s/status" % worker) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def fill_memo(nginx, n, urls=130):
    """The version's model, read and its memo of URL results filled, in
    pipelined batches (nginx ends a connection after 100 requests)."""
    for first in range(0, urls, 50):
        batch = range(first, min(first + 50, urls))
        conn = socket.create_connection(("127.0.0.1", nginx.port), timeout=10)
        conn.sendall(b"".join(b"GET /held/%d/%d HTTP/1.1\r\nHost: alpha\r\n%s\r\n"
                              % (n, u, b"Connection: close\r\n" if u == batch[-1] else b"")
                              for u in batch))
        answers = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answers += chunk
        conn.close()
        assert answers.count(b"HTTP/1.1 200 OK") == len(batch)


def held_post(nginx):
    """A POST that promises 100,000 bytes and sends one: decided, then
    waiting for its body."""
    conn = socket.create_connection(("127.0.0.1", nginx.port), timeout=10)
    conn.sendall(b"POST /held/post HTTP/1.1\r\nHost: alpha\r\nContent-Length: 100000\r\n\r\nx")
    return conn


def test_open_requests_hold_no_replaced_model(nginx, versions=4, urls=40):
    # AddressSanitizer keeps freed memory in quarantine: the worker's size
    # then says nothing of what requests hold
    linked = subprocess.run(["ldd", str(NGINX)], capture_output=True, text=True).stdout
    if "ASAN_OPTIONS" in os.environ or "libasan" in linked:
        pytest.skip("AddressSanitizer keeps what is freed")
    # the pages from nginx itself, so that the test waits on nothing else;
    # the POST to an upstream, which reads the whole body before it asks
    pages(nginx)
    nginx.start(directives="        vantorell_module on;\n",
                locations="        location /held/ { root %s; try_files /pages/page =404; }\n"
                          "        location = /held/post { proxy_pass http://echo; }\n"
                          % nginx.prefix)
    # the worker's memory once some versions have come and gone
    for n in range(versions):
        nginx.data.write(version(n))
        fill_memo(nginx, n, urls)
    time.sleep(0.2)
    settled = worker_rss_kb(nginx)

    # as many more, each replaced while a request decided on it waits for
    # its body
    held = []
    for n in range(versions, 2 * versions):
        nginx.data.write(version(n))
        fill_memo(nginx, n, urls)
        held.append(held_post(nginx))
    nginx.data.write(version(2 * versions))
    fill_memo(nginx, 2 * versions, urls)
    time.sleep(0.2)
    grown = worker_rss_kb(nginx) - settled
    for conn in held:
        conn.close()
    # each held version would keep its model and memo: megabytes apiece
    assert grown <= 2048, "the worker grew by %d KiB" % grown
