#!/usr/bin/python3
"""kqtagreport's page in a real browser: sorting and filtering the folder table, no request
leaving the page, nothing from a hostile name becoming an element or a script, and a screenshot.

Exit status 77 (skipped) when Debian's chromium and chromium-driver are not installed."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless  # noqa: E402

HOSTILE = [
    "<img src=x onerror=alert(1)>.pdf",
    "</script><script>alert(2)</script>.docx",
    "\"quoted\" & 'single'.docx",
    "line\nbreak.docx",
    "rtl\u202egpj.exe.pdf",
]
SOURCES = {".pdf": "report-tagged.pdf", ".docx": "letter.docx", ".doc": "letter.doc", ".jpg": "photo-tagged.jpg",
           ".xlsx": "budget.xlsx", ".pptx": "slides.pptx"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def make_tree(root, examples):
    """Folders of different sizes for sorting, names with markup for the escaping."""
    for index, name in enumerate(sorted(os.listdir(examples))):
        if os.path.splitext(name)[1] in SOURCES:
            shutil.copy(os.path.join(examples, name), os.path.join(root, name))
    for folder in range(12):
        directory = os.path.join(root, "projects", "p%02d" % folder)
        os.makedirs(directory)
        for i in range(folder * 3 + 1):
            extension = [".pdf", ".docx", ".jpg", ".xlsx"][i % 4]
            source = SOURCES[extension] if i % 3 else "report-untagged.pdf" if extension == ".pdf" else SOURCES[extension]
            shutil.copy(os.path.join(examples, source), os.path.join(directory, "f%d%s" % (i, extension)))
    for name in HOSTILE:
        # A folder named after it for the folder table; in it the file, whose "/" make folders too.
        path = os.path.join(root, "odd", name.replace("/", "_"), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(os.path.join(examples, SOURCES[os.path.splitext(name)[1]]), path)


def folder_rows(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#folders tbody tr')).map(function (row) {
            return {name: row.cells[0].textContent, files: Number(row.cells[1].getAttribute('data-v')),
                    hidden: row.hidden};
        });""")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--tree", help="report on this tree instead of the test's own (for pictures)")
    parser.add_argument("--screenshot-height", type=int, default=2400, help="at most this tall")
    args = parser.parse_args()
    if not headless.available():
        print("chromium or chromium-driver missing: skipped")
        return 77

    work = tempfile.mkdtemp(prefix="kqtagreport-browser-")
    try:
        tree = args.tree
        if tree is None:
            tree = os.path.join(work, "share")
            os.makedirs(tree)
            make_tree(tree, args.examples)
        scan = subprocess.run([os.path.join(args.bin, "kqtagscan"), "--no-progress", "--meta", "--check",
                               "--format", "jsonl", tree], stdout=subprocess.PIPE, check=False)
        if scan.returncode > 1:
            print("kqtagscan failed")
            return 1
        parts = os.path.join(work, "scan.jsonl")
        with open(parts, "wb") as out:
            out.write(scan.stdout)
        page = os.path.join(work, "report.html")
        subprocess.run([os.path.join(args.bin, "kqtagreport"), parts, "-o", page], check=True)

        with headless.Browser() as browser:
            driver = browser.driver
            url = "file://" + page
            browser.requests()  # the blank start page's own
            driver.get(url)
            check(driver.execute_script("return document.documentElement.className") == "js",
                  "the page's own script runs under its policy")

            rows = folder_rows(driver)
            check(len(rows) > 3, "the folder table has rows")
            driver.find_element("css selector", "#folders thead th[data-col=files] button").click()
            ascending = [row["files"] for row in folder_rows(driver)]
            check(ascending == sorted(ascending), "a click on Files sorts ascending")
            driver.find_element("css selector", "#folders thead th[data-col=files] button").click()
            descending = [row["files"] for row in folder_rows(driver)]
            check(descending == sorted(descending, reverse=True), "a second click sorts descending")
            check(driver.find_element("css selector", "#folders thead th[data-col=files]").get_attribute("aria-sort")
                  == "descending", "the header says how the table is sorted")

            # A card leads to the list of what it counts.
            driver.find_element("css selector", "a.card[href='#unreadable-h']").click()
            check(driver.execute_script("return location.hash") == "#unreadable-h", "a card's link is followed")
            check(driver.execute_script("""
                var top = document.getElementById('unreadable-h').getBoundingClientRect().top;
                return top >= 0 && top < window.innerHeight;"""), "the list a card counts comes into view")

            if args.tree is None:
                box = driver.find_element("id", "folder-filter")
                box.send_keys("projects/p1")
                shown = [row for row in folder_rows(driver) if not row["hidden"]]
                check(len(shown) == 2 and all("projects/p1" in row["name"] for row in shown),
                      "the filter keeps projects/p10 and p11 only: %r" % [row["name"] for row in shown])
                count = driver.find_element("id", "folder-count").text
                check(count == "2 of %d folders" % len(rows), "the filter says what it shows: " + count)
                box.clear()
                box.send_keys("<img")
                shown = [row["name"] for row in folder_rows(driver) if not row["hidden"]]
                check(len(shown) == 1 and shown[0].endswith("<img src=x onerror=alert(1)>.pdf"),
                      "a name with markup is found as text: %r" % shown)

                # Nothing that a name holds became an element, an attribute or a script.
                body = driver.execute_script("return document.body.innerText")
                for name in HOSTILE:
                    visible = name.replace("\n", "\u27e8U+000A\u27e9").replace("\u202e", "\u27e8U+202E\u27e9")
                    check(visible in body, "the page shows %r as text" % name)
                check(driver.execute_script("return document.querySelectorAll('img, b, iframe, object').length") == 0,
                      "no element came from a name")
                check(driver.execute_script("return document.scripts.length") == 2,
                      "only the page's two script elements")
                check(not driver.execute_script("""
                    return Array.from(document.querySelectorAll('*')).some(function (e) {
                        return Array.from(e.attributes).some(function (a) { return /^on/i.test(a.name); });
                    });"""), "no element has an event-handler attribute")
                check(driver.execute_script("return typeof window.alert") == "function", "alert untouched")

            requests = browser.requests()
            check(all(request == url for request in requests), "no request left the page: %r" % requests)
            refused = [line for line in browser.console() if "Content Security Policy" in line]
            check(not refused, "the policy refused nothing: %r" % refused)

            if args.screenshot:
                height = driver.execute_script("return Math.min(document.body.scrollHeight + 40, %d)" % args.screenshot_height)
                driver.set_window_size(1280, height)
                driver.get(url)
                driver.save_screenshot(args.screenshot)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("%d failed" % len(failures))
        return 1
    print("browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
