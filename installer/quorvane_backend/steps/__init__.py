"""What the install and the uninstall both resume after a kill: carry-over,
removal, recovery."""
