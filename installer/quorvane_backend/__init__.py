"""Reference backend of the Quorvane installer (see ../README.md)."""
