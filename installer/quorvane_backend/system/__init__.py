"""What an install changes outside its folder: shortcuts, the entry, the
journal of those steps, the uninstaller's copy, launching."""
