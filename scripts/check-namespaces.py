#!/usr/bin/env python3
"""Prints "file:line: namespace N is not in ruze::F" for each namespace block of src/F/ that
declares something outside ruze::F, so that a name says which folder holds it. Blocks of forward
declarations only (class X; struct Y;) may name another folder's namespace; a program's main()
and the unnamed namespace of its helpers at global scope name nothing, so they pass. Usage: check-namespaces.py [SRC-DIR]."""
import os
import re
import sys

SKIP = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|'
                  r'^[ \t]*#(?:\\\n|[^\n])*', re.S | re.M)
TOKEN = re.compile(r'namespace\s+((?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*)?\s*\{|[{};]')
FORWARD = re.compile(r'(template\s*<[^;{}]*>\s*)?(class|struct|union|enum(\s+class|\s+struct)?)\s+'
                     r'[A-Za-z_]\w*(\s*:\s*[\w:\s]+)?$')


def blank(m):
    # keep line numbers: replace the skipped text by its newlines
    return re.sub(r'[^\n]', ' ', m.group(0))


def check_file(path, folder):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = SKIP.sub(blank, f.read())
    want = f'ruze::{folder}'
    bad = []
    # stack entries: [namespace name or None for other braces, line, forward-only, has content]
    stack = []
    stmt = 0
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        ns = [e for e in stack if e[0] is not None]
        inside_code = any(e[0] is None for e in stack)
        if tok.startswith('namespace') and not inside_code:
            written = re.sub(r'\s+', '', m.group(1) or '')
            parent = ns[-1][0] if ns else ''
            name = '::'.join(p for p in (parent, written) if p) if written else parent
            stack.append([name, text.count('\n', 0, m.start()) + 1, True, False])
            stmt = m.end()
            continue
        if tok == '{':
            if not inside_code and ns:
                ns[-1][2] = False  # a body: a definition, not a forward declaration
                ns[-1][3] = True
            stack.append([None, 0, False, False])
            continue
        if tok == '}':
            if not stack:
                continue
            e = stack.pop()
            if e[0] and e[3] and not e[2]:
                name = e[0]
                if name != want and not name.startswith(want + '::'):
                    bad.append(f'{path}:{e[1]}: namespace {name} is not in {want}')
            stmt = m.end()
            continue
        if tok == ';' and not inside_code and ns:
            decl = text[stmt:m.start()].strip()
            stmt = m.end()
            if not decl:
                continue
            ns[-1][3] = True
            if not FORWARD.match(decl):
                ns[-1][2] = False
    return bad


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else 'src'
    bad = []
    for folder in sorted(os.listdir(src)):
        root = os.path.join(src, folder)
        if not os.path.isdir(root):
            continue
        for dp, dn, fn in os.walk(root):
            dn.sort()
            for f in sorted(fn):
                if f.endswith(('.h', '.hpp', '.cpp', '.cc', '.c')):
                    bad += check_file(os.path.join(dp, f), folder)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
