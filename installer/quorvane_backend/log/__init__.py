"""The log: one bounded, escaped, secret-free sink, and its rate limit."""
