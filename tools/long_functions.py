#!/usr/bin/env python3
"""Lists the functions of the production C++ that are longer than a limit.

A function's length runs from the line of its body's opening brace to the line of its closing brace;
only bodies opened at file, namespace or class scope count, so a lambda or a local class counts with
the function it is written in. Comments, string and character literals (raw strings among them) and
preprocessor lines are left out before the braces are matched.

    long_functions.py [--limit N] ROOT      (ROOT: the source tree; exits 1 when a function is over)
    long_functions.py --file FILE ...       (the functions of the files named, every length)
"""
import argparse
import os
import re
import sys

DIRS = ("base", "src", "platform", "native-media", "config", "tools")
SKIP_DIRS = {"tests", "test", "bench", "fuzz", "node_modules"}
EXTS = (".cpp", ".cc", ".cxx", ".hpp", ".h", ".hh", ".ipp", ".inl")
LIMIT = 150

RAW_OPEN = re.compile(r'"([^ ()\\\t\n]{0,16})\(')

NAME = re.compile(r"((?:[A-Za-z_]\w*(?:<[^<>()]*>)?\s*::\s*)*~?[A-Za-z_]\w*)\s*$")

NOT_NAMES = {"noexcept", "decltype", "requires", "alignas", "throw", "__attribute__", "sizeof", "if",
             "while", "for", "switch", "return", "static_assert", "alignof", "typeid"}


def strip_code(text):
    """The text with comments, literals and preprocessor lines blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, continued by a backslash at the end of its lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == '"':
            raw_start = None
            prefix = re.search(r"(?:u8|u|U|L)?R$", text[max(0, i - 3):i])
            if prefix:
                p0 = i - len(prefix.group(0))
                if p0 == 0 or not (text[p0 - 1].isalnum() or text[p0 - 1] == "_"):
                    raw_start = RAW_OPEN.match(text, i)
            if raw_start:
                close = ")" + raw_start.group(1) + '"'
                end = text.find(close, raw_start.end())
                end = n if end < 0 else end + len(close)
            else:
                end = i + 1
                while end < n and text[end] != '"' and text[end] != "\n":
                    end += 2 if text[end] == "\\" else 1
                end += 1
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c == "'":
            # A digit separator (1'000) or a character literal.
            j = i - 1
            while j >= 0 and (text[j].isalnum() or text[j] == "_"):
                j -= 1
            if j + 1 < i and text[j + 1].isdigit():
                i += 1
                continue
            end = i + 1
            while end < n and text[end] != "'" and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            out.append("' '")
            i = end + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_level(header, opener="(", closer=")"):
    """Spans of the parenthesised groups of `header` at depth 0."""
    spans, depth, start = [], 0, 0
    for k, ch in enumerate(header):
        if ch == opener:
            if depth == 0:
                start = k
            depth += 1
        elif ch == closer and depth:
            depth -= 1
            if depth == 0:
                spans.append((start, k))
    return spans


def drop_template_prefix(header):
    h = header.lstrip()
    while h.startswith("template"):
        k = h.find("<")
        if k < 0:
            break
        depth = 0
        for j in range(k, len(h)):
            if h[j] == "<":
                depth += 1
            elif h[j] == ">":
                depth -= 1
                if depth == 0:
                    h = h[j + 1:].lstrip()
                    break
        else:
            break
    return h


def init_list_start(header):
    """Where a constructor's member initialiser list begins in `header` (its ':'), or -1."""
    depth = 0
    for k, ch in enumerate(header):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == ":" and depth == 0 and header[k - 1:k] != ":" and header[k + 1:k + 2] != ":":
            before = header[:k].rstrip()
            if before.endswith(")") or re.search(r"\)\s*noexcept$", before):
                return k
    return -1


def classify(header):
    """'ns', 'class', 'func' or 'other' for the brace that ends `header`, and the function's name."""
    h = drop_template_prefix(header).strip()
    if re.match(r"^(inline\s+)?namespace\b", h) or re.match(r'^extern\s*""$', h):
        return "ns", None
    if re.match(r"^((typedef|static|inline|constexpr)\s+)*(class|struct|union)\b", h) and "(" not in h.split("{")[0]:
        return "class", None
    if re.match(r"^((typedef|static|inline|constexpr)\s+)*enum\b", h):
        return "other", None
    # operator= and friends are names, not initialisers.
    plain = re.sub(r"\boperator\s*(\(\)|[^\s(]+)", "operator", h)
    groups = top_level(plain)
    if not groups:
        return "other", None
    depth = 0
    for ch in plain[:groups[0][0]]:
        if ch in "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "=" and depth <= 0:
            return "other", None
    cut = init_list_start(plain)
    if cut >= 0:
        groups = [g for g in groups if g[1] < cut]
    for start, _ in reversed(groups):
        m = NAME.search(plain[:start])
        if not m:
            continue
        token = re.sub(r"\s+", "", m.group(1))
        if token.split("::")[-1] in NOT_NAMES:
            continue
        return "func", token
    return "other", None


def functions(text):
    """(line, name, length) of each function body opened at file, namespace or class scope."""
    code = strip_code(text)
    found = []
    stack = []  # kinds of the open braces
    header_start = 0
    line = 1
    k = 0
    n = len(code)
    open_func = None  # (brace line, name, name line) of the body being read
    while k < n:
        ch = code[k]
        if ch == "\n":
            line += 1
        elif ch == "{":
            scope_ok = all(s in ("ns", "class") for s in stack)
            if scope_ok:
                header = code[header_start:k]
                # A member initialised with braces inside a constructor's initialiser list.
                before = header.rstrip()
                if init_list_start(re.sub(r"\boperator\s*(\(\)|[^\s(]+)", "operator", header)) >= 0 and \
                        before and (before[-1].isalnum() or before[-1] in "_>"):
                    depth, j = 0, k
                    while j < n:
                        if code[j] == "{":
                            depth += 1
                        elif code[j] == "}":
                            depth -= 1
                            if depth == 0:
                                break
                        j += 1
                    line += code.count("\n", k, j + 1)
                    k = j + 1
                    continue
                kind, name = classify(header)
                if kind == "func":
                    # Reported at the line of the name.
                    at = header.rfind(name.split("::")[-1])
                    name_line = line - header.count("\n", at if at >= 0 else len(header))
                    open_func = (line, name, name_line)
                stack.append(kind)
            else:
                stack.append("inner")
            header_start = k + 1
        elif ch == "}":
            if stack:
                kind = stack.pop()
                if kind == "func" and open_func:
                    found.append((open_func[2], open_func[1], line - open_func[0] + 1))
                    open_func = None
            header_start = k + 1
        elif ch == ";" and all(s in ("ns", "class") for s in stack):
            header_start = k + 1
        elif ch == ":" and stack and stack[-1] == "class" and all(s in ("ns", "class") for s in stack):
            # public: / private: / protected:
            if re.search(r"\b(public|private|protected)\s*$", code[header_start:k]) and code[k + 1:k + 2] != ":":
                header_start = k + 1
        k += 1
    return found


def production_files(root):
    for d in DIRS:
        for base, dirs, files in os.walk(os.path.join(root, d)):
            dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS)
            for f in sorted(files):
                if f.endswith(EXTS):
                    yield os.path.join(base, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--limit", type=int, default=LIMIT)
    ap.add_argument("--file", action="store_true", help="list every function of the files given")
    ap.add_argument("paths", nargs="+")
    a = ap.parse_args()
    if a.file:
        for p in a.paths:
            with open(p, encoding="utf-8", errors="replace") as fh:
                for line, name, length in functions(fh.read()):
                    print(f"{p}:{line} {name} {length}")
        return 0
    root = a.paths[0]
    over = []
    for p in production_files(root):
        with open(p, encoding="utf-8", errors="replace") as fh:
            for line, name, length in functions(fh.read()):
                if length > a.limit:
                    over.append((os.path.relpath(p, root), line, name, length))
    for rel, line, name, length in over:
        print(f"{rel}:{line} {name} {length}")
    if over:
        print(f"{len(over)} function(s) over {a.limit} lines", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
