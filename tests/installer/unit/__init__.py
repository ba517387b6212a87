"""Tests of one module each, named for the module they test."""
