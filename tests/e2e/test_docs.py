"""The README and the pages of docs/ hold together: every relative link and anchor resolves,
the README leads to every page, and each page's table of contents names its sections."""

import re
import unicodedata

import pytest

from conftest import ROOT

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# An inline link or image; the target ends at the first blank or closing parenthesis.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^(```|~~~)")


def prose(text):
    """The lines that are neither code blocks nor indented code, with inline code blanked."""
    lines, fenced = [], False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        # Four blanks or a tab make code; a list item's text goes on two or three in.
        if fenced or line.startswith(("    ", "\t")):
            lines.append("")
            continue
        lines.append(re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line))
    return lines


def slug(heading):
    """The anchor a heading gets on the usual Markdown hosts."""
    text = re.sub(r"[`*_]|\[|\]", "", heading.strip()).lower()
    kept = "".join(c for c in text if c in " -_" or unicodedata.category(c)[0] in "LN")
    return kept.replace(" ", "-")


def headings(text):
    found, fenced = [], False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced and (m := re.match(r"^(#{1,6}) (.+?)\s*#*\s*$", line)):
            found.append((len(m.group(1)), m.group(2)))
    return found


def anchors(path):
    seen, out = {}, set()
    for _, heading in headings(path.read_text()):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def links(path):
    for number, line in enumerate(prose(path.read_text()), 1):
        for m in LINK.finditer(line):
            yield number, m.group(1)


def broken(page, target):
    """Why a relative link of `page` does not resolve, or None."""
    path_part, _, anchor = target.partition("#")
    resolved = (page.parent / path_part).resolve() if path_part else page
    if not resolved.exists():
        return "no such file"
    if anchor and resolved.suffix != ".md":
        return "an anchor into a file that is not a page"
    if anchor and anchor not in anchors(resolved):
        return f"no heading gives #{anchor}"
    return None


def test_every_relative_link_and_anchor_resolves():
    faults = [f"{page.relative_to(ROOT)}:{number}: {target}: {why}"
              for page in PAGES for number, target in links(page)
              if not re.match(r"^[a-z][a-z0-9+.-]*:", target) and (why := broken(page, target))]
    assert not faults, "\n".join(faults)


def test_the_readme_leads_to_every_page():
    linked = {(ROOT / target.partition("#")[0]).resolve()
              for _, target in links(ROOT / "README.md")}
    missing = [p.name for p in PAGES[1:] if p.resolve() not in linked]
    assert not missing, f"pages the README does not link to: {missing}"


@pytest.mark.parametrize("page", PAGES[1:], ids=lambda p: p.name)
def test_each_page_has_a_table_of_contents_of_its_sections(page):
    text = page.read_text()
    sections = [h for level, h in headings(text) if level == 2]
    assert sections, "a page without sections"
    top = text[:text.index("\n## ")]
    contents = {m.group(1) for m in re.finditer(r"\]\(#([^)]+)\)", top)}
    missing = [h for h in sections if slug(h) not in contents]
    assert not missing, f"sections missing from the contents at the top: {missing}"

