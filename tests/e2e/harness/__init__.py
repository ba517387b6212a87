"""Runs the real launcher under Wine on a virtual display, with stand-ins
for the interpreters, the browsers and the default handler."""
