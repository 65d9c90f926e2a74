#!/usr/bin/env python3
"""Every method our Objective-C++ implements must be one its class declares, inherits, or takes
from a protocol it adopts (in the stand-in SDK headers or the .mm itself). The compiler cannot
tell: a misspelt optional delegate method (webView:didFinishNavigaton:) compiles, and the system
never calls it.

    selectors.py FRAMEWORKS_DIR FILE.mm...
"""

import pathlib
import re
import sys

# Trailing macros of a declaration, not part of its name.
DECORATIONS = re.compile(
    r"\b(LARKWAY_SINCE\([^)]*\)|NS_RETURNS_INNER_POINTER|NS_DESIGNATED_INITIALIZER)")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def skip_parens(text, i):
    """Index just past the balanced parentheses opening at text[i]."""
    depth = 0
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced parentheses")


def selector_of(signature):
    """The selector of a method's signature, the text after '-' or '+' up to ';' or '{'."""
    text = DECORATIONS.sub(" ", signature)
    i = 0
    parts = []

    def skip_space():
        nonlocal i
        while i < len(text) and text[i].isspace():
            i += 1

    skip_space()
    if i < len(text) and text[i] == "(":
        i = skip_parens(text, i)
    while True:
        skip_space()
        m = re.compile(r"[A-Za-z_]\w*").match(text, i)
        if not m:
            break
        word, i = m.group(0), m.end()
        skip_space()
        if i < len(text) and text[i] == ":":
            i += 1
            skip_space()
            if i < len(text) and text[i] == "(":
                i = skip_parens(text, i)
            skip_space()
            name = re.compile(r"[A-Za-z_]\w*").match(text, i)
            if name:
                i = name.end()
            parts.append(word + ":")
        else:
            if not parts:
                return word
            break
    return "".join(parts)


def property_selectors(declaration):
    """Getter and setter of an @property declaration (the text after '@property')."""
    attributes = ""
    text = declaration.strip()
    if text.startswith("("):
        end = skip_parens(text, 0)
        attributes, text = text[1:end - 1], text[end:]
    text = DECORATIONS.sub(" ", text)
    name = re.findall(r"[A-Za-z_]\w*", text)[-1]
    getter = re.search(r"getter\s*=\s*(\w+)", attributes)
    setter = re.search(r"setter\s*=\s*(\w+:)", attributes)
    selectors = {name, getter.group(1) if getter else name}
    if not re.search(r"\breadonly\b", attributes):
        selectors.add(setter.group(1) if setter else "set" + name[0].upper() + name[1:] + ":")
    return selectors


# A block's head may go on over indented lines (": Super <Protocols>" wrapped by the formatter).
BLOCK = re.compile(r"@(interface|protocol|implementation)\s+(\w+)([^\n;]*(?:\n[ \t]+[:<(][^\n;]*)*)\n(.*?)^@end",
                   re.S | re.M)


class Declarations:
    def __init__(self):
        self.classes = {}  # name -> (superclass or None, [protocols], {selectors})
        self.protocols = {}  # name -> ([protocols], {selectors})

    def add(self, text):
        for kind, name, head, body in BLOCK.findall(strip_comments(text)):
            if kind == "implementation":
                continue
            head = head.strip()
            # "@interface Name (Category)" or "@interface Name ()" extends the class.
            category = head.startswith("(")
            if category:
                head = head[skip_parens(head, 0):]
            protocols = re.findall(r"\w+", re.search(r"<([^>]*)>", head).group(1)) if "<" in head else []
            superclass = None
            m = re.match(r":\s*(\w+)", head)
            if m:
                superclass = m.group(1)
            selectors = set()
            for m in re.finditer(r"^\s*[-+]\s*(\(.*?)(;|\{)", body, re.S | re.M):
                selectors.add(selector_of(m.group(1)))
            for m in re.finditer(r"@property(.*?);", body, re.S):
                selectors |= property_selectors(m.group(1))
            if kind == "protocol":
                self.protocols[name] = (protocols, selectors)
            elif category and name in self.classes:
                sup, protos, sels = self.classes[name]
                self.classes[name] = (sup, protos + protocols, sels | selectors)
            else:
                self.classes[name] = (superclass, protocols, selectors)

    def protocol_selectors(self, name, seen=None):
        seen = seen if seen is not None else set()
        if name in seen:
            return set()
        seen.add(name)
        if name not in self.protocols:
            raise KeyError(f"protocol {name} is in no stand-in header")
        parents, selectors = self.protocols[name]
        selectors = set(selectors)
        for parent in parents:
            selectors |= self.protocol_selectors(parent, seen)
        return selectors

    def class_selectors(self, name):
        selectors = set()
        while name:
            if name not in self.classes:
                raise KeyError(f"class {name} is in no stand-in header")
            superclass, protocols, own = self.classes[name]
            selectors |= own
            for protocol in protocols:
                selectors |= self.protocol_selectors(protocol)
            name = superclass
        return selectors


def main():
    frameworks, sources = pathlib.Path(sys.argv[1]), sys.argv[2:]
    sdk = Declarations()
    for header in sorted(frameworks.rglob("*.h")):
        sdk.add(header.read_text(encoding="utf-8"))
    failures = 0
    checked = 0
    for source in sources:
        text = pathlib.Path(source).read_text(encoding="utf-8")
        declarations = Declarations()
        declarations.classes = dict(sdk.classes)
        declarations.protocols = dict(sdk.protocols)
        declarations.add(text)
        for kind, name, _, body in BLOCK.findall(strip_comments(text)):
            if kind != "implementation":
                continue
            known = declarations.class_selectors(name)
            for m in re.finditer(r"^\s*[-+]\s*(\(.*?)\{", body, re.S | re.M):
                selector = selector_of(m.group(1))
                checked += 1
                if selector not in known:
                    print(f"{source}: {name} implements {selector}, which neither it, its superclasses "
                          f"nor its protocols declare (misspelt?)")
                    failures += 1
    print(f"selectors: {checked} implemented method(s) checked, {failures} unknown")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
