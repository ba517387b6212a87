"""The install: destination checks, the payload, the survey before Install."""
