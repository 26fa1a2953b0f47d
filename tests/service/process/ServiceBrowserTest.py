#!/usr/bin/python3
# The web page in a real browser: headless Chromium, driven through
# chromedriver, signs in to pinmark-service, sees the nodes this test checked
# in from two loopback addresses, the history line after an address change,
# and a node name holding <script> as text; each node's name in DNS (the name
# server given answers nothing, so the laptop's update is pending or failing,
# and the <script> node cannot be published, which the page says as text);
# the session cookie is HttpOnly and SameSite=Strict; signing out ends the
# session. A page on another site (127.0.0.2) forges a sign-in, a sign-out
# and a dyndns2 update through a link while the browser holds the account's
# Basic credentials: none of them changes anything. Through the page's forms
# the person removes two nodes (a name in DNS is then withdrawn), changes the
# password and signs out everywhere, while a second session is open
# elsewhere; the same forms forged by the other site change nothing. At a
# phone's 390 px no element is wider than the screen and no address is split
# across lines. Screenshots of the pages at a desktop's and a phone's width
# go to SCREENSHOT_DIR.
#
#   ServiceBrowserTest.py PINMARK_SERVICE [SCREENSHOT_DIR]
import base64
import hashlib
import http.client
import http.server
import os
import re
import threading
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

SERVICE = sys.argv[1]
SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
DIGEST = "5ebe2294ecd0e0f08eab7690d2a6ee69"  # MD5 of "secret"
SCRIPT_NODE = "<script>alert(1)</script>"
LONG_NODE = "n" * 64  # the longest node name: no page may grow wider for it
# The longest IPv6 addresses there are: a phone must show each on one line.
LONG_IPV6 = ["2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def check_in(port, node, source, digest=DIGEST):
    """The program's check-in, sent from a source address of the loopback network."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        query = urllib.parse.urlencode({"userid": "alice", "enc": digest, "node": node})
        s.sendall(f"POST /includes/r_update.php?{query} HTTP/1.0\r\nContent-Length: 0\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return answer.decode(errors="replace").split("\r\n\r\n", 1)[-1]


def request(port, method, path, form=None, cookies=None, password=None):
    """One request as a script sends it: status, body and the cookies set."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {}
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    if form is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        form = urllib.parse.urlencode(form)
    if password:
        headers["Authorization"] = "Basic " + base64.b64encode(f"alice:{password}".encode()).decode()
    conn.request(method, path, form, headers)
    answer = conn.getresponse()
    body = answer.read().decode(errors="replace")
    set_cookies = dict(c.split(";", 1)[0].split("=", 1) for c in answer.headers.get_all("Set-Cookie") or [])
    conn.close()
    return answer.status, body, set_cookies


def sign_in_elsewhere(port, password):
    """A second session of alice's, as another browser holds one: its cookies."""
    _, _, cookies = request(port, "GET", "/nodes")
    form = cookies.get("pinmark_form", "")
    _, _, session = request(port, "POST", "/signin", {"name": "alice", "password": password, "form": form},
                            {"pinmark_form": form})
    return {"pinmark_form": form, "pinmark_session": session.get("pinmark_session", "")}


def signed_in_elsewhere(port, cookies):
    return "Nodes of alice" in request(port, "GET", "/nodes", cookies=cookies)[1]


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def queued(db, name):
    """The addresses the DNS update queue holds for name's sets, by type."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        return dict(conn.execute("SELECT type, address FROM dns_queue WHERE name = ?", (name,)).fetchall())


# Every element that reaches past the viewport's sides, and every address
# laid out on more than one line (an inline box split across lines has a
# rectangle per line).
LAYOUT = """
for (const d of document.querySelectorAll('details')) d.open = true;
const width = document.documentElement.clientWidth, wide = [], split = [];
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && (r.left < -0.5 || r.right > width + 0.5))
    wide.push(e.tagName + '.' + e.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
}
for (const e of document.querySelectorAll('.ip')) if (e.getClientRects().length !== 1) split.push(e.textContent);
return {width: window.innerWidth, scroll: document.documentElement.scrollWidth, wide: wide, split: split,
        ips: Array.from(document.querySelectorAll('td.move .ip'), e => e.textContent)};
"""


def phone_layout(driver, pages, shots):
    """Each page at a phone's 390 px: nothing wider than the screen, every address on one line."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    try:
        for name, url in pages:
            driver.get(url)
            layout = driver.execute_script(LAYOUT)
            check(layout["width"] == 390, f"{name}: the phone's viewport ({layout['width']} px)")
            check(layout["scroll"] <= 390, f"{name} fits a phone's width ({layout['scroll']} px)")
            check(not layout["wide"], f"{name}: elements wider than the phone: {layout['wide']}")
            check(not layout["split"], f"{name}: addresses split across lines: {layout['split']}")
            if name == "nodes":
                check(all(a in layout["ips"] for a in LONG_IPV6), "the long IPv6 history: " + repr(layout["ips"]))
            if shots:
                shot = driver.execute_cdp_cmd("Page.captureScreenshot", {"captureBeyondViewport": True})
                with open(os.path.join(shots, name + "-phone.png"), "wb") as out:
                    out.write(base64.b64decode(shot["data"]))
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def follow(driver, element):
    """Clicks a link or a form's button and waits until the page it leads to replaced this one."""
    page = driver.find_element(By.TAG_NAME, "html")
    element.click()
    WebDriverWait(driver, 30).until(expected_conditions.staleness_of(page))


def sign_in(driver, base, password):
    driver.get(base + "/nodes")
    driver.find_element(By.NAME, "name").send_keys("alice")
    driver.find_element(By.NAME, "password").send_keys(password)
    follow(driver, driver.find_element(By.CSS_SELECTOR, "button[type=submit]"))


def forger(port):
    """A site of its own on 127.0.0.2 whose pages forge requests to the service."""
    target = f"http://127.0.0.1:{port}"
    update = target + "/nic/update?hostname=laptop.alice.dyn.example.org&myip=10.9.9.9"
    pages = {
        "/signin": f'<form method="post" action="{target}/signin"><input name="name" value="alice">'
                   '<input name="password" value="secret"></form><script>document.forms[0].submit()</script>',
        "/signout": f'<form method="post" action="{target}/signout"></form>'
                    '<script>document.forms[0].submit()</script>',
        "/update": f'<a id="go" href="{update}">a link</a>',
    }
    # The page's own forms, sent from the other site with what they would carry but the token.
    for path, fields in [("/account/password", {"current": "secret", "password": "x", "again": "x"}),
                         ("/account/signout-everywhere", {}), ("/nodes/remove", {"node": "laptop"})]:
        inputs = "".join(f'<input name="{name}" value="{value}">' for name, value in fields.items())
        pages[path] = (f'<form method="post" action="{target}{path}">{inputs}</form>'
                       '<script>document.forms[0].submit()</script>')

    class Pages(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the library's name
            body = ("<!doctype html><html><body>" + pages.get(self.path, "") + "</body></html>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.2:{server.server_address[1]}"


def wait_for_url(driver, url):
    try:
        WebDriverWait(driver, 30).until(expected_conditions.url_to_be(url))
    except TimeoutException:
        pass


def main():
    folder = tempfile.mkdtemp(prefix="pinmark-browser-")
    service = driver = forged = None
    try:
        db = os.path.join(folder, "pinmark.db")
        add = subprocess.run([SERVICE, "account", "add", "alice", "--password-stdin", "--db", db],
                             input="secret\n", capture_output=True, text=True, timeout=60)
        check(add.returncode == 0, "account add: " + add.stderr)
        key = os.path.join(folder, "dns.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("hmac-sha256:pinmark-update:cGlubWFyay10ZXN0LXNlY3JldC0zMi1ieXRlcyEhISE=\n")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            silent = s.getsockname()[1]  # nothing listens there once it is closed
        log = open(os.path.join(folder, "service.log"), "w+")
        service = subprocess.Popen([SERVICE, "--db", db, "--port", "0", "--dns-zone", "dyn.example.org",
                                    "--dns-server", f"127.0.0.1:{silent}", "--dns-key", key],
                                   stdout=log, stderr=subprocess.STDOUT)
        port = 0
        for _ in range(500):
            log.seek(0)
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)\n", log.read())
            if found:
                port = int(found.group(1))
                break
            time.sleep(0.01)
        check(port > 0, "the service did not start")

        check(check_in(port, "laptop", "127.0.0.2") == "127.0.0.2", "laptop from 127.0.0.2")
        check(check_in(port, SCRIPT_NODE, "127.0.0.3") == "127.0.0.3", "the <script> node from 127.0.0.3")
        check(check_in(port, "laptop", "127.0.0.3") == "127.0.0.3", "laptop moved to 127.0.0.3")
        check(check_in(port, LONG_NODE, "127.0.0.5") == "127.0.0.5", "the node of the longest name")
        for query in [f"myip=198.51.100.7,{LONG_IPV6[0]}", f"myipv6={LONG_IPV6[1]}"]:
            answer = request(port, "GET", "/nic/update?hostname=phone.alice.dyn.example.org&" + query,
                             password="secret")[1]
            check(answer.startswith("good "), "phone updated over dyndns2: " + answer)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(folder, "profile"), "--window-size=1280,900"]:
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)
        # A click that submits a form returns before the next page is there:
        # look-ups wait for their element, and the URL is waited for.
        driver.implicitly_wait(30)
        base = f"http://127.0.0.1:{port}"
        forged, other = forger(port)

        # A sign-in forged by another site would sign this browser in as the forger.
        driver.get(other + "/signin")
        wait_for_url(driver, base + "/signin")
        check("did not come from this service's page" in driver.page_source, "the forged sign-in is refused")
        check("pinmark_session" not in [cookie["name"] for cookie in driver.get_cookies()],
              "the forged sign-in left no session: " + repr(driver.get_cookies()))

        driver.get(base + "/")
        check("Pinmark check-in service" in driver.find_element(By.TAG_NAME, "h1").text, "the home page")
        driver.find_element(By.LINK_TEXT, "Sign in to see your nodes").click()
        driver.find_element(By.NAME, "name").send_keys("alice")
        driver.find_element(By.NAME, "password").send_keys("wrong")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        check("Wrong account name or password." in driver.find_element(By.CLASS_NAME, "error").text,
              "a wrong password is told")
        driver.find_element(By.NAME, "password").send_keys("secret")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()

        try:
            WebDriverWait(driver, 30).until(expected_conditions.url_to_be(base + "/nodes"))
        except TimeoutException:
            pass
        check(driver.current_url == base + "/nodes", "signed in onto /nodes: " + driver.current_url)
        check(driver.find_element(By.TAG_NAME, "h1").text == "Nodes of alice", "the nodes page")
        cards = {card.find_element(By.TAG_NAME, "h2").text: card
                 for card in driver.find_elements(By.CSS_SELECTOR, "section.node")}
        names = sorted(cards)
        check(names == [SCRIPT_NODE + " up to date", "laptop up to date", LONG_NODE + " up to date",
                        "phone up to date"],
              "the nodes listed: " + repr(names))
        try:
            driver.switch_to.alert
            check(False, "the node name ran as a script")
        except NoAlertPresentException:
            pass
        driver.implicitly_wait(0)  # the page is there; this look-up must find nothing
        check(not driver.find_elements(By.XPATH, "//main//script"), "no script element in the page")
        driver.implicitly_wait(30)
        laptop = cards.get("laptop up to date")
        if laptop:
            check(laptop.find_element(By.CLASS_NAME, "address").text == "127.0.0.3", "laptop's address")
            change = laptop.find_element(By.CLASS_NAME, "change").text
            check(change.startswith("Last change: 127.0.0.2 \u2192 127.0.0.3, "), "the history line: " + change)
            laptop.find_element(By.TAG_NAME, "summary").click()
            rows = laptop.find_elements(By.CSS_SELECTOR, "details tbody tr")
            check(len(rows) == 1 and rows[0].text.endswith("127.0.0.2 \u2192 127.0.0.3"),
                  "the history table: " + repr([row.text for row in rows]))
            rows = dict(zip([dt.text for dt in laptop.find_elements(By.TAG_NAME, "dt")],
                            [dd.text for dd in laptop.find_elements(By.TAG_NAME, "dd")]))
            check(rows.get("Name in DNS") == "laptop.alice.dyn.example.org", "laptop's name in DNS: " + repr(rows))
            check(rows.get("Address in DNS") == "none yet", "nothing confirmed: " + repr(rows))
            check(re.match(r"(pending|failing since \d{4}-)", rows.get("DNS update", "")), "the update: " + repr(rows))
        script = cards.get(SCRIPT_NODE + " up to date")
        if script:
            check(script.find_element(By.CLASS_NAME, "address").text == "127.0.0.3", "the other node's address")
            reason = script.find_element(By.CSS_SELECTOR, "dd.not-published").text
            check(reason == "not published: the node name holds '<'; only letters, digits and '-' can be published",
                  "why the other node is not in DNS: " + reason)

        cookies = {cookie["name"]: cookie for cookie in driver.get_cookies()}
        check(sorted(cookies) == ["pinmark_form", "pinmark_session"], "the session and form cookies: " + repr(cookies))
        for cookie in cookies.values():
            check(cookie["httpOnly"] is True, cookie["name"] + " is HttpOnly")
            check(cookie.get("sameSite") == "Strict", cookie["name"] + " is SameSite=Strict")
            check(cookie["secure"] is False, "no Secure flag over plain http")
        check(driver.execute_script("return document.cookie") == "", "scripts cannot read the session")

        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            driver.save_screenshot(os.path.join(SHOTS, "nodes-desktop.png"))
        phone_layout(driver, [("nodes", base + "/nodes"), ("account", base + "/account"),
                              ("remove", base + "/nodes/remove?node=" + LONG_NODE)], SHOTS)

        # A sign-out forged by another site leaves the session as it is.
        driver.get(other + "/signout")
        wait_for_url(driver, base + "/signout")
        driver.get(base + "/nodes")
        check(driver.find_element(By.TAG_NAME, "h1").text == "Nodes of alice", "the forged sign-out changed nothing")

        # The browser holds alice's Basic credentials; another site's link to an update must not move her node.
        driver.get(f"http://alice:secret@127.0.0.1:{port}/api/nodes")
        check('"account":"alice"' in driver.page_source, "the browser holds Basic credentials")
        driver.get(other + "/update")
        driver.find_element(By.ID, "go").click()
        wait_for_url(driver, base + "/nic/update?hostname=laptop.alice.dyn.example.org&myip=10.9.9.9")
        check("good" not in driver.page_source, "the forged update was not taken: " + driver.page_source)
        log.seek(0)
        check("an%20update%20by%20another%20site's%20link" in log.read(), "the forged update is refused and logged")
        driver.get(base + "/nodes")
        check("10.9.9.9" not in driver.page_source, "laptop's address is as it was")

        # laptop's own key: made on its card, shown once on the page that answers, fit for a phone.
        laptop = [card for card in driver.find_elements(By.CSS_SELECTOR, "section.node")
                  if card.find_element(By.TAG_NAME, "h2").text.startswith("laptop ")]
        check(len(laptop) == 1, "laptop's card")
        if laptop:
            laptop[0].find_element(By.XPATH, ".//button[text()='Make a key']").click()
            key = driver.find_element(By.CSS_SELECTOR, ".newkey code").text
            check(re.fullmatch(r"[a-z2-7]{4}(-[a-z2-7]{4}){7}", key), "the new key: " + key)
            driver.set_window_size(390, 844)
            width = driver.execute_script("return document.documentElement.scrollWidth")
            check(width <= 390, f"the key's page fits a phone's width ({width} px)")
            if SHOTS:
                driver.save_screenshot(os.path.join(SHOTS, "key-phone.png"))
            driver.set_window_size(1280, 900)
            driver.find_element(By.LINK_TEXT, "Back to your nodes").click()
            check(key not in driver.page_source, "the key is shown once")
            check(driver.find_elements(By.XPATH, "//button[text()='Remove the key']"), "laptop has a key now")

        driver.find_element(By.XPATH, "//button[text()='Sign out']").click()
        check(driver.find_elements(By.NAME, "password"), "signed out onto the sign-in form")
        driver.get(base + "/nodes")
        check(driver.find_elements(By.NAME, "password"), "the session is over")
        if SHOTS:
            driver.save_screenshot(os.path.join(SHOTS, "signin-desktop.png"))

        sign_in(driver, base, "secret")
        # The page's forms sent from another site: none changes anything.
        for path in ["/account/password", "/account/signout-everywhere", "/nodes/remove"]:
            driver.get(other + path)
            wait_for_url(driver, base + path)
            check("did not come from this service's page" in driver.page_source, "the forged POST " + path)
        driver.get(base + "/nodes")
        check(driver.find_element(By.TAG_NAME, "h1").text == "Nodes of alice", "still signed in after the forgeries")
        check(len(driver.find_elements(By.CSS_SELECTOR, "section.node")) == 4, "no node removed by a forgery")
        check(request(port, "GET", "/api/nodes", password="secret")[0] == 200, "the password is as it was")

        # Removing a node: asked on a page of its own; its name leaves DNS.
        laptop_name = "laptop.alice.dyn.example.org."
        check(wait_until(lambda: queued(db, laptop_name).get("A") == "127.0.0.3"), "laptop queued for DNS")
        for node, notice in [
                ("laptop", "Removed the node laptop with its history. Its name laptop.alice.dyn.example.org is "
                           "being withdrawn from DNS (A)."),
                (SCRIPT_NODE, f"Removed the node {SCRIPT_NODE} with its history.")]:
            card = [c for c in driver.find_elements(By.CSS_SELECTOR, "section.node")
                    if c.find_element(By.TAG_NAME, "h2").text.startswith(node + " ")]
            check(len(card) == 1, "the card of " + node)
            if not card:
                continue
            follow(driver, card[0].find_element(By.LINK_TEXT, "Remove this node"))
            check(driver.find_element(By.TAG_NAME, "h1").text == f"Remove the node {node}?", "asked for " + node)
            follow(driver, driver.find_element(By.XPATH, "//button[text()='Remove this node']"))
            check(driver.find_element(By.CLASS_NAME, "done").text == notice, "removed " + node)
        check([c.find_element(By.TAG_NAME, "h2").text for c in driver.find_elements(By.CSS_SELECTOR, "section.node")]
              == [LONG_NODE + " up to date", "phone up to date"], "the removed nodes are gone")
        check(queued(db, laptop_name).get("A") == "", "laptop's A set is to be deleted")
        log.seek(0)
        check("event=node_removed user=alice node=laptop" in log.read(), "the removal is logged")

        # A new password: the current one asked again, the new one twice.
        elsewhere = sign_in_elsewhere(port, "secret")
        check(signed_in_elsewhere(port, elsewhere), "a second session")
        follow(driver, driver.find_element(By.LINK_TEXT, "Account"))
        check(driver.find_element(By.TAG_NAME, "h1").text == "Account alice", "the account page")
        for current, new, again, outcome in [
                ("wrong", "better secret", "better secret", "The current password is wrong; nothing was changed."),
                ("secret", "better secret", "better secreT", "Nothing was changed: the two passwords differ."),
                ("secret", "better secret", "better secret", "The password was changed. Every other session of "
                                                             "alice was signed out; its Pinmarks need the new "
                                                             "password now.")]:
            for name, value in [("current", current), ("password", new), ("again", again)]:
                driver.find_element(By.NAME, name).send_keys(value)
            follow(driver, driver.find_element(By.XPATH, "//button[text()='Change the password']"))
            told = driver.find_element(By.CSS_SELECTOR, ".done, .error").text
            check(told == outcome, "the password form: " + told)
        check(not signed_in_elsewhere(port, elsewhere), "the other session ended with the old password")
        driver.get(base + "/nodes")
        check(driver.find_element(By.TAG_NAME, "h1").text == "Nodes of alice", "this session goes on")
        new_digest = hashlib.md5(b"better secret").hexdigest()
        check(check_in(port, "phone", "127.0.0.4") != "127.0.0.4", "the old password no longer checks in")
        check(check_in(port, "phone", "127.0.0.4", new_digest) == "127.0.0.4", "the new one does")

        # Signing out everywhere ends this session and the other one.
        elsewhere = sign_in_elsewhere(port, "better secret")
        check(signed_in_elsewhere(port, elsewhere), "a second session again")
        driver.get(base + "/account")
        follow(driver, driver.find_element(By.XPATH, "//button[text()='Sign out everywhere']"))
        told = driver.find_element(By.CLASS_NAME, "done").text
        check(told == "Signed out everywhere: 2 sessions of alice ended, this one included.", "told: " + told)
        check(not signed_in_elsewhere(port, elsewhere), "the other session ended")
        driver.get(base + "/nodes")
        check(driver.find_elements(By.NAME, "password"), "this one too")
    except Exception as error:  # noqa: BLE001 - every failure is reported as one
        check(False, f"{type(error).__name__}: {error}")
    finally:
        if driver:
            driver.quit()
        if forged:
            forged.shutdown()
        if service:
            service.terminate()
            service.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
    print("browser test: " + ("passed" if not failures else f"{len(failures)} failed"), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
