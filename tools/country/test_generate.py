#!/usr/bin/env python3
"""Tests of generate.py on small fixtures.

Run: python3 -m unittest discover -s tools/country -p 'test_*.py'
"""

import hashlib
import ipaddress
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean
import generate  # noqa: E402

V4_ROWS = """\
1.0.0.0,1.0.0.255,AU
5.8.0.0,5.8.0.127,RU
5.8.0.128,5.8.0.255,RU
5.8.1.0,5.8.1.255,BY
9.0.0.0,9.0.0.255,RU
10.0.0.1,10.0.0.6,RU
31.0.0.0,31.0.255.255,RU
31.0.5.0,31.0.5.255,BY
31.1.0.0,31.1.0.255,DE
"""

V6_ROWS = """\
2001:db8::,2001:db8:0:ffff:ffff:ffff:ffff:ffff,RU
2001:db8:1::,2001:db8:1:ffff:ffff:ffff:ffff:ffff,RU
2001:db8:2::,2001:db8:2:ffff:ffff:ffff:ffff:ffff,US
2a00:1:0:0:1::,2a00:1:0:0:1:ffff:ffff:ffff,BY
"""


def body(text):
    return [line for line in text.splitlines() if not line.startswith("#")]


def networks(v4=V4_ROWS, v6=V6_ROWS):
    nets = generate.rows_to_networks(v4.splitlines(), generate.COUNTRIES)
    more = generate.rows_to_networks(v6.splitlines(), generate.COUNTRIES)
    return {4: nets[4] + more[4], 6: nets[6] + more[6]}


def texts(ranges):
    return [str(r) for r in ranges]


class RangeTests(unittest.TestCase):
    def test_merges_adjacent_rows_and_keeps_only_the_two_countries(self):
        self.assertEqual(texts(generate.build_ranges(networks(), [])), [
            "5.8.0.0/23",          # three rows of RU and BY, adjacent, merged into one prefix
            "9.0.0.0/24",
            "10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32",  # unaligned row
            "31.0.0.0/16",         # the BY row inside it adds nothing
            "2001:db8::/47",       # two adjacent /48; the BY /80 is longer than /64 and dropped
        ])

    def test_canonical_order_ipv4_first_each_family_ascending(self):
        shuffled = {4: list(reversed(networks()[4])), 6: list(reversed(networks()[6]))}
        ranges = generate.build_ranges(shuffled, [])
        versions = [r.version for r in ranges]
        self.assertEqual(versions, sorted(versions))
        for family in (4, 6):
            addrs = [int(r.network_address) for r in ranges if r.version == family]
            self.assertEqual(addrs, sorted(addrs))
        # numeric order, not text order: 9.x comes before 10.x and 31.x
        self.assertLess(texts(ranges).index("9.0.0.0/24"), texts(ranges).index("10.0.0.1/32"))

    def test_result_has_no_overlap_and_no_mergeable_neighbours(self):
        nets = networks()
        nets[4] += [ipaddress.ip_network("31.0.128.0/17"), ipaddress.ip_network("31.1.0.0/16")]
        ranges = generate.build_ranges(nets, [])
        for a, b in zip(ranges, ranges[1:]):
            if a.version != b.version:
                continue
            self.assertFalse(a.overlaps(b))
            self.assertLess(a.broadcast_address, b.network_address)
            if a.prefixlen == b.prefixlen:
                self.assertNotEqual(a.supernet(), b.supernet(), (a, b))
        for r in ranges:
            self.assertEqual(str(r), str(ipaddress.ip_network(str(r), strict=True)))

    def test_refuses_malformed_rows(self):
        for row in ("1.2.3.4,RU", "1.2.3.9,1.2.3.4,RU", "1.2.3.4,::1,RU", "1.2.3,1.2.3.4,RU"):
            with self.subTest(row=row), self.assertRaises(generate.InputError):
                generate.rows_to_networks([row], generate.COUNTRIES)


class IPv6BoundTests(unittest.TestCase):
    def test_prefixes_longer_than_64_are_dropped_after_merging(self):
        cases = [
            # (rows as first,last pairs, what is kept)
            ([("2a00:2::", "2a00:2:0:1:ffff:ffff:ffff:ffff")], ["2a00:2::/63"]),
            ([("2a00:2::", "2a00:2::ffff:ffff:ffff:ffff")], ["2a00:2::/64"]),
            ([("2a00:2::", "2a00:2::7fff:ffff:ffff:ffff")], []),  # a /65
            ([("2a00:2::1", "2a00:2::1")], []),  # a /128
            # two adjacent /65 rows merge into one /64, which is kept
            ([("2a00:2::", "2a00:2::7fff:ffff:ffff:ffff"),
              ("2a00:2::8000:0:0:0", "2a00:2::ffff:ffff:ffff:ffff")], ["2a00:2::/64"]),
            # an unaligned row keeps its whole /64 pieces only
            ([("2a00:2::8000:0:0:0", "2a00:2:0:3:ffff:ffff:ffff:ffff")],
             ["2a00:2:0:1::/64", "2a00:2:0:2::/63"]),
        ]
        for rows, kept in cases:
            with self.subTest(rows=rows):
                text = "".join("%s,%s,RU\n" % row for row in rows)
                nets = generate.rows_to_networks(text.splitlines(), generate.COUNTRIES)
                self.assertEqual(texts(generate.build_ranges(nets, [])), kept)

    def test_an_added_override_longer_than_64_is_dropped_too(self):
        ops = generate.parse_overrides(["add 2a00:3::/96", "add 2a00:4::/64"])
        self.assertEqual(texts(generate.build_ranges({4: [], 6: []}, ops)), ["2a00:4::/64"])

    def test_the_committed_ranges_keep_the_bound(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                            "country-ranges.txt")
        with open(path, encoding="ascii") as f:
            text = f.read()
        ranges = [ipaddress.ip_network(line) for line in body(text)]
        ipv6 = [net for net in ranges if net.version == 6]
        self.assertTrue(ipv6)
        self.assertEqual([net for net in ipv6 if not 29 <= net.prefixlen <= 64], [])
        self.assertIn("# count: %d" % len(ranges), text.splitlines())


class OverrideTests(unittest.TestCase):
    def test_add_and_remove_apply_in_file_order(self):
        ops = generate.parse_overrides([
            "# comment line",
            "",
            "add 100.64.0.0/24   # reviewed: example",
            "remove 31.0.0.0/17",
            "remove 2001:db8:1::/48",
            "add 31.0.0.0/24",
        ])
        ranges = texts(generate.build_ranges(networks(), ops))
        self.assertIn("100.64.0.0/24", ranges)
        self.assertIn("31.0.0.0/24", ranges)
        self.assertIn("31.0.128.0/17", ranges)
        self.assertNotIn("31.0.0.0/16", ranges)
        self.assertIn("2001:db8::/48", ranges)
        self.assertNotIn("2001:db8::/47", ranges)

    def test_removing_a_wider_range_drops_everything_inside(self):
        ops = generate.parse_overrides(["remove 0.0.0.0/0"])
        ranges = generate.build_ranges(networks(), ops)
        self.assertEqual([r.version for r in ranges], [6])  # the /80 is dropped as well

    def test_refuses_unclear_lines(self):
        for line in ("add 10.0.0.1/24", "add 2001:DB8::/32", "add 2001:db8:0::/48",
                     "drop 10.0.0.0/8", "add", "add 10.0.0.0/8 10.1.0.0/16"):
            with self.subTest(line=line), self.assertRaises(generate.InputError):
                generate.parse_overrides([line])


class OutputTests(unittest.TestCase):
    def make_package(self, folder, version="2.3.2026060120"):
        with open(os.path.join(folder, "package.json"), "w") as f:
            json.dump({"name": generate.PACKAGE_NAME, "version": version}, f)
        for name, rows in zip(generate.SOURCE_FILES, (V4_ROWS, V6_ROWS)):
            with open(os.path.join(folder, name), "w", newline="\n") as f:
                f.write(rows)

    def test_whole_text_form(self):
        with tempfile.TemporaryDirectory() as folder:
            self.make_package(folder)
            overrides = os.path.join(folder, "overrides.txt")
            with open(overrides, "w") as f:
                f.write("remove 9.0.0.0/24\n")
            out = os.path.join(folder, "out.txt")
            self.assertEqual(generate.main(["generate.py", "--package", folder, "--overrides",
                                            overrides, "--output", out]), 0)
            with open(out, "rb") as f:
                data = f.read()
        text = data.decode("ascii")
        self.assertTrue(text.endswith("\n") and not text.endswith("\n\n"))
        self.assertNotIn("\r", text)
        lines = text.splitlines()
        header = lines[:generate.HEADER_LINES]
        self.assertTrue(all(line.startswith("#") for line in header))
        self.assertEqual(body(text), lines[generate.HEADER_LINES:])
        self.assertIn("# release: 2026-06", header)
        self.assertIn("# countries: BY,RU", header)
        self.assertEqual(header[-1], "# count: %d" % len(body(text)))
        self.assertTrue(any("DB-IP" in line and "CC BY 4.0" in line for line in header))
        v4 = hashlib.sha256(V4_ROWS.encode()).hexdigest()
        v6 = hashlib.sha256(V6_ROWS.encode()).hexdigest()
        self.assertIn("# sha256 country source: %s %s" % (v4, v6), header)
        over = hashlib.sha256(b"remove 9.0.0.0/24\n").hexdigest()
        self.assertIn("# sha256 overrides: %s" % over, header)
        self.assertNotIn("9.0.0.0/24", body(text))

    def test_release_comes_from_the_package_version(self):
        self.assertEqual(generate.release_of("2.3.2026101503"), "2026-10")
        for bad in ("2.3.0", "2.3.2026130100", "latest"):
            with self.subTest(version=bad), self.assertRaises(generate.InputError):
                generate.release_of(bad)

    def test_refuses_another_package(self):
        with tempfile.TemporaryDirectory() as folder:
            self.make_package(folder)
            with open(os.path.join(folder, "package.json"), "w") as f:
                json.dump({"name": "@ip-location-db/geolite2-country", "version": "2.3.1"}, f)
            with self.assertRaises(generate.InputError):
                generate.generate(folder, None)


if __name__ == "__main__":
    unittest.main()
