#!/usr/bin/env python3
"""Turns the published public-suffix list into the rule tree that the kit loads as its "etld" resource.

The tree is a nest of dictionaries written as an XML property list. Each level is keyed by lower-case
domain labels read from the top-level domain leftwards: the root's keys are top-level domains, each value
is the dictionary of the labels that may stand to the left of it, and so on. Three keys are special: "*"
stands for any label at that position, as in the list's own notation; "." inside a label's dictionary marks
the end of a rule (that label, with everything to its right, is a public suffix); "!" inside a label's
dictionary marks an exception rule (that label, with everything to its right, is registrable). A dictionary
with neither "." nor "!" only leads to longer rules and is no rule itself. Rules with non-ASCII
labels are entered both as written and in their ASCII (punycode) form.

usage: gen-etld.py <public_suffix_list.dat> <output.plist>
"""
import encodings.idna
import os
import plistlib
import sys


def ascii_label(label):
    if label.isascii():
        return label
    try:
        return encodings.idna.ToASCII(label).decode("ascii")
    except UnicodeError:
        return "xn--" + label.encode("punycode").decode("ascii")


def add_rule(tree, labels, exception):
    node = tree
    for label in reversed(labels):
        node = node.setdefault(label, {})
    node["!" if exception else "."] = {}


def build_tree(lines):
    tree = {}
    for raw in lines:
        line = raw.strip()
        if not line or line.startswith("//"):
            continue
        rule = line.split()[0].lower()
        exception = rule.startswith("!")
        if exception:
            rule = rule[1:]
        labels = rule.split(".")
        if not all(labels):
            continue
        add_rule(tree, labels, exception)
        ascii_labels = [ascii_label(l) for l in labels]
        if ascii_labels != labels:
            add_rule(tree, ascii_labels, exception)
    return tree


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        tree = build_tree(f)
    if not tree:
        sys.stderr.write("gen-etld: no rules found in %s\n" % source)
        return 1
    temporary = output + ".tmp"
    with open(temporary, "wb") as f:
        plistlib.dump(tree, f, fmt=plistlib.FMT_XML, sort_keys=True)
    os.replace(temporary, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
