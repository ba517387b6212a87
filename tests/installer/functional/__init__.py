"""Tests of what one section of installer/README.md promises, named for the section."""
