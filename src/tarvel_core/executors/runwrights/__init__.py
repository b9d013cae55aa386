"""Component executors that run a cell."""
