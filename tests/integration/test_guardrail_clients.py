"""The guardrail against its own clients: what one client can and cannot do
to a variation's errors check, what nginx itself answers for the variation
(limit_req, a client that leaves first), the level the checks are held to,
and requests left out of every count."""

import http.client
import itertools
import re
import socket

import pytest

from vantorell_harness import cond, experiment, group, variation
from vantorell_observe import number, status, the_experiment

EVERYTHING = group(cond(""))
HALF = [experiment(7, [EVERYTHING], [variation(1, 0.5)])]


def codes(predicate, n):
    """n codes of the visitor's own making whose numbers satisfy predicate: a
    client that reads the weights picks its variation."""
    found = []
    for i in itertools.count():
        code = "visitor%09d" % i
        if predicate(number(code)):
            found.append(code)
            if len(found) == n:
                return found


# Both variations are served by an upstream: the backend server below, which
# answers 500 to variation 1's ?boom=1.  The variation's location holds a limit_req zone
# keyed on ?limit= (an empty key is never limited).
CONF = """\
    vantorell_metrics_zone 1m;
    limit_req_zone $arg_limit zone=lim:1m rate=1r/m;
{http}
    server {{
        listen 127.0.0.1:{port} reuseport;
        server_name alpha;
        vantorell_module on;
        vantorell_guardrail stop;
        set_real_ip_from 127.0.0.1;
        real_ip_header X-Forwarded-For;
{directives}
        add_header X-Variation $vantorell_variation always;
        location = /status {{ vantorell_status; }}
        location = /metrics {{ vantorell_status prometheus; }}
        location = /experiment_7_variation_1 {{
            limit_req zone=lim;
            proxy_set_header Host backend;
            proxy_set_header X-Side variation;
            proxy_pass http://127.0.0.1:{port};
        }}
        location /pages/ {{
            proxy_set_header Host backend;
            proxy_pass http://127.0.0.1:{port};
        }}
    }}
    server {{
        listen 127.0.0.1:{port};
        server_name backend;
        location / {{
            set $fail "$http_x_side:$arg_boom";
            if ($fail = "variation:1") {{ return 500; }}
            return 200 "page\\n";
        }}
    }}
"""


def start(nginx, http="", directives="", workers=2):
    nginx.data.write(HALF)
    nginx.workers = workers
    return nginx.start(http=CONF.format(port=nginx.port, http=http, directives=directives))


VARIATION = lambda u: u < 0.45
REFERENCE = lambda u: u > 0.55


def send(nginx, requests, source="127.0.0.1", forwarded=None):
    """Sends (path, code or None) pairs on one keep-alive connection from
    source (X-Forwarded-For: forwarded, when given); the statuses."""
    conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=10,
                                      source_address=(source, 0))
    got = []
    for path, code in requests:
        headers = {"Host": "alpha"}
        if code is not None:
            headers["Cookie"] = "vantorellVisitorCode=" + code
        if forwarded is not None:
            headers["X-Forwarded-For"] = forwarded
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        got.append(r.status)
    conn.close()
    return got


def variations(nginx):
    exp = the_experiment(status(nginx), nginx.data.path, 7)
    return exp, {v["id"]: v for v in exp["variations"]}


STOPPED = re.compile(r"vantorell: experiment 7: variation 1 stopped")


def test_one_client_with_codes_of_its_own_cannot_stop_a_variation(nginx):
    start(nginx)
    # the experiment's ordinary traffic, 600 answers in each variation
    variation_code, reference_code = codes(VARIATION, 1)[0], codes(REFERENCE, 1)[0]
    assert set(send(nginx, [("/pages/p", variation_code), ("/pages/p", reference_code)] * 600)) \
        == {200}
    # then one client, 40 codes of its crafting in variation 1, each sending
    # failures; from one address, whatever X-Forwarded-For it claims beyond
    # what realip trusts
    crafted = codes(VARIATION, 40)
    for code in crafted:
        assert set(send(nginx, [("/pages/p?boom=1", code)] * 10)) == {500}
    exp, got = variations(nginx)
    assert got[1]["errors_check"] == {"responses": 1000, "5xx": 400, "networks": 1}
    assert got[0]["errors_check"] == {"responses": 600, "5xx": 0, "networks": 0}
    # the evidence is there, and the check knows it: one network cannot alarm
    assert exp["errors_check"]["p_value"] < 1e-6
    assert exp["errors_check"]["worst_variation"] == 1
    assert exp["errors_check"]["alarm"] is False
    assert got[1]["stopped"] is False
    assert not STOPPED.search(nginx.log_text())
    assert send(nginx, [("/pages/p", variation_code)]) == [200]


def test_a_variation_failing_for_many_networks_stops(nginx):
    """Half of variation 1's answers are 500, for visitors of 30 networks
    behind a proxy that realip trusts, twenty at a time (ten in each
    variation): the stop comes within 500 responses (docs/metrics.md), on
    whichever worker answers."""
    start(nginx)
    visitors = [(v, r) for v, r in zip(codes(VARIATION, 10), codes(REFERENCE, 10))]
    batch = [r for n, (v, ref) in enumerate(visitors)
             for r in (("/pages/p?boom=%d" % (n % 2), v), ("/pages/p", ref))]
    stopped_after = None
    for i in range(50):
        send(nginx, batch, forwarded="10.%d.%d.7" % (i % 30, i % 30))
        exp, got = variations(nginx)
        if got[1]["stopped"]:
            stopped_after = sum(v["errors_check"]["responses"] for v in got.values())
            break
    assert stopped_after is not None and stopped_after <= 500, (exp, got)
    assert got[1]["errors_check"]["networks"] == 20
    assert len(STOPPED.findall(nginx.log_text())) == 1


def test_requests_the_variation_never_answered_are_not_its_to_check(nginx):
    start(nginx)
    code = codes(VARIATION, 1)[0]
    # limit_req turns the second ?limit=x away with nginx's own 503
    assert send(nginx, [("/pages/p?limit=x", code)] * 4) == [200, 503, 503, 503]
    # 300 POSTs whose body never comes: the client leaves first
    for _ in range(300):
        with socket.create_connection(("127.0.0.1", nginx.port), timeout=10) as s:
            s.sendall(b"POST /pages/p HTTP/1.1\r\nHost: alpha\r\nContent-Length: 1000\r\n"
                      b"Cookie: vantorellVisitorCode=" + code.encode() + b"\r\n\r\npartial")
    # every response is shown by class; the check counts the one answer
    for _ in range(100):
        exp, got = variations(nginx)
        if sum(got[1]["responses"].values()) == 304:
            break
    assert got[1]["responses"]["5xx"] == 3
    assert got[1]["responses"]["4xx"] == 300
    assert got[1]["errors_check"] == {"responses": 1, "5xx": 0, "networks": 0}


@pytest.mark.parametrize("http, said", [
    ("    vantorell_check_level 0;\n", 'vantorell_check_level takes a number from 1e-9 to 0.1, not "0"'),
    ("    vantorell_check_level 0.2;\n", "not \"0.2\""),
    ("    vantorell_check_level 1e-10;\n", "not \"1e-10\""),
    ("    vantorell_check_level -0.001;\n", "not \"-0.001\""),
    ("    vantorell_check_level nan;\n", "not \"nan\""),
    ("    vantorell_check_level 0.01x;\n", "not \"0.01x\""),
    ("    vantorell_check_level '';\n", "not \"\""),
    ("    vantorell_check_level 0.01;\n    vantorell_check_level 0.02;\n", "is duplicate"),
    ("    vantorell_guardrail_networks 0;\n", "value must be between 1 and 64"),
    ("    vantorell_guardrail_networks 65;\n", "value must be between 1 and 64"),
    ("    vantorell_check_level 1e-9;\n    vantorell_guardrail_networks 64;\n", None),
    ("    vantorell_check_level 0.1;\n    vantorell_guardrail_networks 1;\n", None),
])
def test_the_level_and_networks_that_nginx_accepts(nginx, http, said):
    nginx.data.write(HALF)
    ok, output = nginx.check(CONF.format(port=nginx.port, http=http, directives=""))
    assert ok == (said is None), output
    if said is not None:
        assert said in output


def test_the_level_and_networks_on_the_status_pages(nginx):
    start(nginx, http="    vantorell_check_level 0.01;\n    vantorell_guardrail_networks 3;\n",
          workers=1)
    doc = status(nginx)
    assert (doc["check_level"], doc["guardrail_networks"]) == (0.01, 3)
    metrics = nginx.exchange("/metrics").body.decode()
    assert re.search(r"^vantorell_check_level 0\.01$", metrics, re.M)
    assert re.search(r"^vantorell_guardrail_networks 3$", metrics, re.M)
    # with 3 networks, 3 clients are enough
    code = codes(VARIATION, 1)[0]
    for i in range(60):
        send(nginx, [("/pages/p?boom=1", code), ("/pages/p", codes(REFERENCE, 1)[0])] * 10,
             forwarded="10.0.%d.1" % (i % 3))
        if variations(nginx)[1][1]["stopped"]:
            break
    exp, got = variations(nginx)
    assert got[1]["stopped"] is True and got[1]["errors_check"]["networks"] == 3
