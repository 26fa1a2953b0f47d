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
# Basic credentials: none of them changes anything. Screenshots of the
# nodes page at a desktop's and a phone's width go to SCREENSHOT_DIR.
#
#   ServiceBrowserTest.py PINMARK_SERVICE [SCREENSHOT_DIR]
import http.server
import os
import re
import threading
import shutil
import socket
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
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def check_in(port, node, source):
    """The program's check-in, sent from a source address of the loopback network."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        query = urllib.parse.urlencode({"userid": "alice", "enc": DIGEST, "node": node})
        s.sendall(f"POST /includes/r_update.php?{query} HTTP/1.0\r\nContent-Length: 0\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return answer.decode(errors="replace").split("\r\n\r\n", 1)[-1]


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
        check(names == [SCRIPT_NODE + " up to date", "laptop up to date"], "both nodes listed: " + repr(names))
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
            check(len(rows) == 1 and rows[0].text.endswith("127.0.0.2 127.0.0.3"), "the history table")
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
            driver.set_window_size(390, 844)
            time.sleep(0.3)
            driver.save_screenshot(os.path.join(SHOTS, "nodes-phone.png"))
            width = driver.execute_script("return document.documentElement.scrollWidth")
            check(width <= 390, f"the page fits a phone's width ({width} px)")
            driver.set_window_size(1280, 900)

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

        driver.find_element(By.XPATH, "//button[text()='Sign out']").click()
        check(driver.find_elements(By.NAME, "password"), "signed out onto the sign-in form")
        driver.get(base + "/nodes")
        check(driver.find_elements(By.NAME, "password"), "the session is over")
        if SHOTS:
            driver.save_screenshot(os.path.join(SHOTS, "signin-desktop.png"))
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
