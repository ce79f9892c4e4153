#!/usr/bin/env python3
"""Turns a reference page of docs/reference (Markdown) into a section 3
manual page (man(7) macros).

    md2man.py PAGE.md OUT.3 [VERSION]

The pages keep to a small part of Markdown, which is all this reads:

    # kivAsyncGet                      the first line: the page's name
    kivAsyncGet - what it does         the NAME line
    ## Synopsis                        a section (.SH, in capitals)
    ```c ... ```                       a code block, set as written
    - an item                          a bulleted item; lines indented by
      continued                        two spaces continue it
    `code`, **bold**, *italic*         in running text
    [kivFreeHttp](kivFreeHttp.md)      a link to another page: kivFreeHttp(3)
    | a | b |                          a table (its second line the |---|
                                       row): an item a row, "a: cell; b:
                                       cell"

Anything else is running text, gathered into paragraphs.
"""
import re
import sys


def escape(text):
    """Escapes what roff would read as its own; a character outside ASCII
    (such as the dash that stands for "nothing") becomes its \\[uXXXX]."""
    text = text.replace("\\", "\\e")
    return "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)


def inline(text):
    """Running text: escapes, then code, bold, italic and page links."""
    out = []
    # Code spans first, so that nothing inside them is read as markup.
    for i, part in enumerate(re.split(r"(`[^`]*`)", text)):
        if i % 2 == 1:
            code = escape(part[1:-1]).replace("-", "\\-")
            out.append("\\fB" + code + "\\fR")
            continue
        part = escape(part)
        part = re.sub(r"\[([^\]]+)\]\(([A-Za-z0-9_]+)\.md\)", r"\\fB\1\\fR(3)", part)
        part = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 <\2>", part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    return "".join(out)


def line_out(text):
    """A text line that roff would not take for a request."""
    if text.startswith((".", "'")):
        return "\\&" + text
    return text


def cells(row):
    """The cells of a table row "| a | b |"; "\\|" is a "|" inside a cell."""
    inner = row.strip()[1:]
    if inner.endswith("|") and not inner.endswith("\\|"):
        inner = inner[:-1]
    return [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", inner)]


def table_out(rows):
    """A Markdown table as a bulleted item a row, each cell after its
    heading: a table as wide as a page's rows would not fit a terminal. Set
    ragged, so that the blanks inside a cell's code are printed as written."""
    if len(rows) < 2 or not re.fullmatch(r"\|?(\s*:?-+:?\s*\|)+\s*:?-*:?\s*", rows[1].strip()):
        raise SystemExit("md2man: a table needs a |---| row under its heading")
    head = cells(rows[0])
    out = [".na"]
    for row in rows[2:]:
        row = cells(row)
        if len(row) != len(head):
            raise SystemExit("md2man: a table row has not as many cells as its heading")
        out.append(".IP \\(bu 2")
        out.append(line_out(inline("; ".join("%s: %s" % (h, c) for h, c in zip(head, row)))))
    out.append(".ad")
    return out


def convert(lines, version):
    if not lines or not lines[0].startswith("# "):
        raise SystemExit("md2man: the first line must be '# NAME'")
    name = lines[0][2:].strip()
    out = [
        '.TH %s 3 "" "kivHttp %s" "kivHttp Manual"' % (name, version),
    ]
    paragraph = []
    item = None
    table = []
    in_code = False
    named = False

    def flush():
        nonlocal paragraph, item, table
        if table:
            out.extend(table_out(table))
            table = []
        if item is not None:
            out.append(".IP \\(bu 2")
            out.append(line_out(inline(" ".join(item))))
            item = None
        if paragraph:
            out.append(".PP")
            out.append(line_out(inline(" ".join(paragraph))))
            paragraph = []

    for raw in lines[1:]:
        line = raw.rstrip("\n")
        if in_code:
            if line.startswith("```"):
                out.append(".EE")
                out.append(".in")
                in_code = False
            else:
                out.append(line_out(escape(line).replace("-", "\\-")) if line else "")
            continue
        if line.startswith("```"):
            flush()
            out.append(".PP")
            out.append(".in +4n")
            out.append(".EX")
            in_code = True
            continue
        if not named and line.strip():
            # The NAME line: "kivAsyncGet - what it does".
            m = re.match(r"^(\S+) - (.+)$", line.strip())
            if not m:
                raise SystemExit("md2man: the line after the name must be 'NAME - summary'")
            out.append(".SH NAME")
            out.append("%s \\- %s" % (escape(m.group(1)), inline(m.group(2))))
            named = True
            continue
        if line.startswith("## "):
            flush()
            out.append(".SH " + escape(line[3:].strip().upper()))
            continue
        if not line.strip():
            flush()
            continue
        if line.startswith("|"):
            if not table:
                flush()
            table.append(line)
            continue
        if table:
            flush()
        if line.startswith("- "):
            flush()
            item = [line[2:].strip()]
            continue
        if item is not None and line.startswith("  "):
            item.append(line.strip())
            continue
        if item is not None:
            flush()
        paragraph.append(line.strip())
    if in_code:
        raise SystemExit("md2man: a code block is not closed")
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit("usage: md2man.py PAGE.md OUT.3 [VERSION]")
    version = sys.argv[3] if len(sys.argv) == 4 else ""
    with open(sys.argv[1], encoding="utf-8") as f:
        text = convert(f.readlines(), version)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
