"""The uninstall and its hand-over; beside install/, and unaware of it."""
