"""What proves a folder or file is ours: the marker, origin files, the hidden
names beside a destination, the lock, the per-user records."""
