"""The command line and the runs without a page: the top floor, above web/."""
