"""Counts free of bots and probes, as docs/bots.md configures them: the map of
examples/nginx/bots.conf, which tells crawlers, link previews, monitors and
scripts from browsers by their User-Agent; and the recipes that keep health
checks, and visitors who have not consented, out of experiments."""

import http.client
import os
import re

import pytest

from vantorell_harness import ROOT, cond, experiment, group, variation
from vantorell_nginx import DataFile, Nginx, Response, metrics_server, pages
from vantorell_observe import SHOW, code_with, echoed, shown

BOTS_CONF = ROOT / "examples" / "nginx" / "bots.conf"
# the http-level line that gives a configuration $vantorell_bot
INCLUDE_BOTS = "    include %s;\n" % BOTS_CONF

# ---- User-Agents ------------------------------------------------------------------
# Full strings as these clients send them.

BOTS = {
    "Googlebot smartphone":
        "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.6778.69 Mobile Safari/537.36 "
        "(compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Googlebot desktop":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
        "+http://www.google.com/bot.html) Chrome/131.0.6778.69 Safari/537.36",
    "Googlebot, the short form": "Googlebot/2.1 (+http://www.google.com/bot.html)",
    "Googlebot-Image": "Googlebot-Image/1.0",
    "Google-InspectionTool":
        "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.6778.69 Mobile Safari/537.36 "
        "(compatible; Google-InspectionTool/1.0;)",
    "AdsBot-Google": "AdsBot-Google (+http://www.google.com/adsbot.html)",
    "Mediapartners-Google": "Mediapartners-Google",
    "Storebot-Google":
        "Mozilla/5.0 (X11; Linux x86_64; Storebot-Google/1.0) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/79.0.3945.88 Safari/537.36",
    "GoogleOther": "GoogleOther",
    "Lighthouse":
        "Mozilla/5.0 (Linux; Android 11; moto g power (2022)) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36 Chrome-Lighthouse",
    "bingbot":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; "
        "+http://www.bing.com/bingbot.htm) Chrome/131.0.6778.69 Safari/537.36",
    # a Safari User-Agent with Applebot's name at its end
    "Applebot":
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Version/13.1.1 Safari/605.1.15 "
        "(Applebot/0.1; +http://www.apple.com/go/applebot)",
    "DuckDuckBot": "DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)",
    "YandexBot": "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Baiduspider":
        "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
    "facebookexternalhit":
        "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
    "facebookcatalog": "facebookcatalog/1.0",
    "Twitterbot": "Twitterbot/1.0",
    "Slackbot-LinkExpanded": "Slackbot-LinkExpanded 1.0 (+https://api.slack.com/robots)",
    "LinkedInBot":
        "LinkedInBot/1.0 (compatible; Mozilla/5.0; Apache-HttpClient +http://www.linkedin.com)",
    "Discordbot": "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)",
    "TelegramBot": "TelegramBot (like TwitterBot)",
    "WhatsApp": "WhatsApp/2.23.20.0 A",
    "AhrefsBot": "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "SemrushBot": "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
    "MJ12bot": "Mozilla/5.0 (compatible; MJ12bot/v1.4.8; http://mj12bot.com/)",
    "DotBot":
        "Mozilla/5.0 (compatible; DotBot/1.2; +https://opensiteexplorer.org/dotbot; "
        "help@moz.com)",
    "PetalBot":
        "Mozilla/5.0 (Linux; Android 7.0;) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Mobile Safari/537.36 (compatible; PetalBot;"
        "+https://webmaster.petalsearch.com/site/petalbot)",
    "GPTBot":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
        "+https://openai.com/gptbot)",
    "ChatGPT-User":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; ChatGPT-User/1.0; "
        "+https://openai.com/bot",
    "ClaudeBot":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
        "+claudebot@anthropic.com)",
    "PerplexityBot":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; PerplexityBot/1.0; "
        "+https://perplexity.ai/perplexitybot)",
    "CCBot": "CCBot/2.0 (https://commoncrawl.org/faq/)",
    "Bytespider":
        "Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Mobile Safari/537.36 (compatible; Bytespider; spider-feedback@bytedance.com)",
    "Amazonbot":
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Amazonbot/0.1; "
        "+https://developer.amazon.com/support/amazonbot) Chrome/119.0.6045.214 Safari/537.36",
    "UptimeRobot": "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
    "Pingdom": "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)",
    "Pingdom page speed":
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/61.0.3163.100 Safari/537.36 PingdomPageSpeed/1.0 "
        "(pingbot/2.0; +http://www.pingdom.com/)",
    "ELB health check": "ELB-HealthChecker/2.0",
    "Kubernetes probe": "kube-probe/1.29",
    "HeadlessChrome":
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "HeadlessChrome/131.0.0.0 Safari/537.36",
    "curl": "curl/7.88.1",
    "Wget": "Wget/1.21.3",
    "python-requests": "python-requests/2.31.0",
    "aiohttp": "Python/3.11 aiohttp/3.9.1",
    "Go": "Go-http-client/1.1",
    "Java": "Java/17.0.9",
    "Apache HttpClient": "Apache-HttpClient/4.5.14 (Java/17.0.9)",
    "node-fetch": "node-fetch/1.0 (+https://github.com/bitinn/node-fetch)",
    "no User-Agent": None,
}

BROWSERS = {
    "Chrome, Windows":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Chrome, macOS":
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Chrome, Linux":
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Chrome, Android":
        "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
    "Chrome, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1",
    "Safari, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1",
    "Safari, macOS and iPadOS":
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Version/18.1 Safari/605.1.15",
    "Firefox, Windows":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Firefox, Linux":
        "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Firefox, Android": "Mozilla/5.0 (Android 14; Mobile; rv:133.0) Gecko/133.0 Firefox/133.0",
    "Firefox, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) FxiOS/133.0 Mobile/15E148 Safari/605.1.15",
    "Edge, Windows":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0",
    "Edge, Android":
        "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36 EdgA/131.0.0.0",
    "Samsung Internet":
        "Mozilla/5.0 (Linux; Android 14; SAMSUNG SM-S918B) AppleWebKit/537.36 "
        "(KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36",
    "Opera":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 OPR/115.0.0.0",
    "Yandex Browser":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/128.0.0.0 YaBrowser/24.10.0.0 Safari/537.36",
    "Silk, Fire tablet":
        "Mozilla/5.0 (Linux; Android 9; KFTRWI) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Silk/131.3.1 like Chrome/131.0.6778.200 Safari/537.36",
    # a phone whose model holds "bot"
    "Samsung Internet on a Cubot":
        "Mozilla/5.0 (Linux; Android 11; CUBOT X30) AppleWebKit/537.36 "
        "(KHTML, like Gecko) SamsungBrowser/25.0 Chrome/121.0.0.0 Mobile Safari/537.36",
    "an app's WebView on a Cubot":
        "Mozilla/5.0 (Linux; Android 12; CUBOT KINGKONG 7 Build/SP1A.210812.016; wv) "
        "AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/131.0.6778.39 "
        "Mobile Safari/537.36",
    # browsers and in-app browsers of the companies whose fetchers are caught
    "DuckDuckGo browser, Android":
        "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Version/4.0 Chrome/131.0.6778.39 Mobile DuckDuckGo/5 Safari/537.36",
    "Google app, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) GSA/343.0.695551749 Mobile/15E148 Safari/604.1",
    "Facebook in-app browser, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Mobile/15E148 [FBAN/FBIOS;FBAV/482.0.0.46.108;FBBV/659540707;"
        "FBDV/iPhone15,2;FBMD/iPhone;FBSN/iOS;FBSV/17.6.1;FBSS/3;FBID/phone;FBLC/en_US;FBOP/5]",
    "Instagram in-app browser, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Mobile/15E148 Instagram 350.1.0.32.107 (iPhone15,2; iOS 17_6_1; "
        "en_US; en; scale=3.00; 1179x2556; 645317427)",
    "LinkedIn in-app browser, iOS":
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6_1 like Mac OS X) AppleWebKit/605.1.15 "
        "(KHTML, like Gecko) Mobile/15E148 [LinkedInApp]/9.30.1833",
    "Telegram in-app browser, Android":
        "Mozilla/5.0 (Linux; Android 14; Pixel 8 Build/AP2A.240905.003; wv) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Version/4.0 Chrome/128.0.6613.146 Mobile Safari/537.36 "
        "Telegram-Android/11.1.3 (Google Pixel 8; Android 14; SDK 34; HIGH)",
    "Slack desktop app":
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Slack/4.41.97 Chrome/130.0.6723.59 Electron/33.0.2 "
        "Safari/537.36 Sonic Slack_SSB/4.41.97",
    "Discord desktop app":
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) discord/1.0.9171 Chrome/128.0.6613.186 Electron/32.2.2 "
        "Safari/537.36",
}

# name: (User-Agent or None, the map's value)
AGENTS = {**{name: (agent, "1") for name, agent in BOTS.items()},
          **{name: (agent, "") for name, agent in BROWSERS.items()}}


# ---- bots.conf's map ----------------------------------------------------------------

@pytest.fixture(scope="module")
def bots_nginx(tmp_path_factory, upstream):
    """One nginx for the whole table: bots.conf included at the http level,
    the map's value on every answer in X-Bot, between brackets so that an
    empty value still shows."""
    prefix = tmp_path_factory.mktemp("bots")
    os.chmod(prefix, 0o755)
    instance = Nginx(prefix, upstream, DataFile(prefix / "data.json"))
    instance.start(http=INCLUDE_BOTS + instance.server(
        directives='        add_header X-Bot "[$vantorell_bot]" always;\n'))
    yield instance
    instance.stop()
    instance.assert_healthy()


@pytest.mark.parametrize("name", list(AGENTS))
def test_bots_conf_tells_bots_from_browsers(bots_nginx, name):
    agent, expected = AGENTS[name]
    r = bots_nginx.exchange("/page", headers=[("User-Agent", agent)] if agent else [])
    assert r.status == 200
    assert r.header("X-Bot") == "[%s]" % expected, agent


# ---- vantorell_uncounted --------------------------------------------------------------

VARIATION_CODE = code_with(lambda u: u < 0.45)
REFERENCE_CODE = code_with(lambda u: u > 0.55)


def test_bots_are_assigned_as_visitors_and_counted_by_nothing(nginx):
    """A bot gets its cookie and its variation as any visitor does (serving it
    otherwise would be cloaking), and no count, check or stop sees it: its
    requests are `uncounted`.  Here the bots of 30 networks find variation 1
    failing; only the visitors' requests count, and they find nothing wrong."""
    nginx.data.write([experiment(5, [group(cond(""))], [variation(6, 0.5)])])
    pages(nginx)
    nginx.workers = 2
    nginx.start(http=INCLUDE_BOTS + "    vantorell_metrics_zone 1m;\n"
                "    vantorell_guardrail_networks 2;\n" + metrics_server(
        nginx, "        vantorell_uncounted $vantorell_bot;\n"
               "        vantorell_guardrail stop;\n",
        "        location = /experiment_5_variation_6 {\n"
        "            if ($vantorell_bot) { return 500; }\n"
        "            return 200 \"variation\\n\";\n"
        "        }\n"))
    for agent, code in [(BOTS["Googlebot smartphone"], VARIATION_CODE),
                        (BOTS["UptimeRobot"], REFERENCE_CODE), (None, VARIATION_CODE)]:
        headers = [("Cookie", "vantorellVisitorCode=" + code)]
        r = nginx.exchange("/pages/page", headers=headers
                           + ([("User-Agent", agent)] if agent else []))
        # assigned as usual: the same variation, the cookie refreshed
        assert r.status == (500 if code == VARIATION_CODE else 200)
        assert code in r.header("Set-Cookie")
    statuses = {}
    for i in range(600):
        agent = BOTS["bingbot"] if i % 2 else BROWSERS["Firefox, Windows"]
        conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=10,
                                          source_address=("127.0.%d.1" % (i % 30 + 1), 0))
        conn.request("GET", "/pages/page", headers={"Host": "alpha", "User-Agent": agent})
        r = conn.getresponse()
        r.read()
        conn.close()
        statuses[r.status] = statuses.get(r.status, 0) + 1
    assert statuses.get(500, 0) > 100

    doc = nginx.exchange("/status").json()
    [f] = [f for f in doc["data_files"] if f["path"] == str(nginx.data.path)]
    counted = {k: v for k, v in f["requests"].items() if v}
    assert counted["uncounted"] == 303
    assert counted["reference"] + counted["redirected"] == 300
    [exp] = f["experiments"]
    got = {v["id"]: v for v in exp["variations"]}
    assert sum(v["assignments"] for v in got.values()) == 300
    assert sum(sum(v["responses"].values()) for v in got.values()) == 300
    assert got[6]["responses"]["5xx"] == 0 and got[6]["errors_check"]["5xx"] == 0
    assert not got[6]["stopped"] and exp["errors_check"]["alarm"] is False
    metrics = nginx.exchange("/metrics").body.decode()
    assert re.search(r'^vantorell_requests_total\{data_file="%s",outcome="uncounted"\} 303$'
                     % re.escape(str(nginx.data.path)), metrics, re.M)


# ---- recipes: health checks and consent ------------------------------------------

# docs/bots.md's recipes, as written there.  The health checks come from
# PROBE, an address of this host that is not nginx's.
PROBE = "127.0.0.2"
RECIPES = """\
    geo $remote_addr $vantorell_probe {
        default       "";
        %s/32  true;
    }

    map $cookie_consent $vantorell_no_consent {
        "yes"    "";
        default  "true";
    }
""" % PROBE

# alpha asks for consent, beta does not; both keep their health checks out
SITE = """\
    server {{
        listen 127.0.0.1:{port};
        server_name {name};
        vantorell_module on;
        proxy_set_header vantorell-experiment $vantorell_experiments;
{show}
        location / {{
            vantorell_ignore "{ignore}";
            proxy_pass http://echo;
        }}
        location = /healthz {{
            vantorell_ignore true;
            proxy_pass http://echo;
        }}
        location ~ ^/experiment_\\d+_variation_\\d+$ {{
            internal;
            proxy_pass http://echo;
        }}
    }}
"""

CODE = "visitor000000042"
VARIATION = "/experiment_5_variation_6"

# name: (server, path, from PROBE, cookies, assigned)
RECIPE_CASES = {
    "no consent": ("alpha", "/page", False, "", False),
    "consent refused": ("alpha", "/page", False, "consent=no", False),
    "consent given": ("alpha", "/page", False, "consent=yes", True),
    "consent given, a returning visitor": (
        "alpha", "/page", False, "consent=yes; vantorellVisitorCode=" + CODE, True),
    "consent withdrawn, the code still held": (
        "alpha", "/page", False, "vantorellVisitorCode=" + CODE, False),
    "consent given, from the probe's address": ("alpha", "/page", True, "consent=yes", False),
    "consent given, the health check's path": ("alpha", "/healthz", False, "consent=yes", False),
    "no consent asked": ("beta", "/page", False, "", True),
    "no consent asked, from the probe's address": ("beta", "/page", True, "", False),
    "no consent asked, the health check's path": ("beta", "/healthz", False, "", False),
}


def request_from(nginx, source, path, headers, host):
    """nginx.request, sent from the address source: the answer, with the
    outcomes it added to the status page's counters in .counted."""
    before = nginx.outcomes()
    conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=10,
                                      source_address=(source, 0))
    conn.request("GET", path, headers={"Host": host, "Connection": "close", **dict(headers)})
    resp = conn.getresponse()
    result = Response(resp.status, resp.getheaders(), resp.read())
    conn.close()
    after = nginx.outcomes()
    result.counted = {k: after.get(k, 0) - before.get(k, 0) for k in set(before) | set(after)
                      if after.get(k, 0) != before.get(k, 0)}
    return result


@pytest.mark.parametrize("name", list(RECIPE_CASES))
def test_health_check_and_consent_recipes(nginx, name):
    host, path, from_probe, cookies, assigned = RECIPE_CASES[name]
    nginx.data.write([experiment(5, [group(cond(""))], [variation(6, 1.0)])])
    nginx.counting = True
    sites = "".join(SITE.format(port=nginx.port, name=site, show=SHOW, ignore=ignore)
                    for site, ignore in (("alpha", "$vantorell_probe$vantorell_no_consent"),
                                         ("beta", "$vantorell_probe")))
    nginx.start(http=RECIPES + sites)
    # a client's own experiments header must never reach the application
    headers = [("vantorell-experiment", "5=6")]
    if cookies:
        headers.append(("Cookie", cookies))
    if from_probe:
        r = request_from(nginx, PROBE, path, headers, host)
    else:
        r = nginx.request(path, headers=headers, host=host)
    assert r.status == 200
    if assigned:
        assert r.json()["path"] == VARIATION
        (cookie,) = r.all("Set-Cookie")
        assert cookie.startswith("vantorellVisitorCode=")
        if CODE in cookies:
            assert cookie.startswith("vantorellVisitorCode=%s;" % CODE)
        assert shown(r, "experiments") == "5=6"
        assert echoed(r, "vantorell-experiment") == ["5=6"]
        assert r.counted == {"redirected": 1}
    else:
        # the page asked for, as the module never saw the request: no cookie
        # given or refreshed, no assignment, nothing told to the application
        assert r.json()["path"] == path
        assert r.all("Set-Cookie") == []
        assert shown(r) == (None,) * 5
        assert echoed(r, "vantorell-experiment") == []
        assert r.counted == {"ignored": 1}
