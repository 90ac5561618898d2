#!/usr/bin/python3
"""kqtagreport's workbook read back by two readers that are not ours, openpyxl and LibreOffice
(headless, each sheet converted to CSV with an explicit filter), over a scan of a tree whose
names look like formulas, numbers, dates and escapes, hold quotes, line breaks, right-to-left
marks, Cyrillic and bytes that are not UTF-8: every cell equals its JSON lines row's value, no
cell is a formula, the totals are kqtagscan's --summary, and the rows split across sheets.

Exit status 77 (skipped) when python3-openpyxl or LibreOffice is not installed."""

import argparse
import base64
import csv
import glob
import io
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

try:
    import openpyxl
except ImportError:
    openpyxl = None

NAMES = [
    "=1+1.docx", '=HYPERLINK("http:x","click").docx', "+cmd|calc.docx", "@SUM(1).docx", "-2+3.pdf",
    "\"quoted\" & 'single'.docx", "line\nbreak.doc", "cr\rreturn.doc", "tab\tname.pdf", "rtl\u202egpj.exe.pdf",
    "письмо.docx", "_x0041_.docx", "_x005F_x0041_.docx", "0012.pdf", "1e5.pdf", "TRUE.docx", "2024-01-01.pdf",
    " spaces around .docx", "ctl\x01char.pdf", "\ufeffbom.jpg", "<b>markup.xlsx",
]
BYTE_NAMES = [b"not-utf8-\xff\xfe.jpg", b"half-\xd0.docx"]
FOLDER_OPERANDS = ["0012", "2024-01-01", "TRUE", "=2+2"]
SOURCES = {".pdf": "report-tagged.pdf", ".docx": "letter.docx", ".doc": "letter.doc", ".jpg": "photo-tagged.jpg",
           ".xlsx": "budget.xlsx"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def make_tree(root, examples):
    """The hostile names, in the top folder and in folders named like formulas; ordinary files
    tagged, untagged, changed since optimized and damaged beside them."""
    for name in sorted(os.listdir(examples)):
        if os.path.splitext(name)[1] in SOURCES or name.endswith(".ppt") or name.endswith(".pptx"):
            shutil.copy(os.path.join(examples, name), os.path.join(root, name))
    for folder in ["", "=SUM(A1:A9)", "папка \"x\"\n2"]:
        directory = os.path.join(root, folder)
        os.makedirs(directory, exist_ok=True)
        for name in NAMES:
            shutil.copy(os.path.join(examples, SOURCES[os.path.splitext(name)[1]]), os.path.join(directory, name))
    for name in BYTE_NAMES:
        extension = os.path.splitext(name)[1].decode()
        shutil.copy(os.path.join(examples, SOURCES[extension]), os.path.join(os.fsencode(root), name))
    with open(os.path.join(root, "damaged.docx"), "wb") as f:
        f.write(b"PK\x03\x04 not really")
    # A folder deeper than the path limit, which the scan cannot read.
    here = os.open(".", os.O_RDONLY)
    try:
        os.chdir(root)
        for _ in range(22):
            os.mkdir("d" * 200)
            os.chdir("d" * 200)
        shutil.copy(os.path.join(examples, "letter.docx"), "deep.docx")
    finally:
        os.fchdir(here)
        os.close(here)
    # Scanned as PATHs of their own, so that a Directory reads like a number, a date, a boolean.
    for folder in FOLDER_OPERANDS:
        os.makedirs(os.path.join(root, "..", folder))
        shutil.copy(os.path.join(examples, "letter.docx"), os.path.join(root, "..", folder, "letter.docx"))


def run(arguments, cwd, accept=(0,)):
    result = subprocess.run(arguments, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode not in accept:
        raise SystemExit("%s: exit %d: %s" % (arguments[0], result.returncode, result.stderr.decode(errors="replace")))
    return result


def decode_xstring(text):
    """The workbook format's escape of a UTF-16 unit, "_xHHHH_", as its standard defines it;
    openpyxl hands inline strings over undecoded."""
    if text is None:
        return None
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def summary_counts(text):
    """'  label: N' lines of --summary, nested keys as 'section/label'."""
    counts, section = {}, ""
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped == "kqtagscan summary" or not line.startswith(" "):
            continue
        indent = len(line) - len(line.lstrip(" "))
        if ": " not in stripped:
            section = stripped
            continue
        label, value = stripped.rsplit(": ", 1)
        if indent == 2:
            section = label
        counts[label if indent == 2 else section + "/" + label] = int(value)
    return counts


def column_key(header):
    return "path_base64" if header.startswith("Path Bytes") else header.lower().replace(" ", "_")


def expected_cells(row, headers):
    """What each column of a row's line must hold, as (type, value): 's' text, 'n' number, 'b' flag."""
    cells = []
    errors = row.get("errors", [])
    for header in headers:
        key = column_key(header)
        value = row.get(key)
        if value is None and key in ("directory", "name") and "directory" not in row and "name" not in row:
            parent, _, last = row["path"].rpartition("/")
            value = parent if key == "directory" else last
        if value is None:
            cells.append(("s", "<error>") if key in errors else (None, None))
        elif isinstance(value, bool):
            cells.append(("b", value))
        elif isinstance(value, int):
            cells.append(("n", value) if abs(value) <= 2 ** 53 else ("s", str(value)))
        else:
            cells.append(("s", value))
    return cells


def check_no_formula(path):
    """No formula anywhere, and only inline text, numbers and booleans in the sheets."""
    with zipfile.ZipFile(path) as book:
        for name in book.namelist():
            if not name.startswith("xl/worksheets/"):
                continue
            xml = book.read(name).decode()
            check("<f>" not in xml and "<f " not in xml, "%s holds a formula" % name)
            kinds = set(re.findall(r'<c r="[A-Z]+[0-9]+"(?: s="[0-9]+")?(?: t="([a-zA-Z]+)")?', xml))
            check(kinds <= {"", "inlineStr", "b"}, "%s has cells of types %s" % (name, kinds))
        check(not any(n.startswith("xl/calcChain") for n in book.namelist()), "a calculation chain")


def check_files_sheet(book, rows, sheets):
    """Every row on the Files sheets, in walk order, each cell its row's value with its type."""
    headers = [cell.value for cell in book[sheets[0]][1]]
    keys = set()
    for row in rows:
        keys.update(k for k in row if k not in ("path", "errors"))
        # The exact bytes of the directory and the name are those of the path.
        for part in ("directory", "name"):
            if part + "_base64" in row:
                keys.discard(part + "_base64")
                path = base64.b64decode(row["path_base64"])
                check(path.endswith(base64.b64decode(row["name_base64"])) if part == "name" else
                      path.startswith(base64.b64decode(row["directory_base64"])), "%s bytes of %r" % (part, row["path"]))
    # Every member a row has is in a column.
    check(keys <= {column_key(h) for h in headers}, "members without a column: %s" %
          (keys - {column_key(h) for h in headers}))
    index = 0
    for sheet_name in sheets:
        sheet = book[sheet_name]
        check([c.value for c in sheet[1]] == headers, "%s: header differs" % sheet_name)
        check(sheet.freeze_panes == "A2", "%s: header not frozen: %s" % (sheet_name, sheet.freeze_panes))
        last = openpyxl.utils.get_column_letter(len(headers))
        check(sheet.auto_filter.ref == "A1:%s%d" % (last, sheet.max_row),
              "%s: filter %s" % (sheet_name, sheet.auto_filter.ref))
        for line in sheet.iter_rows(min_row=2):
            if index >= len(rows):
                check(False, "%s: more lines than rows" % sheet_name)
                break
            row = rows[index]
            for cell, (kind, value) in zip(line, expected_cells(row, headers)):
                where = "%s!%s (%r)" % (sheet_name, cell.coordinate, row["path"])
                if kind is None:
                    check(cell.value is None, "%s: %r, expected blank" % (where, cell.value))
                elif kind == "s":
                    check(cell.data_type == "s" and decode_xstring(cell.value) == value,
                          "%s: %r (%s), expected text %r" % (where, cell.value, cell.data_type, value))
                elif kind == "b":
                    check(cell.data_type == "b" and cell.value is value, "%s: %r, expected %r" % (where, cell.value, value))
                else:
                    check(cell.data_type == "n" and cell.value == value, "%s: %r, expected %r" % (where, cell.value, value))
            index += 1
    check(index == len(rows), "%d lines for %d rows" % (index, len(rows)))
    return headers


def check_widths(sheet, column, texts):
    width = sheet.column_dimensions[openpyxl.utils.get_column_letter(column)].width
    widest = max(len(t) for t in texts)
    check(width >= min(widest, 80), "%s column %d: width %s for text %d wide" % (sheet.title, column, width, widest))


def summary_values(book):
    values = {}
    for label, value, *_ in book["Summary"].iter_rows(values_only=True):
        if label is not None and value is not None:
            values[label] = value
    return values


def libreoffice_csv(soffice, path, work):
    """Each sheet as CSV: comma, double quote, UTF-8, text quoted, values as shown, no formulas
    (a formula would show its result), all sheets."""
    out = os.path.join(work, "csv")
    profile = "file://" + os.path.join(work, "lo-profile")
    run([soffice, "-env:UserInstallation=" + profile, "--headless", "--convert-to",
         "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,true,true,true,false,false,-1", "--outdir", out, path], work)
    stem = os.path.splitext(os.path.basename(path))[0]
    sheets = {}
    for name in glob.glob(os.path.join(out, stem + "-*.csv")):
        with open(name, encoding="utf-8", newline="") as f:
            sheets[os.path.basename(name)[len(stem) + 1:-4]] = list(csv.reader(f))
    return sheets


def shown(kind, value):
    """A cell as LibreOffice's CSV shows it."""
    if kind is None:
        return ""
    if kind == "b":
        return "TRUE" if value else "FALSE"
    if kind == "n":
        return str(value)
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--examples", required=True)
    args = parser.parse_args()
    args.examples = os.path.abspath(args.examples)
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if openpyxl is None or soffice is None:
        print("python3-openpyxl or LibreOffice missing: skipped")
        return 77
    scanner, report = (os.path.join(os.path.abspath(args.bin), p) for p in ("kqtagscan", "kqtagreport"))

    work = tempfile.mkdtemp(prefix="kqtagreport-workbook-")
    try:
        top = os.path.join(work, "top")
        os.makedirs(top)
        make_tree(top, args.examples)
        scan = ["--no-progress", "--check", "--format", "jsonl", "top"] + FOLDER_OPERANDS
        jsonl = run([scanner, "--meta"] + scan, work, (0, 1)).stdout
        with open(os.path.join(work, "scan.jsonl"), "wb") as f:
            f.write(jsonl)
        lines = [json.loads(line) for line in jsonl.decode().splitlines()]
        rows = [line for line in lines if "path" in line]
        expected = summary_counts(run([scanner, "--summary"] + scan, work, (0, 1)).stderr.decode())
        check(len(rows) > 3 * len(NAMES), "only %d rows" % len(rows))
        run([report, "scan.jsonl", "-o", "audit.xlsx"], work)
        path = os.path.join(work, "audit.xlsx")

        check_no_formula(path)
        book = openpyxl.load_workbook(path)
        check(book.sheetnames == ["Summary", "Needs a look", "Folders", "Files"], "sheets %s" % book.sheetnames)
        headers = check_files_sheet(book, rows, ["Files"])
        files = book["Files"]
        check_widths(files, headers.index("Name") + 1, [r["name"] for r in rows])
        check_widths(files, headers.index("Directory") + 1, [r["directory"] for r in rows])

        # The totals are the scan's own summary.
        totals = summary_values(book)
        for label, key in [("Files seen", "files seen"), ("Files read", "files read"), ("Rows", "rows written"),
                           ("Tagged", "tagged"), ("Unreadable files", "unreadable files"),
                           ("Unreadable directories", "unreadable directories"),
                           ("Changed since optimization", "changed since optimization")]:
            check(totals.get(label) == expected.get(key), "%s: %r, summary %r" % (label, totals.get(label),
                                                                                 expected.get(key)))
        check(expected.get("tagged", 0) > 0 and expected.get("changed since optimization", 0) > 0,
              "the tree has tagged and changed files: %s" % expected)
        kinds = {r[0]: r for r in book["Summary"].iter_rows(values_only=True) if r[0] in
                 {"word", "excel", "powerpoint", "jpeg", "pdf"}}
        for key, count in expected.items():
            if key.startswith("tagged/"):
                check(kinds.get(key[7:], (None, None, None))[2] == count, "tagged %s: summary %d" % (key[7:], count))
            if key.startswith("tagged by version/"):
                check(totals.get(key[18:]) == count, "version %s: %r, summary %d" % (key[18:], totals.get(key[18:]),
                                                                                      count))

        # The files that need a look, all of them.
        look = [(decode_xstring(r[0]), decode_xstring(r[1])) for r in
                book["Needs a look"].iter_rows(min_row=2, values_only=True)]
        wanted = [(r["directory"], r["name"]) for r in rows
                  if r.get("changed_since_optimized") or r.get("copies_disagree") or r.get("status") == "unreadable"]
        check(look == wanted and wanted, "needs a look: %d lines for %d files" % (len(look), len(wanted)))
        folders = list(book["Folders"].iter_rows(min_row=2, values_only=True))
        # An unreadable folder is counted where it lies, as a file is.
        counted = [r for r in rows if r.get("kind") != "directory" or r.get("status") == "unreadable"]
        check(sum(f[1] for f in folders) == len(counted), "the folders count %d files of %d" %
              (sum(f[1] for f in folders), len(counted)))
        check(any(decode_xstring(f[0]).endswith("/=SUM(A1:A9)") for f in folders), "no folder =SUM(A1:A9)")

        # LibreOffice: the same values, each sheet exported.
        sheets = libreoffice_csv(soffice, path, work)
        check(set(sheets) == {"Summary", "Needs a look", "Folders", "Files"}, "LibreOffice sheets %s" % list(sheets))
        lo_files = sheets.get("Files", [])
        check(lo_files[:1] == [headers], "LibreOffice header %s" % lo_files[:1])
        check(len(lo_files) == len(rows) + 1, "LibreOffice: %d lines for %d rows" % (len(lo_files) - 1, len(rows)))
        for row, line in zip(rows, lo_files[1:]):
            want = [shown(kind, value) for kind, value in expected_cells(row, headers)]
            got = line + [""] * (len(want) - len(line))
            check(got == want, "LibreOffice line of %r:\n  %r\n  expected %r" % (row["path"], got, want))
        lo_names = {line[headers.index("Name")] for line in lo_files[1:]}
        lo_directories = {line[headers.index("Directory")] for line in lo_files[1:]}
        check(set(FOLDER_OPERANDS) <= lo_directories, "LibreOffice lacks folders: %s" % (set(FOLDER_OPERANDS) -
                                                                                         lo_directories))
        for name in ["=1+1.docx", '=HYPERLINK("http:x","click").docx', "+cmd|calc.docx", "@SUM(1).docx",
                     "письмо.docx", "_x0041_.docx", "2024-01-01.pdf", "rtl\u202egpj.exe.pdf", "not-utf8-\ufffd\ufffd.jpg"]:
            check(name in lo_names, "LibreOffice lacks the name %r" % name)
        lo_totals = {line[0]: line[1] for line in sheets.get("Summary", []) if len(line) > 1 and line[0]}
        check(lo_totals.get("Rows") == str(expected.get("rows written")), "LibreOffice Rows %r" % lo_totals.get("Rows"))

        # The split across sheets, with a small limit for the test.
        run([report, "scan.jsonl", "--sheet-rows", "7", "-o", "split.xlsx"], work)
        split = openpyxl.load_workbook(os.path.join(work, "split.xlsx"))
        parts = -(-len(rows) // 7)
        names = ["Files"] + ["Files %d" % k for k in range(2, parts + 1)]
        check(split.sheetnames == ["Summary", "Needs a look", "Folders"] + names, "split sheets %s" % split.sheetnames)
        check(all(split[n].max_row <= 8 for n in names), "a sheet with more than 7 rows")
        check_files_sheet(split, rows, names)
        check(any("Files 2" not in n for n in names) and "and those after it" in
              " ".join(str(r[0]) for r in split["Summary"].iter_rows(values_only=True)), "the summary names the sheets")

        # A write that fails half way (files limited to 16 KiB, as a full disk would stop them)
        # leaves the old file and nothing in TMPDIR, however the library takes it.
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        with open(os.path.join(work, "old.xlsx"), "wb") as f:
            f.write(b"last week's audit")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        failed = subprocess.run([report, "scan.jsonl", "-o", "old.xlsx"], cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=scratch), preexec_fn=small_files)
        with open(os.path.join(work, "old.xlsx"), "rb") as f:
            kept = f.read()
        check(failed.returncode == 2 and b"kqtagreport: old.xlsx: " in failed.stderr and kept == b"last week's audit"
              and os.listdir(scratch) == [], "a failed write: exit %d, %r, file %r, left %r" %
              (failed.returncode, failed.stderr, kept[:20], os.listdir(scratch)))

        # A stopped scan says so at the top and in the title.
        end = lines[-1]
        end["kqtagscan_end"].update({"complete": False, "stopped_by": "SIGTERM"})
        with open(os.path.join(work, "stopped.jsonl"), "wb") as f:
            f.write(b"".join(line + b"\n" for line in jsonl.splitlines()[:-1]) + json.dumps(end).encode() + b"\n")
        run([report, "stopped.jsonl", "-o", "stopped.xlsx"], work)
        stopped = openpyxl.load_workbook(os.path.join(work, "stopped.xlsx"))
        top = [r[0] for r in stopped["Summary"].iter_rows(max_row=2, values_only=True)]
        check(top[0] == "Trimora tag audit (incomplete)" and "SIGTERM" in top[1], "stopped scan: %r" % top)
        check(stopped.properties.title.endswith("(incomplete)"), "title %r" % stopped.properties.title)
        check(book.properties.title == "Tag audit of top, " + ", ".join(FOLDER_OPERANDS), "title %r" %
              book.properties.title)

        # Records of an unreadable folder, and rows as scans before sizes and statuses wrote them.
        hand = [{"kqtagscan_scan": {"version": "1.0.0", "started": "2026-12-19T10:00:00Z", "format": "jsonl",
                                    "paths": ["s"], "follow": False, "check": False, "png": False, "fast": False}},
                {"path": "s/a.pdf", "kind": "pdf", "optimized": True, "version": "7.0.5  desktop", "current_size": 10},
                {"path": "s/b", "kind": "directory", "directory": "s", "name": "b", "status": "unreadable",
                 "reason": "permission denied"},
                {"path": "s/c.docx", "kind": "word", "directory": "s", "name": "c.docx", "optimized": False,
                 "current_size": 123456789012, "size": 2 ** 60, "status": "untagged"},
                {"kqtagscan_end": {"files_seen": 2, "files_read": 2, "rows": 3, "unreadable_files": 0,
                                   "unreadable_in_walk": 0, "unreadable_directories": 1}}]
        with open(os.path.join(work, "hand.jsonl"), "w") as f:
            f.write("".join(json.dumps(line, ensure_ascii=False) + "\n" for line in hand))
        run([report, "hand.jsonl", "--xlsx", "-o", "hand.bin"], work)
        with open(os.path.join(work, "hand.bin"), "rb") as f:
            handmade = openpyxl.load_workbook(io.BytesIO(f.read()))
        check_files_sheet(handmade, hand[1:-1], ["Files"])
        # Made when the scan started, not when it was written, so the same parts make the same bytes.
        created = handmade.properties.created.strftime("%Y-%m-%dT%H:%M:%SZ")
        check(created == "2026-12-19T10:00:00Z", "the workbook says it was made at %s" % created)
        # A number of 12 digits has the format that keeps it from showing as 1.23457E+11; one
        # that shows in full without a format goes without.
        hand_sheet = handmade["Files"]
        current = [c.value for c in hand_sheet[1]].index("Current Size") + 1
        formats = [hand_sheet.cell(row, current).number_format for row in (2, 4)]
        check(formats == ["General", "0"], "number formats of 10 and 123456789012: %r" % formats)
        look = list(handmade["Needs a look"].iter_rows(min_row=2, values_only=True))
        check(len(look) == 1 and look[0][:3] == ("s", "b", "directory") and look[0][5] is True and
              look[0][6] == "permission denied", "the unreadable folder: %r" % look)
        hand_folders = list(handmade["Folders"].iter_rows(values_only=True))
        unreadable_at = hand_folders[0].index("Unreadable")
        check(sum(r[unreadable_at] or 0 for r in hand_folders[1:]) == 1,
              "the folders' Unreadable column: %r" % hand_folders)
        hand_totals = summary_values(handmade)
        check(hand_totals.get("Unreadable directories") == 1, "unreadable directories %r" % hand_totals)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("workbook: every cell as in the rows, in openpyxl and in LibreOffice")
    return 0


if __name__ == "__main__":
    sys.exit(main())
