#!/usr/bin/env python3
"""A second, independent reading of the public-suffix list for the kit's tests.

Reads the list, applies the list's formal algorithm directly to the rules (no tree), and prints, for hosts
derived from every rule, one line "host<TAB>registered domain<TAB>public suffix" ("-" for none):

  1. Match the host against all rules: a rule matches when the host has at least as many labels and each
     rule label, read from the right, equals the host label there or is "*".
  2. No rule matches: the prevailing rule is "*".
  3. An exception rule that matches prevails; else the matching rule with the most labels.
  4. An exception rule stands for itself without its leftmost label.
  5. The public suffix is the host's labels that the prevailing rule covers; the registered domain is the
     public suffix and one more label (none when the host has no more labels).

Two choices of the program are applied too: a host of a single label is its own registered domain, and rules
written in Unicode also hold in their ASCII (punycode) form.

usage: public_suffix_reference.py <public_suffix_list.dat>
"""
import encodings.idna
import itertools
import sys


def ascii_label(label):
    if label.isascii():
        return label
    try:
        return encodings.idna.ToASCII(label).decode("ascii")
    except UnicodeError:
        return "xn--" + label.encode("punycode").decode("ascii")


def read_rules(path):
    normal, exceptions = set(), set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("//"):
                continue
            rule = words[0].lower()
            target = normal
            if rule.startswith("!"):
                target, rule = exceptions, rule[1:]
            labels = tuple(rule.split("."))
            if not all(labels):
                continue
            target.add(labels)
            target.add(tuple(ascii_label(l) for l in labels))
    return normal, exceptions


def suffix_length(host, normal, exceptions):
    longest, exception = None, None
    for count in range(1, len(host) + 1):
        tail = host[len(host) - count:]
        for mask in itertools.product((False, True), repeat=count):
            pattern = tuple("*" if wild else label for wild, label in zip(mask, tail))
            if pattern in exceptions:
                exception = count if exception is None else max(exception, count)
            if pattern in normal:
                longest = count if longest is None else max(longest, count)
    if exception is not None:
        return exception - 1
    if longest is None:
        return 1  # the default rule "*"
    return longest


def answer(host, normal, exceptions):
    length = suffix_length(host, normal, exceptions)
    suffix = ".".join(host[len(host) - length:]) if length else None
    if len(host) == 1:
        registered = host[0]
    elif len(host) > length:
        registered = ".".join(host[len(host) - length - 1:])
    else:
        registered = None
    return registered, suffix


def derived_hosts(normal, exceptions):
    hosts = set()
    for rule in normal | exceptions:
        base = tuple("wx" if label == "*" else label for label in rule)
        hosts.add(base)
        hosts.add(base[1:])
        hosts.add(("a",) + base)
        hosts.add(("b", "a") + base)
    hosts.discard(())
    return sorted(hosts)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    normal, exceptions = read_rules(sys.argv[1])
    out = sys.stdout
    for host in derived_hosts(normal, exceptions):
        registered, suffix = answer(host, normal, exceptions)
        out.write("%s\t%s\t%s\n" % (".".join(host), registered or "-", suffix or "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
