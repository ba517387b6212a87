"""Link-safe file system primitives. Imports nothing of ours: the uninstall's
clean-up child runs nolinks.py from its source alone."""
