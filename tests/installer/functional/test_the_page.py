"""The install page and the uninstall page load alike: one head, but for the
title and the page's own script, which comes last, after what both share."""

import re
import unittest

import support

PAGES = {"index.html": "app.js", "uninstall.html": "uninstall.js"}


def head(page):
    text = (support.INSTALLER / "ui" / page).read_text(encoding="utf-8")
    found = re.search(r"<head>\n(.*?)</head>", text, re.S)
    return found.group(1).splitlines() if found else []


class PageHeadsTest(unittest.TestCase):
    def test_the_heads_agree_but_for_the_title_and_the_own_script(self):
        shared = {}
        for page, script in PAGES.items():
            with self.subTest(page=page):
                lines = head(page)
                self.assertTrue(lines, "no head in %s" % page)
                own = '<script src="%s?token={{TOKEN}}" defer></script>' % script
                self.assertEqual(lines[-1], own, "the page's own script comes last")
                shared[page] = [line for line in lines[:-1] if not line.startswith("<title>")]
                self.assertEqual(len(lines) - len(shared[page]), 2, "one title")
        first, second = shared.values()
        self.assertEqual(first, second)


if __name__ == "__main__":
    unittest.main()
