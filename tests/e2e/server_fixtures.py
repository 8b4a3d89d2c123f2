"""Fixtures that start the loopback test servers (filled in with the servers)."""
